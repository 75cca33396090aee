// The BLAS the engine calls: OpenBLAS's binary32 GEMM, run on the calling thread.
//
// Which OpenBLAS is linked is a build choice (cmake/blas.cmake): the package-index build, whose
// symbols carry the prefix `scipy_`, or the system's. Either way the library is told once, before
// its first product, to compute on the calling thread only; a threaded build otherwise splits a
// product over as many threads as the machine has cores.
#pragma once

namespace norva::engine::cpu::numeric::ops::blas {

// C = A · B in row-major convention: C is m×n with leading dimension ldc; A is m×k (or, with
// trans_a, stored k×m) with leading dimension lda; B is k×n (or stored n×k) with leading
// dimension ldb. The extents and leading dimensions must meet CBLAS's rules (all fit an int,
// leading dimensions at least max(1, the stored row length)). With `accumulate`, C += A · B.
void sgemm(bool trans_a, bool trans_b, int m, int n, int k, const float* a, int lda, const float* b,
           int ldb, float* c, int ldc, bool accumulate = false);

}  // namespace norva::engine::cpu::numeric::ops::blas
