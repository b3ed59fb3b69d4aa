// The fence store on the core test board: the stored bytes read straight from the
// storage image, the list checks with their texts, corrupt areas, loading, breaches and
// the fence file's items.
#include <gtest/gtest.h>

#include <string.h>

#include "control/fence/fence_mission_items.h"
#include "core/internal_error/internal_error.h"
#include "gcs/gcs.h"
#include "tests/control/fence/fence_rig.h"
#include "tests/gcs/gcs_test_support.h"

namespace fence_test {
namespace {

using T = SK_PolyFenceType;
using Bytes = std::vector<uint8_t>;

// The bytes go in as they lie in memory, so numbers land in the host's byte order. The expected
// streams get their layout this way without calling the store. The caller must pass an n no larger
// than the object behind data.
void append(Bytes &b, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    b.insert(b.end(), p, p + n);
}

// The stored records, built independently of the store.
Bytes header() { return {0xEB, 0, 0, 0}; }
// A position takes 8 bytes, x (the latitude) first and then y. The record lengths in these tests
// build on that: 9 bytes for a return point, 13 for a circle, 2 + 8n for a polygon of n vertices.
void put_point(Bytes &b, const Vector2l &p)
{
    append(b, &p.x, 4);
    append(b, &p.y, 4);
}
// Types 94 and 96 hold the radius as whole metres in a uint32_t, types 92 and 93 as the float's
// own four bytes. The record is 1 + 8 + 4 = 13 bytes either way, so only the type byte tells a
// reader how to take the last four.
Bytes circle_record(uint8_t type, const Vector2l &p, float radius)
{
    Bytes b{type};
    put_point(b, p);
    if (type == 94 || type == 96) {
        // The cast drops any fraction, so callers pass 94 or 96 only with a whole radius such as
        // 50 or 7; a radius of 50.5 would be recorded as 50.
        const uint32_t whole = uint32_t(radius);
        append(b, &whole, 4);
    } else {
        append(b, &radius, 4);
    }
    return b;
}
// The vertex count is a single byte, so this suits polygons of up to 255 vertices. The type and
// count that each item carries are written once for the whole polygon, and only the positions
// follow. A square gives 2 + 4 x 8 = 34 bytes.
Bytes polygon_record(uint8_t type, const std::vector<SK_PolyFenceItem> &vertices)
{
    Bytes b{type, uint8_t(vertices.size())};
    for (const SK_PolyFenceItem &v : vertices) {
        put_point(b, v.loc);
    }
    return b;
}
// With no records this gives the header and the end byte 99 (0x63), the same five bytes that a
// freshly formatted area starts with.
Bytes stream(const std::vector<Bytes> &records)
{
    Bytes b = header();
    for (const Bytes &r : records) {
        b.insert(b.end(), r.begin(), r.end());
    }
    b.push_back(99);
    return b;
}
// n must not exceed the length of the area, since the end iterator is advanced without a check.
// Comparing a prefix keeps the bytes behind the end record out of the comparison; the tests lay
// down nothing about those.
Bytes stored_prefix(size_t n)
{
    const Bytes all = area_bytes();
    return Bytes(all.begin(), all.begin() + long(n));
}

// The items keep the order of the lists. That matters because the vertices of one polygon must
// stay next to each other, and because get_item is expected to return the items in the order
// written.
std::vector<SK_PolyFenceItem> concat(std::initializer_list<std::vector<SK_PolyFenceItem>> lists)
{
    std::vector<SK_PolyFenceItem> out;
    for (const auto &l : lists) {
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

void on_board(const std::function<void()> &body) { gcs_test::in_board(body); }

// Building the Rig must already format the area, as the bytes are compared before the first call
// to the store. An empty fence still counts as loaded: load_time_ms is nonzero here but stays 0
// for a corrupt area, which tells the two apart although both report no items.
TEST(FenceStore, AnErasedAreaFormatsAndLoadsEmpty)
{
    on_board([] {
        Rig rig;
        EXPECT_EQ(stored_prefix(5), (Bytes{0xEB, 0, 0, 0, 0x63}));
        EXPECT_TRUE(rig.store.load_from_eeprom());
        EXPECT_NE(rig.store.load_time_ms(), 0u);
        EXPECT_EQ(rig.store.num_stored_items(), 0);
        EXPECT_EQ(rig.store.max_items(), 38);
        EXPECT_FALSE(rig.store.breached(location(1000, 1000)));
    });
}

// Each list is checked in three places: the raw bytes, the TOTAL parameter and the items read
// back. The expected totals agree with one slot plus, for each polygon, its vertices and one more:
// 1 + (4 + 1) = 6 for the square, 1 + (4 + 1) + (3 + 1) = 10 with the triangle. Lists of circles
// alone, and the empty list, give 0.
TEST(FenceStore, ListsStoredByteForByteAndReadBack)
{
    const std::vector<SK_PolyFenceItem> square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
    const std::vector<SK_PolyFenceItem> triangle = polygon(T::EXCLUSION_POLYGON, {{5, 5}, {5, 10}, {10, 5}});
    struct Case {
        const char *name;
        std::vector<SK_PolyFenceItem> items;
        Bytes stored;
        int8_t total;
    };
    const Vector2l c = point(10, 20);
    const std::vector<Case> cases = {
        {"whole radius as u32", {circle(T::INCLUSION_CIRCLE, 10, 20, 50.0f)}, stream({circle_record(94, c, 50)}), 0},
        {"fractional radius as float", {circle(T::INCLUSION_CIRCLE, 10, 20, 50.5f)},
         stream({circle_record(92, c, 50.5f)}), 0},
        {"exclusion circles", {circle(T::EXCLUSION_CIRCLE, 10, 20, 7.0f), circle(T::EXCLUSION_CIRCLE, 10, 20, 7.25f)},
         stream({circle_record(96, c, 7), circle_record(93, c, 7.25f)}), 0},
        {"4-vertex polygon", square, stream({polygon_record(98, square)}), 6},
        {"return point, polygons and a circle",
         concat({{return_point(1, 2)}, square, triangle, {circle(T::INCLUSION_CIRCLE, 10, 20, 30)}}),
         stream({Bytes{95}, polygon_record(98, square), polygon_record(97, triangle), circle_record(94, c, 30)}), 10},
        {"empty list", {}, stream({}), 0},
    };
    // The return point record is its type and position.
    Bytes &rp = const_cast<Bytes &>(cases[4].stored);
    Bytes point_bytes;
    put_point(point_bytes, point(1, 2));
    // The header fills bytes 0 to 3 and the type 95 is byte 4, so the 8 position bytes go in at 5,
    // ahead of the square's type byte. Index 4 in cases is the return point case; moving the cases
    // about means changing it.
    rp.insert(rp.begin() + 5, point_bytes.begin(), point_bytes.end());

    for (const Case &k : cases) {
        on_board([&] {
            Rig rig;
            ASSERT_TRUE(rig.store.write_fence(k.items.data(), uint16_t(k.items.size()))) << k.name;
            EXPECT_EQ(stored_prefix(k.stored.size()), k.stored) << k.name;
            EXPECT_EQ(rig.store.num_stored_items(), k.items.size()) << k.name;
            EXPECT_EQ(fence_param<NV_Int8>(rig.fence, "TOTAL").get(), k.total) << k.name;
            // Read back as written: the whole-metre circles as the float kinds.
            for (size_t i = 0; i < k.items.size(); i++) {
                SK_PolyFenceItem item;
                ASSERT_TRUE(rig.store.get_item(uint16_t(i), item)) << k.name << " " << i;
                EXPECT_EQ(item.type, k.items[i].type) << k.name << " " << i;
                EXPECT_EQ(item.loc, k.items[i].loc) << k.name << " " << i;
                EXPECT_EQ(item.vertex_count, k.items[i].vertex_count) << k.name << " " << i;
                // An exact comparison is right here: 50.5 and 7.25 are stored as float bits, and
                // small whole radii pass through the integer form and back without rounding.
                EXPECT_EQ(item.radius, k.items[i].radius) << k.name << " " << i;
            }
            SK_PolyFenceItem past;
            // The number of items is itself the first sequence number out of range. For the empty
            // list that is 0, so even the first read must fail.
            EXPECT_FALSE(rig.store.get_item(uint16_t(k.items.size()), past));
        });
    }
}

// The limit is tested from both sides. The full list needs 304 + 1 = 305 bytes and is refused with
// nothing written; dropping one 8-byte vertex brings it to 297 bytes, which fits.
TEST(FenceStore, AListWithoutRoomForTheEndByteIsRefused)
{
    on_board([] {
        Rig rig;
        // 4 + 9 + 5 x 13 + (2 + 8 x 28) = 304 bytes: the area, with no room for the end byte.
        std::vector<SK_PolyFenceItem> items = {return_point(0, 0)};
        for (int i = 0; i < 5; i++) {
            items.push_back(circle(T::EXCLUSION_CIRCLE, float(i), 0, 5));
        }
        std::vector<Vector2f> corners;
        for (int i = 0; i < 28; i++) {
            // The step is 2 pi / 28 radians, so the 28 corners spread evenly over a circle of 100
            // m radius and none of them coincide.
            corners.push_back(Vector2f(100.0f * cosf(float(i) * 0.2243995f), 100.0f * sinf(float(i) * 0.2243995f)));
        }
        const std::vector<SK_PolyFenceItem> ring = polygon(T::INCLUSION_POLYGON, corners);
        const std::vector<SK_PolyFenceItem> full = concat({items, ring});
        EXPECT_EQ(SK_PolyFence_loader::fence_storage_space_required(full.data(), uint16_t(full.size())), 305);
        EXPECT_FALSE(rig.store.write_fence(full.data(), uint16_t(full.size())));
        EXPECT_EQ(rig.texts, (std::vector<std::string>{"Fence exceeds storage size"}));
        EXPECT_EQ(stored_prefix(5), (Bytes{0xEB, 0, 0, 0, 0x63})) << "the stored fence is untouched";

        // One vertex fewer fits, end byte included.
        const std::vector<SK_PolyFenceItem> fewer =
            concat({items, polygon(T::INCLUSION_POLYGON, std::vector<Vector2f>(corners.begin(), corners.end() - 1))});
        EXPECT_TRUE(rig.store.write_fence(fewer.data(), uint16_t(fewer.size())));
        // The records now end after 4 + 9 + 65 + (2 + 8 x 27) = 296 bytes, so the end byte sits at
        // index 296. The count below is 1 return point + 5 circles + 27 vertices = 33.
        EXPECT_EQ(area_bytes()[296], 99);
        EXPECT_EQ(rig.store.num_stored_items(), 33);
    });
}

// A refused list must give two texts, the particular reason first and the general failure after
// it, and must leave the stored bytes alone. Each case holds a single kind of error, so the first
// text shows which check caught it.
TEST(FenceStore, EachListErrorIsRefusedWithItsText)
{
    const std::vector<SK_PolyFenceItem> square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
    std::vector<SK_PolyFenceItem> five = square;
    // The extra vertex still carries a vertex count of 4 but stands alone behind a complete
    // square. The expected complaint is about the number of items, not about the vertex.
    five.push_back(square[0]);
    std::vector<SK_PolyFenceItem> recount = square;
    // The first vertex of a polygon sets the count that the others must repeat: it says 4, the
    // second now says 5, hence want=4 got=5.
    recount[1].vertex_count = 5;
    std::vector<SK_PolyFenceItem> retyped = square;
    // A vertex of the other polygon kind gets a text of its own. An item that is no vertex at all,
    // such as the circle or return point in the first two cases, gives the plain type text
    // instead.
    retyped[2].type = T::EXCLUSION_POLYGON;
    SK_PolyFenceItem bad_lat = return_point(0, 0);
    // Positions are in units of 1e-7 degrees, so this is a latitude of 91 degrees, just past the
    // pole.
    bad_lat.loc.x = 910000000;
    struct Case {
        std::vector<SK_PolyFenceItem> items;
        const char *text;
    };
    const std::vector<Case> cases = {
        {{square[0], circle(T::INCLUSION_CIRCLE, 0, 0, 10)}, "Received incorrect type (want=98 got=92)"},
        {{square[0], return_point(0, 0)}, "Received incorrect type (want=98 got=95)"},
        {{circle(T::EXCLUSION_CIRCLE, 0, 0, 0)}, "Non-positive circle radius"},
        {{circle(T::EXCLUSION_CIRCLE, 0, 0, -3)}, "Non-positive circle radius"},
        {{return_point(0, 0), return_point(1, 1)}, "Multiple return points"},
        {polygon(T::EXCLUSION_POLYGON, {{0, 0}, {1, 1}}), "Invalid vertex count (2)"},
        {retyped, "Received incorrect vertex type (want=98 got=97)"},
        {recount, "Unexpected vertex count want=4 got=5\n"},
        {five, "Incorrect item count"},
        {{bad_lat}, "Bad lat or lon"},
    };
    on_board([&] {
        Rig rig;
        // A real fence is stored first, so that the comparison with before would show a refused
        // list that had overwritten or erased it. On an empty area an erase would go unnoticed.
        ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
        const Bytes before = area_bytes();
        for (const Case &k : cases) {
            // The rig collects texts across calls, so without this the second case would also see
            // the texts of the first.
            rig.texts.clear();
            EXPECT_FALSE(rig.store.write_fence(k.items.data(), uint16_t(k.items.size()))) << k.text;
            EXPECT_EQ(rig.texts, (std::vector<std::string>{k.text, "Fence validation failed"}));
            EXPECT_EQ(area_bytes(), before) << k.text;
        }
        // The storage-only kinds never come from outside.
        const SK_PolyFenceItem whole = {T::INCLUSION_CIRCLE_INT, point(0, 0), 0, 5};
        EXPECT_FALSE(SK_PolyFence_loader::validate_fence(&whole, 1));
        // Only this one bit is tested. The refusal of a storage-only kind is expected to be
        // recorded as an internal error as well, unlike a plain bad list, which is only reported
        // by text.
        EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
    });
}

// The image is in storage before the Rig is built, and the text is expected before any time has
// run, so the corruption must be noticed at start. Corrupt bytes must be left as they are, in
// contrast to an erased area, which gets formatted.
TEST(FenceStore, CorruptBytesLoadNothingAndAreRefused)
{
    struct Case {
        const char *name;
        Bytes stored;
    };
    const std::vector<Case> cases = {
        {"type below the range", {0xEB, 0, 0, 0, 91, 99}},
        {"type above the range", {0xEB, 0, 0, 0, 100}},
        {"polygon past the area", {0xEB, 0, 0, 0, 98, 255}},
        {"no end record", Bytes(4, 0)},
    };
    for (const Case &k : cases) {
        on_board([&] {
            Bytes image(304, 95);  // return points to the end, without an end record
            image[0] = 0xEB;
            image[1] = image[2] = image[3] = 0;
            // The last case has just 4 bytes and is skipped here, so its image stays a valid
            // header followed by type 95 throughout. The 300 bytes behind the header hold 33
            // records of 9 bytes with 3 left over, and no end record is ever met.
            if (k.stored.size() > 4) {
                memcpy(image.data(), k.stored.data(), k.stored.size());
            }
            poke_area(0, image);
            Rig rig;
            fence_param<NV_Int8>(rig.fence, "TYPE").set(SK_Fence::FENCE_TYPE_POLYGON);
            EXPECT_EQ(rig.texts, (std::vector<std::string>{"Fence corrupt"})) << k.name;
            EXPECT_FALSE(rig.store.load_from_eeprom()) << k.name;
            // This gives the periodic update time to try a load of its own; the checks below must
            // hold after it too.
            rig.run_ms(300);
            EXPECT_EQ(rig.store.load_time_ms(), 0u) << k.name;
            EXPECT_EQ(rig.store.num_stored_items(), 0) << k.name;
            SK_PolyFenceItem item;
            EXPECT_FALSE(rig.store.get_item(0, item)) << k.name;
            // TYPE was set to the polygon kind alone above, so no altitude or circle fence can
            // make present() true.
            EXPECT_FALSE(rig.fence.present()) << k.name;
            EXPECT_EQ(area_bytes(), image) << k.name << ": kept as found";
        });
    }
}

// These streams are well formed, so the failure comes only when the records are loaded, each with
// its own text. No corruption text is expected, and load_time_ms must stay 0.
TEST(FenceStore, StoredRecordsThatDoNotLoadLeaveNothingLoaded)
{
    Bytes zero_radius = circle_record(94, point(0, 0), 0);
    // The second byte is the vertex count. Two positions follow it, so the record length is
    // consistent and only the number of vertices is at fault.
    Bytes two_vertices = {98, 2};
    put_point(two_vertices, point(0, 0));
    put_point(two_vertices, point(1, 1));
    Bytes two_points = {95};
    put_point(two_points, point(0, 0));
    two_points.insert(two_points.end(), two_points.begin(), two_points.end());
    struct Case {
        Bytes stored;
        const char *text;
    };
    const std::vector<Case> cases = {
        {stream({zero_radius}), "SK_Fence: non-positive circle radius"},
        {stream({two_vertices}), "SK_Fence: invalid polygon vertex count 2"},
        {stream({two_points}), "PolyFence: Multiple return points found"},
        {stream({circle_record(94, Vector2l(910000000, 0), 5)}), "SK_Fence: latlon read failed"},
    };
    for (const Case &k : cases) {
        on_board([&] {
            poke_area(0, k.stored);
            Rig rig;
            rig.run_ms(100);
            EXPECT_EQ(rig.texts, (std::vector<std::string>{k.text}));
            EXPECT_EQ(rig.store.load_time_ms(), 0u) << k.text;
            rig.run_ms(300);
            EXPECT_EQ(rig.texts.size(), 1u) << "not retried until the store changes";
        });
    }
}

// Writing works without an origin, but loading has to wait for one because the loaded polygons are
// in centimetres relative to it. Once the origin is known the load must follow by itself, without
// another write.
TEST(FenceStore, NothingLoadsBeforeTheOrigin)
{
    on_board([] {
        Rig rig(false);
        const auto square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
        ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
        rig.run_ms(500);
        EXPECT_EQ(rig.store.load_time_ms(), 0u);
        EXPECT_EQ(rig.store.get_inclusion_polygon_count(), 0);
        rig.set_origin_known();
        rig.run_ms(100);
        ASSERT_NE(rig.store.load_time_ms(), 0u);
        uint16_t n = 0;
        const Vector2f *cm = rig.store.get_inclusion_polygon(0, n);
        ASSERT_EQ(n, 4);
        // The 100 m rectangle reaches 50 m to each side of its centre, so the first corner is at
        // 5000 cm north and 5000 cm east.
        EXPECT_NEAR(cm[0].x, 5000, 1);
        EXPECT_NEAR(cm[0].y, 5000, 1);
        // n still holds 4 from the call before. An index out of range must set it to 0 as well as
        // return null, or a caller that looks only at n would go on to read vertices.
        EXPECT_EQ(rig.store.get_inclusion_polygon(1, n), nullptr);
        EXPECT_EQ(n, 0);
    });
}

// A TOTAL of 0 has two meanings. The store saves 0 itself for a list of circles, which must
// survive; a 0 that arrives while a polygon is stored is a request to erase. Both halves run the
// periodic update so that it has the chance to act.
TEST(FenceStore, TotalSetToZeroFromOutsideErasesTheFence)
{
    on_board([] {
        Rig rig;
        NV_Int8 &total = fence_param<NV_Int8>(rig.fence, "TOTAL");
        const auto square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
        ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
        EXPECT_EQ(total.get(), 6);
        // A list of one circle saves 0 itself: that is no erase.
        const SK_PolyFenceItem one = circle(T::INCLUSION_CIRCLE, 0, 0, 80);
        ASSERT_TRUE(rig.store.write_fence(&one, 1));
        EXPECT_EQ(total.get(), 0);
        rig.run_ms(300);
        EXPECT_EQ(rig.store.num_stored_items(), 1);
        EXPECT_EQ(rig.store.get_inclusion_circle_count(), 1);

        // The square brings TOTAL back to a nonzero value, so that the 0 set below is a change and
        // not what the store saved itself.
        ASSERT_TRUE(rig.store.write_fence(square.data(), uint16_t(square.size())));
        rig.run_ms(100);
        EXPECT_EQ(rig.store.get_inclusion_polygon_count(), 1);
        total.set(0);  // as the ground station's parameter write leaves it
        rig.run_ms(100);
        EXPECT_EQ(stored_prefix(5), (Bytes{0xEB, 0, 0, 0, 0x63}));
        EXPECT_EQ(rig.store.num_stored_items(), 0);
        EXPECT_EQ(rig.store.get_inclusion_polygon_count(), 0);
    });
}

// By default a point must lie inside all inclusion areas; with option 2 one of them is enough. The
// point 100 m west is inside the west polygon and outside the east one, so it breaches with
// options 0 and 1 but not with 2. Exclusions are unaffected by the option.
TEST(FenceStore, BreachesByKindAndTheUnionOption)
{
    const auto west = polygon(T::INCLUSION_POLYGON, {{-50, -150}, {50, -150}, {50, -50}, {-50, -50}});
    const auto east = polygon(T::INCLUSION_POLYGON, {{-50, 150}, {50, 150}, {50, 50}, {-50, 50}});
    struct Case {
        const char *name;
        std::vector<SK_PolyFenceItem> items;
        Vector2f at;
        bool breached_any;    // FENCE_OPTIONS 0 and 1
        bool breached_union;  // FENCE_OPTIONS 2
    };
    const std::vector<Case> cases = {
        {"inside one of two polygons", concat({west, east}), {0, -100}, true, false},
        {"outside both polygons", concat({west, east}), {0, 0}, true, true},
        {"inside one polygon and outside a circle", concat({west, {circle(T::INCLUSION_CIRCLE, 0, 100, 20)}}),
         {0, -100}, true, false},
        {"inside an exclusion circle", {circle(T::EXCLUSION_CIRCLE, 0, 0, 30)}, {10, 10}, true, true},
        {"on an exclusion circle", {circle(T::EXCLUSION_CIRCLE, 0, 0, 30)}, {30.01f, 0}, false, false},
        {"inside an exclusion polygon", polygon(T::EXCLUSION_POLYGON, rectangle(20, 20)), {1, 1}, true, true},
        {"only exclusions, outside them", polygon(T::EXCLUSION_POLYGON, rectangle(20, 20)), {30, 0}, false, false},
    };
    for (const Case &k : cases) {
        on_board([&] {
            Rig rig;
            ASSERT_TRUE(rig.store.write_fence(k.items.data(), uint16_t(k.items.size())));
            rig.run_ms(100);
            ASSERT_NE(rig.store.load_time_ms(), 0u);
            NV_Int16 &options = fence_param<NV_Int16>(rig.fence, "OPTIONS");
            for (int16_t value : {0, 1, 2}) {
                // The option is changed with no reload or update in between, so breached() has to
                // use its current value on the fence already loaded.
                options.set(value);
                const bool expected = value == 2 ? k.breached_union : k.breached_any;
                EXPECT_EQ(rig.store.breached(location(k.at.x, k.at.y)), expected) << k.name << " options " << value;
            }
        });
    }
}

// A stored return point wins over the middle of the inclusion polygon, and with neither the call
// fails. No time is run between a write and the query, so the answer must be there as soon as
// write_fence returns.
TEST(FenceStore, ReturnPointStoredOrTheMiddleOfThePolygon)
{
    on_board([] {
        Rig rig;
        Vector2l ret;
        EXPECT_FALSE(rig.store.get_return_point(ret));
        const auto box = polygon(T::INCLUSION_POLYGON, {{0, 0}, {0, 200}, {100, 200}, {100, 0}});
        ASSERT_TRUE(rig.store.write_fence(box.data(), uint16_t(box.size())));
        ASSERT_TRUE(rig.store.get_return_point(ret));
        const Vector2l lo = point(0, 0);
        const Vector2l hi = point(100, 200);
        // Each bound is halved before the sum, as two longitudes near 149 degrees would together
        // overflow 32 bits. Halving first drops a fraction from each, so with odd bounds the
        // result can differ by one unit from half the sum; the test needs the same order as the
        // store.
        EXPECT_EQ(ret, Vector2l(hi.x / 2 + lo.x / 2, hi.y / 2 + lo.y / 2));
        const auto with_point = concat({box, {return_point(7, 8)}});
        ASSERT_TRUE(rig.store.write_fence(with_point.data(), uint16_t(with_point.size())));
        ASSERT_TRUE(rig.store.get_return_point(ret));
        EXPECT_EQ(ret, point(7, 8));
    });
}

TEST(FenceStore, FenceFileItemsConvertBothWays)
{
    on_board([] {
        Rig rig;
        SK_FenceFilePart part(rig.store);
        // The defaults make a plain item: for a polygon vertex p1 is the vertex count, for a
        // circle it is the radius in metres. The braces zero the fields that are not set here.
        const auto make = [](uint16_t command, float p1, const Vector2l &at, uint8_t frame = 3) {
            mavlink_mission_item_int_t item{};
            item.command = command;
            item.param1 = p1;
            item.x = at.x;
            item.y = at.y;
            item.frame = frame;
            return item;
        };
        std::vector<mavlink_mission_item_int_t> items;
        for (const SK_PolyFenceItem &v : polygon(T::EXCLUSION_POLYGON, rectangle(10, 10))) {
            items.push_back(make(5002, 4, v.loc));
        }
        // The items use the frames 3, 6, 0 and 11, all of which must be accepted. The frame is not
        // compared on the way back, since the stored records have no place for it.
        items.push_back(make(5000, 0, point(1, 1), 6));
        items.push_back(make(5003, 40, point(0, 0), 0));
        items.push_back(make(5004, 2.5f, point(3, 3), 11));
        ASSERT_TRUE(part.write(items.data(), uint16_t(items.size())));
        ASSERT_EQ(part.num_items(), items.size());
        for (uint32_t i = 0; i < items.size(); i++) {
            mavlink_mission_item_int_t back;
            ASSERT_TRUE(part.get_item(i, back));
            EXPECT_EQ(back.seq, i);
            EXPECT_EQ(back.command, items[i].command) << i;
            EXPECT_EQ(back.param1, items[i].command == 5000 ? 0.0f : items[i].param1) << i;
            EXPECT_EQ(back.x, items[i].x) << i;
            EXPECT_EQ(back.y, items[i].y) << i;
            EXPECT_EQ(back.z, 0.0f);
        }
        // A frame or command the fence does not know refuses the whole file.
        const Bytes before = area_bytes();
        SK_PolyFenceItem out;
        EXPECT_EQ(SK_FenceMissionItems::to_fence_item(make(5003, 10, point(0, 0), 1), out), NV_Mission::UNSUPPORTED_FRAME);
        EXPECT_EQ(SK_FenceMissionItems::to_fence_item(make(16, 10, point(0, 0)), out), NV_Mission::UNSUPPORTED);
        // A count of 300 does not fit the one-byte vertex count. The conversion still accepts the
        // item but must give 0, not 300 - 256 = 44, which would pass for a real polygon.
        const auto odd = make(5001, 300, point(0, 0));
        EXPECT_EQ(SK_FenceMissionItems::to_fence_item(odd, out), NV_Mission::ACCEPTED);
        EXPECT_EQ(out.vertex_count, 0);
        // The unknown command comes last, behind items that were accepted above, so a write that
        // stored items as it converted them would show up in the bytes.
        items.push_back(make(16, 0, point(0, 0)));
        EXPECT_FALSE(part.write(items.data(), uint16_t(items.size())));
        EXPECT_EQ(area_bytes(), before);
    });
}

}  // namespace
}  // namespace fence_test
