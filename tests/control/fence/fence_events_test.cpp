// The geofence's log events and landing texts, with the attitude reference's rig
// logging into memory on the booted host board.
#include <gtest/gtest.h>

#include <new>

#include "control/fence/fence.h"
#include "tests/estimation/support/ahrs_rig.h"

namespace {

// A plain byte array, so that a parameter can be reached by adding its table offset to the start
// of the object.
alignas(SK_Fence) uint8_t fence_storage[sizeof(SK_Fence)];

TEST(GeofenceEvents, EnableDisableAndFloorEventsAndTheLandingTexts)
{
    ahrs_test::on_board([] {
        ahrs_test::Rig rig;
        rig.start_logging();
        rig.run_ms(500);
        rig.clear_texts();
        SK_Fence &fence = *new (fence_storage) SK_Fence();
        // Walks the table up to the row with an empty name and takes the offset of the AUTOENABLE
        // row.
        NV_Int8 &autoenable = *reinterpret_cast<NV_Int8 *>(fence_storage + [] {
            for (const NV_Param::GroupInfo *row = SK_Fence::var_info; row->name[0]; row++) {
                if (strcmp(row->name, "AUTOENABLE") == 0) {
                    return row->offset;
                }
            }
            // The cast keeps both returns at one type, as the lambda's deduced return type
            // requires.
            return int32_t(0);
        }());
        fence.enable(true);
        fence.enable(true);  // no change: no event
        fence.disable_floor();
        fence.enable_floor();
        fence.enable(false);
        fence.auto_disable_fence_for_landing();  // FENCE_AUTOENABLE 0: nothing
        // With 2 the landing call drops only the floor; with 1, below, it turns the whole fence
        // off.
        autoenable.set(2);
        fence.enable(true);
        fence.auto_disable_fence_for_landing();
        EXPECT_TRUE(fence.enabled());
        EXPECT_FALSE(fence.floor_enabled());
        autoenable.set(1);
        fence.auto_disable_fence_for_landing();
        EXPECT_FALSE(fence.enabled());
        rig.run_ms(500);
        std::vector<uint64_t> events;
        for (const logreader::Record &r : rig.log().records) {
            if (r.name == "EV" && r["Id"].u != 25) {
                events.push_back(r["Id"].u);
            }
        }
        // In call order: enable 41, 80; floor off 81; floor on 80; disable 42, 81; enable 41, 80;
        // landing with 2 gives 81; landing with 1 gives 42 alone, as the floor is already off.
        EXPECT_EQ(events, (std::vector<uint64_t>{41, 80, 81, 80, 42, 81, 41, 80, 81, 42}));
        EXPECT_EQ(rig.texts(), (std::vector<std::string>{"5 Fence floor disabled (auto disable)",
                                                         "5 Fence disabled (auto disable)"}));
        fence.~SK_Fence();
    });
}

}  // namespace
