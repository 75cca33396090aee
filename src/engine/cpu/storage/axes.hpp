// Checking the axes an operation is given against the operand's number of dimensions.
#pragma once

#include <string>

#include "engine/cpu/numeric/ops/reduce.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"

namespace norva::engine::cpu::storage {

// One axis (negative ones count from the end). Out of range: an IndexError
// "Dimension out of range: cannot <what> axis <axis> of a tensor with <ndim> dimensions".
Result<std::size_t> normalize_axis(std::ptrdiff_t axis, std::size_t ndim, const char* what);

// The reduced axes of `op` as a mask (nullopt: every axis). A repeated axis is a ValueError
// "Duplicate axis in <op>: axis <i> is given more than once".
Result<numeric::ops::AxisMask> reduction_mask(const Axes& axes, std::size_t ndim, const char* op);

}  // namespace norva::engine::cpu::storage
