/*
 * Tests inversion and multiplication of square float matrices held as flat row-major arrays, with
 * the size passed separately. Inverses are proved by multiplying back to the identity, while small
 * cases with known answers pin the product itself. The refusals cover singular input, a
 * determinant too small and one that overflows. The caller supplies the array for an inverse, but
 * the product comes back as a new array that the caller must delete[].
 */
#include "core/math/matrix_alg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A well-conditioned n x n test matrix that needs row exchanges.
std::vector<float> sample(uint16_t n)
{
    std::vector<float> m(size_t(n) * n);
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            // The large term sits one row below the diagonal, wrapping to row 0 in the last
            // column. For n = 3 the first column starts with sin(1) = 0.84 above sin(8) + 3 =
            // 3.99, so the best pivot is not in the first row.
            m[i * n + j] = std::sin(float(i * 7 + j * 3 + 1)) + (i == (j + 1) % n ? float(n) : 0.0f);
        }
    }
    return m;
}

void expect_identity(const float *m, uint16_t n, float tol)
{
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            EXPECT_NEAR(m[i * n + j], i == j ? 1.0f : 0.0f, tol) << "n=" << n << " at " << i << "," << j;
        }
    }
}

TEST(MatrixAlg, InverseTimesMatrixIsIdentityForEverySize)
{
    for (uint16_t n : {2, 3, 4, 5, 6, 9}) {
        const std::vector<float> m = sample(n);
        std::vector<float> inv(m.size());
        ASSERT_TRUE(mat_inverse(m.data(), inv.data(), n)) << n;
        float *product = matrix_multiply(m.data(), inv.data(), n);
        ASSERT_NE(product, nullptr);
        expect_identity(product, n, 1e-4f);
        delete[] product;
    }
}

TEST(MatrixAlg, MultiplyIsTheOrdinaryProduct)
{
    const float a[] = {1, 2, 3, 4};
    const float b[] = {5, 6, 7, 8};
    float *p = matrix_multiply(a, b, 2);
    ASSERT_NE(p, nullptr);
    // 1 * 5 + 2 * 7 = 19; the reversed product b * a would begin with 23.
    EXPECT_EQ(p[0], 19.0f);
    EXPECT_EQ(p[1], 22.0f);
    EXPECT_EQ(p[2], 43.0f);
    EXPECT_EQ(p[3], 50.0f);
    delete[] p;
}

TEST(MatrixAlg, ClosedFormsLeaveOutputUntouchedWhenSingular)
{
    const float singular3[] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    float out3[9];
    std::fill(out3, out3 + 9, 42.0f);
    EXPECT_FALSE(mat_inverse(singular3, out3, 3));
    for (float v : out3) {
        EXPECT_EQ(v, 42.0f);
    }
    // determinant 1e-8 is below the threshold
    const float tiny4[] = {1e-2f, 0, 0, 0, 0, 1e-2f, 0, 0, 0, 0, 1e-2f, 0, 0, 0, 0, 1e-2f};
    float out4[16];
    std::fill(out4, out4 + 16, 42.0f);
    EXPECT_FALSE(mat_inverse(tiny4, out4, 4));
    for (float v : out4) {
        EXPECT_EQ(v, 42.0f);
    }
    // an overflowing determinant is refused too
    const float huge3[] = {1e15f, 0, 0, 0, 1e15f, 0, 0, 0, 1e15f};
    EXPECT_FALSE(mat_inverse(huge3, out3, 3));
}

TEST(MatrixAlg, FourByFourMatchesKnownInverse)
{
    const float m[] = {2, 0, 0, 1, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5};
    float inv[16];
    ASSERT_TRUE(mat_inverse(m, inv, 4));
    EXPECT_FLOAT_EQ(inv[0], 0.5f);
    // The lone off-diagonal 1 becomes -1 / (2 * 5) = -0.1.
    EXPECT_FLOAT_EQ(inv[3], -0.1f);
    EXPECT_FLOAT_EQ(inv[5], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(inv[10], 0.25f);
    EXPECT_FLOAT_EQ(inv[15], 0.2f);
}

TEST(MatrixAlg, GeneralSizeSingularIsFalse)
{
    float m[25] = {};
    // The zero leaves the third column without a pivot.
    const float diagonal[] = {1, 2, 0, 4, 5};
    for (int i = 0; i < 5; i++) {
        m[i * 5 + i] = diagonal[i];
    }
    float out[25];
    EXPECT_FALSE(mat_inverse(m, out, 5));
    const float ones[4] = {1, 1, 1, 1};
    float out2[4];
    EXPECT_FALSE(mat_inverse(ones, out2, 2));
}

}  // namespace
