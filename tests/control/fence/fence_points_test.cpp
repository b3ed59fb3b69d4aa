// The legacy fence points through a ground-station link: a test link hands FENCE_POINT
// and FENCE_FETCH_POINT to the fence store, as the vehicle's link will.
#include <gtest/gtest.h>

#include "tests/control/fence/fence_rig.h"
#include "tests/gcs/gcs_test_support.h"

namespace fence_test {
namespace {

using T = SK_PolyFenceType;
using gcs_test::Peer;
using gcs_test::Vehicle;

// In MAVLink's enums type 6 is a ground station and autopilot 8 means no valid autopilot. The
// other fields stay zero.
mavlink_heartbeat_t ground_station()
{
    mavlink_heartbeat_t hb{};
    hb.type = 6;
    hb.autopilot = 8;
    hb.mavlink_version = 3;
    return hb;
}

// A ground station on a link, which hands the fence messages to the geofence's store.
struct Link {
    // The peer is bound to a port inside the vehicle, so the vehicle has to be declared first.
    Vehicle vehicle;
    Peer peer{vehicle.ports.port[0]};
    Rig rig;

    Link() { vehicle.start_with(peer, ground_station(), 100); }
    // Runs the vehicle after each message, so a point is handled before the next one is sent.
    void send_point(uint8_t idx, uint8_t count, float lat, float lng)
    {
        mavlink_fence_point_t p{};
        p.lat = lat;
        p.lng = lng;
        p.target_system = 1;
        p.target_component = 1;
        p.idx = idx;
        p.count = count;
        peer.send(MAVLINK_MSG_ID_FENCE_POINT, p);
        vehicle.run(20);
    }
    // The message carries degrees as floats, so the 1e-7 degree integers lose precision here;
    // through_float gives the value to expect.
    void send_point(uint8_t idx, uint8_t count, const Vector2l &at)
    {
        send_point(idx, count, float(at.x) * 1e-7f, float(at.y) * 1e-7f);
    }
    // The FENCE_POINT answers so far.
    std::vector<mavlink_fence_point_t> fetch(uint8_t idx)
    {
        mavlink_fence_fetch_point_t f{};
        f.target_system = 1;
        f.target_component = 1;
        f.idx = idx;
        peer.send(MAVLINK_MSG_ID_FENCE_FETCH_POINT, f);
        vehicle.run(20);
        return peer.all<mavlink_fence_point_t>(MAVLINK_MSG_ID_FENCE_POINT);
    }
    NV_Int8 &total() { return fence_param<NV_Int8>(rig.fence, "TOTAL"); }
};

// The point as the float degrees of the message carry it, back in 1e-7 degrees.
Vector2l through_float(const Vector2l &p)
{
    // A float near 35 degrees moves in steps of about 38 units of 1e-7 degrees, and near 149
    // degrees in steps of about 153. The same multiplications as on the way through the message
    // are needed for an exact comparison.
    return Vector2l(int32_t(float(p.x) * 1e-7f * 1.0e7f), int32_t(float(p.y) * 1e-7f * 1.0e7f));
}

TEST(FencePoints, UploadOfSixGivesReturnPointAndPolygonAndFetchesAnswer)
{
    gcs_test::in_board([] {
        Link l;
        // Six points: the return point at index 0, four corners at 1 to 4, and the first corner
        // again at 5 to close the polygon.
        l.total().set(6);
        const std::vector<Vector2f> corners = rectangle(200, 100);
        l.send_point(0, 6, point(1, 2));
        for (uint8_t i = 0; i < 4; i++) {
            l.send_point(uint8_t(i + 1), 6, point(corners[i].x, corners[i].y));
        }
        l.send_point(5, 6, point(corners[0].x, corners[0].y));
        EXPECT_TRUE(l.peer.texts().empty());
        // The closing point is not stored as an item: one return point and four vertices remain.
        ASSERT_EQ(l.rig.store.num_stored_items(), 5);
        SK_PolyFenceItem item;
        ASSERT_TRUE(l.rig.store.get_item(0, item));
        EXPECT_EQ(item.type, T::RETURN_POINT);
        EXPECT_EQ(item.loc, through_float(point(1, 2)));
        for (uint16_t i = 1; i <= 4; i++) {
            ASSERT_TRUE(l.rig.store.get_item(i, item));
            EXPECT_EQ(item.type, T::INCLUSION_POLYGON);
            EXPECT_EQ(item.vertex_count, 4);
            EXPECT_EQ(item.loc, through_float(point(corners[i - 1].x, corners[i - 1].y)));
        }
        // Bytes: return point, polygon of 4, end.
        const std::vector<uint8_t> bytes = area_bytes();
        // The first record starts at byte 4. A return point takes 1 type byte and 8 bytes of
        // position, so the polygon starts at 13 with its type and its count at 14; four vertices
        // of 8 bytes fill 15 to 46, and the end byte is at 47.
        EXPECT_EQ(bytes[4], 95);
        EXPECT_EQ(bytes[13], 98);
        EXPECT_EQ(bytes[14], 4);
        EXPECT_EQ(bytes[15 + 32], 99);
        l.rig.run_ms(100);
        EXPECT_EQ(l.rig.store.get_inclusion_polygon_count(), 1);

        // Point 5, the closing point, answers with vertex 0; point 0 the return point.
        std::vector<mavlink_fence_point_t> answers = l.fetch(5);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].idx, 5);
        EXPECT_EQ(answers[0].count, 6);
        // The answer is addressed to the asking station, not to the 1, 1 of the request.
        EXPECT_EQ(answers[0].target_system, 255);
        EXPECT_EQ(answers[0].target_component, 190);
        EXPECT_FLOAT_EQ(answers[0].lat, float(through_float(point(corners[0].x, corners[0].y)).x) * 1e-7f);
        // Index 2 is the second corner, corners[1], because index 0 belongs to the return point.
        answers = l.fetch(2);
        EXPECT_FLOAT_EQ(answers.back().lng, float(through_float(point(corners[1].x, corners[1].y)).y) * 1e-7f);
        answers = l.fetch(0);
        EXPECT_FLOAT_EQ(answers.back().lat, float(through_float(point(1, 2)).x) * 1e-7f);
        EXPECT_EQ(answers.size(), 3u);
    });
}

TEST(FencePoints, RefusalsWithTheirTexts)
{
    gcs_test::in_board([] {
        Link l;
        // A total counts the return and closing points, so 3 would leave one vertex and 4 two;
        // both are refused.
        l.total().set(3);
        l.send_point(1, 3, point(0, 0));
        // As an unsigned byte -2 reads 254, the count sent here. The equal count does not help:
        // the total itself is refused.
        l.total().set(-2);
        l.send_point(1, 254, point(0, 0));
        // From here the total is valid, so each message reaches the next check: count, then index,
        // then position.
        l.total().set(6);
        l.send_point(1, 5, point(0, 0));
        l.send_point(6, 6, point(0, 0));
        l.send_point(1, 6, 91.0f, 0.0f);
        l.fetch(6);
        l.total().set(4);
        l.fetch(1);
        EXPECT_EQ(l.peer.texts(), (std::vector<std::string>{
                                      "Invalid FENCE_TOTAL",
                                      "Invalid FENCE_TOTAL",
                                      "Invalid fence point, bad count (5 vs 6)",
                                      "Invalid fence point, index past total (6 >= 6)",
                                      "Invalid fence point, bad lat or lng",
                                      "Invalid fence point, index past total(6 >= 6)",
                                      "Invalid FENCE_TOTAL",
                                  }));
        // A refused fetch gets a text and no FENCE_POINT, and the refused uploads store nothing.
        EXPECT_EQ(l.peer.count(MAVLINK_MSG_ID_FENCE_POINT), 0u);
        EXPECT_EQ(l.rig.store.num_stored_items(), 0);
    });
}

TEST(FencePoints, AReturnPointMovesTheStoredPolygonUp)
{
    gcs_test::in_board([] {
        Link l;
        const auto square = polygon(T::INCLUSION_POLYGON, rectangle(100, 100));
        ASSERT_TRUE(l.rig.store.write_fence(square.data(), uint16_t(square.size())));
        // Writing the list sets FENCE_TOTAL too: four vertices plus the return and closing points.
        EXPECT_EQ(l.total().get(), 6);
        const std::vector<uint8_t> before = area_bytes();
        l.send_point(0, 6, point(3, 4));
        const std::vector<uint8_t> after = area_bytes();
        EXPECT_EQ(after[4], 95);
        // The polygon record, its end byte included, now starts 9 bytes later.
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 13, after.begin() + 13 + 35),
                  std::vector<uint8_t>(before.begin() + 4, before.begin() + 4 + 35));
        SK_PolyFenceItem item;
        ASSERT_TRUE(l.rig.store.get_item(0, item));
        EXPECT_EQ(item.loc, through_float(point(3, 4)));
        ASSERT_TRUE(l.rig.store.get_item(4, item));
        // Exact, without through_float: this vertex was written as integers and moved as bytes,
        // never sent as floats.
        EXPECT_EQ(item.loc, square[3].loc);
    });
}

TEST(FencePoints, AdvancedFencesAreNotShownAndReplacedByAnUpload)
{
    gcs_test::in_board([] {
        Link l;
        const SK_PolyFenceItem items[] = {circle(T::EXCLUSION_CIRCLE, 0, 0, 10), circle(T::INCLUSION_CIRCLE, 0, 0, 90),
                                          circle(T::INCLUSION_CIRCLE, 0, 0, 80)};
        ASSERT_TRUE(l.rig.store.write_fence(items, 3));
        // Three items plus 2, the same sum as for a polygon.
        EXPECT_EQ(l.total().get(), 5);
        l.fetch(1);
        EXPECT_EQ(l.peer.texts(), (std::vector<std::string>{"Vehicle contains advanced fences"}));
        // A point upload starts over from an empty area.
        l.send_point(0, 5, point(1, 1));
        EXPECT_EQ(l.rig.store.num_stored_items(), 1);
        SK_PolyFenceItem item;
        ASSERT_TRUE(l.rig.store.get_item(0, item));
        EXPECT_EQ(item.type, T::RETURN_POINT);
    });
}

}  // namespace
}  // namespace fence_test
