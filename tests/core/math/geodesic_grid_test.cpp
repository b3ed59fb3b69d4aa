/*
 * Checks that NV_GeodesicGrid::section maps a direction to one of 80 triangles, four per
 * icosahedron face. corner() derives all 20 faces from a table of ten, and blend() weights the
 * corners so that the expected section is known beforehand. The last test samples the whole sphere
 * without that table.
 */
#include "core/math/geodesic_grid.h"

#include <gtest/gtest.h>

#include <array>

namespace {

constexpr float G = 1.618034f;

// Corner order matters: sub-triangles 1, 2 and 3 of a face are expected at its first, second and
// third corner.
const Vector3f faces[10][3] = {
    {{-G, 1, 0}, {-1, 0, -G}, {-G, -1, 0}}, {{-1, 0, -G}, {-G, -1, 0}, {0, -G, -1}},
    {{-G, -1, 0}, {0, -G, -1}, {0, -G, 1}}, {{-1, 0, -G}, {0, -G, -1}, {1, 0, -G}},
    {{0, -G, -1}, {0, -G, 1}, {G, -1, 0}},  {{0, -G, -1}, {1, 0, -G}, {G, -1, 0}},
    {{G, -1, 0}, {1, 0, -G}, {G, 1, 0}},    {{1, 0, -G}, {G, 1, 0}, {0, G, -1}},
    {{1, 0, -G}, {0, G, -1}, {-1, 0, -G}},  {{0, G, -1}, {-G, 1, 0}, {-1, 0, -G}},
};

// Faces 10 to 19 mirror 0 to 9 through the origin: corner(13, 0) is -faces[3][0].
Vector3f corner(int face, int k)
{
    const Vector3f v = faces[face % 10][k];
    return face < 10 ? v : -v;
}

// a point of the face from weights on its corners A, B, C
Vector3f blend(int face, float a, float b, float c)
{
    return corner(face, 0) * a + corner(face, 1) * b + corner(face, 2) * c;
}

TEST(GeodesicGrid, CentroidsAndCornerTrianglesOfEveryFace)
{
    for (int face = 0; face < 20; face++) {
        for (bool inclusive : {false, true}) {
            EXPECT_EQ(NV_GeodesicGrid::section(blend(face, 1, 1, 1), inclusive), 4 * face) << face;
            // The factor 3.0 checks that only the direction counts, not the length.
            EXPECT_EQ(NV_GeodesicGrid::section(blend(face, 0.8f, 0.1f, 0.1f) * 3.0f, inclusive),
                      4 * face + 1);
            EXPECT_EQ(NV_GeodesicGrid::section(blend(face, 0.1f, 0.8f, 0.1f), inclusive), 4 * face + 2);
            EXPECT_EQ(NV_GeodesicGrid::section(blend(face, 0.1f, 0.1f, 0.8f) * 0.01f, inclusive),
                      4 * face + 3);
        }
    }
}

TEST(GeodesicGrid, BordersBelongToNoSectionUnlessInclusive)
{
    const Vector3f vertex(0, G, -1);
    EXPECT_EQ(NV_GeodesicGrid::section(vertex, false), -1);
    // Several faces meet at this vertex, so only the range of the inclusive result is checked.
    const int at_vertex = NV_GeodesicGrid::section(vertex, true);
    EXPECT_GE(at_vertex, 0);
    EXPECT_LT(at_vertex, 80);

    // on the edge between two faces
    const Vector3f edge = blend(0, 1, 1, 0);
    EXPECT_EQ(NV_GeodesicGrid::section(edge, false), -1);
    EXPECT_GE(NV_GeodesicGrid::section(edge, true), 0);

    // on a border between sub-triangles inside one face: falls to the centre
    // (kept short so that rounding stays below the border threshold)
    const Vector3f inner = blend(5, 2, 1, 1) * 0.01f;
    // Weights 2, 1, 1 give the first corner half the total, which is the line between sections 21
    // and 20.
    EXPECT_EQ(NV_GeodesicGrid::section(inner, false), -1);
    EXPECT_EQ(NV_GeodesicGrid::section(inner, true), 4 * 5);
}

TEST(GeodesicGrid, SectionsShareTheSphereEvenly)
{
    // points spread evenly over the sphere land evenly in the 80 sections
    std::array<int, 80> hits{};
    const int n = 8000;
    for (int i = 0; i < n; i++) {
        const float z = 1.0f - (2.0f * float(i) + 1.0f) / float(n);
        const float r = std::sqrt(1.0f - z * z);
        const float phi = 2.3999631f * float(i);
        const int s = NV_GeodesicGrid::section(Vector3f(r * std::cos(phi), r * std::sin(phi), z), true);
        ASSERT_GE(s, 0);
        ASSERT_LT(s, 80);
        hits[size_t(s)]++;
    }
    for (int s = 0; s < 80; s++) {
        // 8000 points over 80 sections average 100 hits; 71 to 129 pass.
        EXPECT_GT(hits[size_t(s)], 70) << s;
        EXPECT_LT(hits[size_t(s)], 130) << s;
    }
}

}  // namespace
