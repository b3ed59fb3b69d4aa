#pragma once

// Square matrices of any size as row-major arrays of n*n elements.

#include <stdint.h>

// A*B in a zero-filled array from new[]; the caller frees it. Null when the
// allocation fails.
template <typename T>
T *matrix_multiply(const T *a, const T *b, uint16_t n);

// Writes the inverse of src to dst and returns true; false for a singular or
// overflowing matrix. Sizes 3 and 4 use closed forms and leave dst untouched
// on failure; other sizes use an LU decomposition on the heap and may leave
// non-finite values in dst when they fail.
template <typename T>
bool mat_inverse(const T *src, T *dst, uint16_t n);
