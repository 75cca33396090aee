// Convolution over one or two spatial axes, lowered onto the matrix product.
//
// Operands are dense row-major binary32 arrays (16-bit operands are widened by the caller and
// the results rounded once): x is N x C x H x W, the weight O x (C / groups) x KH x KW, the
// output N x O x OH x OW. A one-axis convolution is the case H = KH = 1.
//
// For each batch element the input's patches are gathered into one buffer (im2col): row
// (c, ki, kj) holds, for every output position, the input element under kernel tap (ki, kj) of
// channel c, or zero in the padding. The rows of a group are consecutive, so each group's output
// is one product: out[g] (O/groups x OH*OW) = weight[g] (O/groups x C/groups*KH*KW) · patches[g].
// The gradients reuse the same buffer: dweight[g] += dout[g] · patches[g]ᵀ; dx gathers back
// (col2im) the columns weight[g]ᵀ · dout[g]; dbias sums dout over the batch and positions.
#pragma once

#include <cstddef>

namespace norva::engine::cpu::numeric::ops {

struct ConvGeom {
  std::size_t n, c, h, w;              // input
  std::size_t o, kh, kw, groups;       // weight: o x (c / groups) x kh x kw
  std::size_t sh, sw, ph, pw, dh, dw;  // strides, leading paddings, dilations
  std::size_t oh, ow;                  // output extents

  std::size_t positions() const { return oh * ow; }
  // Rows of the patch buffer per group, and in all.
  std::size_t group_rows() const { return c / groups * kh * kw; }
  std::size_t patch_elements() const { return c * kh * kw * oh * ow; }
  // A 1x1 kernel with unit strides and no padding reads the input itself as its patch matrix.
  bool direct() const { return kh == 1 && kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0; }
};

// out = conv(x, weight) + bias (bias may be null).
void conv_forward(const ConvGeom& g, const float* x, const float* weight, const float* bias,
                  float* out);

// The gradients asked for (a null destination is skipped): dx (overwritten), dweight
// (overwritten), dbias (overwritten), from the output gradient dout.
void conv_backward(const ConvGeom& g, const float* x, const float* weight, const float* dout,
                   float* dx, float* dweight, float* dbias);

}  // namespace norva::engine::cpu::numeric::ops
