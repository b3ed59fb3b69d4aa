/*
 * Multiplies and inverts square row-major arrays. mat_inverse picks a route by size: cofactor
 * formulas for 3 and 4, otherwise an LU route that permutes the rows, factors the result, inverts
 * both triangles and multiplies them back together. The LU helpers write only part of their
 * outputs and rely on arrays that start as zeros. The closed forms judge singularity by the
 * determinant beforehand, the LU route by non-finite elements afterwards.
 */
#include "core/math/matrix_alg.h"

#include <float.h>

#include <cmath>
#include <new>

namespace {

template <typename T>
T *zeroed_square(uint16_t n)
{
    // The trailing parentheses zero the elements. Widening n to size_t before the product keeps n
    // * n from overflowing int.
    return new (std::nothrow) T[size_t(n) * n]();
}

template <typename T>
bool usable_determinant(T det)
{
    // An infinite determinant is refused too, since 1 / det would become 0 and the scaled
    // cofactors would not form an inverse.
    return !(std::fabs(det) < FLT_EPSILON) && !std::isinf(det);
}

template <typename T>
bool inverse3x3(const T m[], T out[])
{
    const T det = m[0] * (m[4] * m[8] - m[7] * m[5]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                  m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!usable_determinant(det)) {
        return false;
    }
    const T s = 1 / det;
    // The transposed cofactors go straight to out while m is still being read, so out must not
    // overlap m.
    out[0] = (m[4] * m[8] - m[7] * m[5]) * s;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * s;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * s;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * s;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * s;
    out[5] = (m[3] * m[2] - m[0] * m[5]) * s;
    out[6] = (m[3] * m[7] - m[6] * m[4]) * s;
    out[7] = (m[6] * m[1] - m[0] * m[7]) * s;
    out[8] = (m[0] * m[4] - m[3] * m[1]) * s;
    return true;
}

// Signed minor of element (row, col) of a 4x4 matrix: the cofactor.
template <typename T>
T cofactor4x4(const T m[], int row, int col)
{
    // r and c list the rows and columns that remain: for row 1 and col 2 they are {0, 2, 3} and
    // {0, 1, 3}, and the odd sum 3 negates the minor.
    int r[3], c[3];
    for (int i = 0, k = 0; i < 4; i++) {
        if (i != row) {
            r[k++] = i;
        }
    }
    for (int i = 0, k = 0; i < 4; i++) {
        if (i != col) {
            c[k++] = i;
        }
    }
    auto at = [&](int i, int j) { return m[r[i] * 4 + c[j]]; };
    const T minor = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                    at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                    at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    return ((row + col) % 2 == 0) ? minor : -minor;
}

template <typename T>
bool inverse4x4(const T m[], T out[])
{
    T adjugate[16];
    for (int row = 0; row < 4; row++) {
        for (int col = 0; col < 4; col++) {
            // Swapping the indices transposes the cofactors, which turns them into the adjugate.
            adjugate[col * 4 + row] = cofactor4x4(m, row, col);
        }
    }
    // Expansion along the first row, whose cofactors now sit in the first column of the adjugate,
    // hence the step of 4.
    const T det = m[0] * adjugate[0] + m[1] * adjugate[4] + m[2] * adjugate[8] + m[3] * adjugate[12];
    if (!usable_determinant(det)) {
        return false;
    }
    const T s = 1 / det;
    for (int i = 0; i < 16; i++) {
        out[i] = adjugate[i] * s;
    }
    return true;
}

// Row permutation that brings the largest element of each column of the
// original matrix onto the diagonal (the first such row on ties).
template <typename T>
void pivot_rows(const T *src, T *pivot, uint16_t n)
{
    // pivot arrives zeroed, so this makes it the identity. Later swaps touch pivot alone; src
    // keeps its row order until the caller multiplies the two.
    for (uint16_t i = 0; i < n; i++) {
        pivot[i * n + i] = 1;
    }
    for (uint16_t i = 0; i < n; i++) {
        uint16_t best = i;
        for (uint16_t j = i; j < n; j++) {
            if (std::fabs(src[j * n + i]) > std::fabs(src[best * n + i])) {
                best = j;
            }
        }
        if (best != i) {
            for (uint16_t k = 0; k < n; k++) {
                const T t = pivot[i * n + k];
                pivot[i * n + k] = pivot[best * n + k];
                pivot[best * n + k] = t;
            }
        }
    }
}

// Doolittle decomposition a = l * u with a unit diagonal in l.
template <typename T>
void lu_decompose(const T *a, T *l, T *u, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        l[i * n + i] = 1;
    }
    // Column i fills u down to the diagonal first, because the rows below divide by u[i][i]. For
    // rows (6, 3) and (4, 3), u[0][0] = 6, l[1][0] = 4 / 6 = 0.667, u[0][1] = 3 and u[1][1] = 3 -
    // 0.667 * 3 = 1.
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            if (j <= i) {
                T sum = 0;
                for (uint16_t k = 0; k < j; k++) {
                    sum += l[j * n + k] * u[k * n + i];
                }
                u[j * n + i] = a[j * n + i] - sum;
            } else {
                T sum = 0;
                for (uint16_t k = 0; k < i; k++) {
                    sum += l[j * n + k] * u[k * n + i];
                }
                l[j * n + i] = (a[j * n + i] - sum) / u[i * n + i];
            }
        }
    }
}

template <typename T>
void invert_lower(const T *l, T *inv, uint16_t n)
{
    for (uint16_t j = 0; j < n; j++) {
        inv[j * n + j] = 1 / l[j * n + j];
        // Forward substitution down column j; the sum can start at k = j because inv is zero above
        // its diagonal.
        for (uint16_t i = j + 1; i < n; i++) {
            T sum = 0;
            for (uint16_t k = j; k < i; k++) {
                sum += l[i * n + k] * inv[k * n + j];
            }
            inv[i * n + j] = -sum / l[i * n + i];
        }
    }
}

template <typename T>
void invert_upper(const T *u, T *inv, uint16_t n)
{
    for (uint16_t j = 0; j < n; j++) {
        inv[j * n + j] = 1 / u[j * n + j];
        // Runs upwards because an element needs those below it in its column, and i is signed so
        // the loop can end at -1. For u rows (6, 3) and (0, 1), inv[0][1] = -(3 * 1) / 6 = -0.5.
        for (int i = int(j) - 1; i >= 0; i--) {
            T sum = 0;
            for (uint16_t k = uint16_t(i + 1); k <= j; k++) {
                sum += u[i * n + k] * inv[k * n + j];
            }
            inv[i * n + j] = -sum / u[i * n + i];
        }
    }
}

template <typename T>
void multiply_into(const T *a, const T *b, T *out, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            // The sum is stored while a and b are still needed, so out must not overlap either.
            T sum = 0;
            for (uint16_t k = 0; k < n; k++) {
                sum += a[i * n + k] * b[k * n + j];
            }
            out[i * n + j] = sum;
        }
    }
}

template <typename T>
bool inverse_lu(const T *src, T *dst, uint16_t n)
{
    enum { PIVOT, PERMUTED, LOWER, UPPER, INV_LOWER, INV_UPPER, PRODUCT, BUFFERS };
    T *buf[BUFFERS] = {};
    bool allocated = true;
    // A failed allocation does not stop the loop; delete[] at the end accepts the null entries.
    for (T *&b : buf) {
        b = zeroed_square<T>(n);
        allocated = allocated && b != nullptr;
    }
    bool ok = false;
    if (allocated) {
        pivot_rows(src, buf[PIVOT], n);
        multiply_into(buf[PIVOT], src, buf[PERMUTED], n);
        lu_decompose(buf[PERMUTED], buf[LOWER], buf[UPPER], n);
        invert_lower(buf[LOWER], buf[INV_LOWER], n);
        invert_upper(buf[UPPER], buf[INV_UPPER], n);
        // From P * A = L * U follows inv(A) = inv(U) * inv(L) * P. src is no longer read once dst
        // is written, so the two may be the same array.
        multiply_into(buf[INV_UPPER], buf[INV_LOWER], buf[PRODUCT], n);
        multiply_into(buf[PRODUCT], buf[PIVOT], dst, n);
        ok = true;
        for (uint32_t i = 0; i < uint32_t(n) * n; i++) {
            // a zero pivot shows up as a non-finite element
            if (std::isnan(dst[i]) || std::isinf(dst[i])) {
                ok = false;
            }
        }
    }
    for (T *b : buf) {
        delete[] b;
    }
    return ok;
}

}  // namespace

template <typename T>
T *matrix_multiply(const T *a, const T *b, uint16_t n)
{
    T *out = zeroed_square<T>(n);
    if (out != nullptr) {
        multiply_into(a, b, out, n);
    }
    return out;
}

template <typename T>
bool mat_inverse(const T *src, T *dst, uint16_t n)
{
    switch (n) {
    case 3:
        return inverse3x3(src, dst);
    case 4:
        return inverse4x4(src, dst);
    default:
        return inverse_lu(src, dst, n);
    }
}

template float *matrix_multiply<float>(const float *, const float *, uint16_t);
template bool mat_inverse<float>(const float *, float *, uint16_t);
