// The fence's writes on the board's storage driver over the flash model: power is cut
// after every flash operation of a whole-list write over an earlier fence, and of a
// legacy point upload over an earlier polygon. After the reboot the loaded fence is the
// earlier one, the new one or none: never a polygon with vertices of both.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "gcs/gcs.h"
#include "platform/mcu/host/flash_model.h"
#include "tests/board/storage/flash_storage_fixture.h"
#include "tests/control/fence/fence_rig.h"
#include "tests/core/support/test_board.h"
#include "tests/gcs/gcs_test_port.h"

namespace fence_test {
namespace {

using T = SK_PolyFenceType;
using Items = std::vector<SK_PolyFenceItem>;

bool same(const Items &a, const Items &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].type != b[i].type || a[i].loc != b[i].loc || a[i].vertex_count != b[i].vertex_count ||
            a[i].radius != b[i].radius) {
            return false;
        }
    }
    return true;
}

// What a boot loads: the stored items once the fence loaded; `indexed` false for an area
// that does not index.
struct Loaded {
    bool indexed = false;
    Items items;
    Items polygon;  // the inclusion polygon's vertices
};

Loaded load(Rig &rig)
{
    Loaded found;
    rig.run_ms(100);
    found.indexed = rig.store.check_indexed();
    if (rig.store.load_time_ms() == 0) {
        return found;
    }
    for (uint16_t i = 0; i < rig.store.num_stored_items(); i++) {
        SK_PolyFenceItem item{};
        EXPECT_TRUE(rig.store.get_item(i, item));
        found.items.push_back(item);
        if (item.type == T::INCLUSION_POLYGON) {
            found.polygon.push_back(item);
        }
    }
    return found;
}

// A legacy point as the link hands it over.
mavlink_message_t fence_point(uint8_t idx, uint8_t count, const Vector2l &at)
{
    mavlink_message_t msg{};
    mavlink_msg_fence_point_pack_chan(255, 190, MAVLINK_COMM_0, &msg, float(at.x) * 1e-7f, float(at.y) * 1e-7f, 1, 1,
                                      idx, count);
    return msg;
}

class FencePowerCut : public FlashStorageTest {
protected:
    void run(const std::function<void(Rig &)> &body)
    {
        EXPECT_TRUE(test_board::run([&] {
            NV_Param::setup();
            Rig rig;
            body(rig);
            // Until the writes are on flash (or, after the cut, given up).
            for (int i = 0; i < 1000 && hal.storage->has_pending_writes(); i++) {
                test_board::scheduler().delay(1);
            }
        }));
    }
    // Boots on `snapshot`, runs `body` with the power cut after `cut` operations (none
    // when negative); the operations of the run.
    uint64_t run_from(const std::vector<uint8_t> &snapshot, const std::function<void(Rig &)> &body, int64_t cut)
    {
        memcpy(mcu::host::flash_bytes(), snapshot.data(), FLASH_SIZE);
        boot();
        mcu::host::flash_reset_operations();
        if (cut >= 0) {
            mcu::host::flash_cut_power_after(uint64_t(cut));
        }
        run(body);
        const uint64_t operations = mcu::host::flash_operations();
        mcu::host::flash_restore_power();
        return operations;
    }
    Loaded reboot()
    {
        boot();
        Loaded found;
        run([&found](Rig &rig) { found = load(rig); });
        return found;
    }
    std::vector<uint8_t> flash() const { return {mcu::host::flash_bytes(), mcu::host::flash_bytes() + FLASH_SIZE}; }

    // Cuts after every operation of `change` from `snapshot`; each reboot must satisfy `ok`.
    void cut_everywhere(const std::vector<uint8_t> &snapshot, const std::function<void(Rig &)> &change,
                        const std::function<bool(const Loaded &)> &ok)
    {
        const uint64_t total = run_from(snapshot, change, -1);
        ASSERT_GT(total, 20u);
        for (uint64_t cut = 0; cut < total; cut++) {
            run_from(snapshot, change, int64_t(cut));
            const Loaded found = reboot();
            if (!found.indexed || !ok(found)) {
                ADD_FAILURE() << "power cut after " << cut << " of " << total << " operations: " << found.items.size()
                              << " items" << (found.indexed ? "" : ", not indexed");
                break;
            }
        }
    }
};

TEST_F(FencePowerCut, AWholeListIsTheOldOneTheNewOneOrNone)
{
    const Items old_fence = [] {
        Items items = polygon(T::INCLUSION_POLYGON, {{0, 0}, {0, 90}, {40, 120}, {90, 90}, {90, 0}, {40, -30}});
        items.push_back(circle(T::EXCLUSION_CIRCLE, 40, 40, 5));
        return items;
    }();
    const Items new_fence = [] {
        Items items = {return_point(1, 1)};
        const Items p = polygon(T::INCLUSION_POLYGON, {{-10, -10}, {-10, 80}, {30, 110}, {80, 80}, {80, -10}, {30, -40}});
        items.insert(items.end(), p.begin(), p.end());
        items.push_back(circle(T::INCLUSION_CIRCLE, 0, 0, 150.5f));
        return items;
    }();
    run([&](Rig &rig) { ASSERT_TRUE(rig.store.write_fence(old_fence.data(), uint16_t(old_fence.size()))); });
    ASSERT_TRUE(same(reboot().items, old_fence));
    const std::vector<uint8_t> snapshot = flash();
    const auto replace = [&](Rig &rig) { rig.store.write_fence(new_fence.data(), uint16_t(new_fence.size())); };
    run_from(snapshot, replace, -1);
    ASSERT_TRUE(same(reboot().items, new_fence));
    cut_everywhere(snapshot, replace, [&](const Loaded &found) {
        return same(found.items, old_fence) || same(found.items, new_fence) || found.items.empty();
    });
}

TEST_F(FencePowerCut, ALegacyUploadNeverMixesTwoPolygons)
{
    const std::vector<Vector2f> old_corners = {{0, 0}, {0, 90}, {90, 90}, {90, 0}};
    const std::vector<Vector2f> new_corners = {{-20, -20}, {-20, 60}, {60, 60}, {60, -20}};
    const Items old_polygon = polygon(T::INCLUSION_POLYGON, old_corners);
    run([&](Rig &rig) {
        Items items = {return_point(5, 5)};
        items.insert(items.end(), old_polygon.begin(), old_polygon.end());
        ASSERT_TRUE(rig.store.write_fence(items.data(), uint16_t(items.size())));
    });
    const std::vector<uint8_t> snapshot = flash();
    const auto upload = [&](Rig &rig) {
        gcs_test::MemoryPort port;
        GCS_MAVLINK_Parameters params;
        gcs_test::StandbyChannel link(params, port);
        fence_param<NV_Int8>(rig.fence, "TOTAL").set(6);
        // The points arrive apart, as over a link: storage writes out what each one left.
        const auto send = [&](uint8_t idx, const Vector2f &at) {
            rig.store.handle_msg(link, fence_point(idx, 6, point(at.x, at.y)));
            test_board::scheduler().delay(20);
        };
        send(0, Vector2f(2, 2));
        for (uint8_t i = 0; i < 4; i++) {
            send(uint8_t(i + 1), new_corners[i]);
        }
        send(5, new_corners[0]);
    };
    run_from(snapshot, upload, -1);
    const Loaded finished = reboot();
    ASSERT_EQ(finished.polygon.size(), 4u);
    // The points went through float degrees: compare the stored vertices as stored.
    const Items new_polygon = finished.polygon;
    EXPECT_NE(new_polygon[0].loc, old_polygon[0].loc);
    cut_everywhere(snapshot, upload, [&](const Loaded &found) {
        return same(found.polygon, old_polygon) || same(found.polygon, new_polygon) || found.polygon.empty();
    });
}

}  // namespace
}  // namespace fence_test
