// The mission and rally counts against their records on the board's storage driver over
// the flash model: power is cut after every flash operation of a mission upload over an
// earlier mission, and of a rally truncation with appends after it. After the reboot the
// stored count never covers a record that is not there or one of the earlier list.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/mcu/host/flash_model.h"
#include "tests/board/storage/flash_storage_fixture.h"
#include "tests/control/mission/mission_fixture.h"
#include "tests/core/support/test_board.h"

namespace {

using namespace mission_test;

Cmd waypoint(int32_t lat)
{
    Cmd cmd{};
    cmd.id = 16;
    cmd.set_location(Location(lat, HOME_LNG, 1000, Location::AltFrame::ABOVE_HOME));
    return cmd;
}

RallyLocation rally_point(int32_t lat)
{
    RallyLocation point{};
    point.lat = lat;
    point.lng = HOME_LNG;
    point.alt = 30;
    return point;
}

// What a boot finds: the count and the latitude of each record it covers.
struct Found {
    uint16_t mission_total = 0;
    std::vector<int32_t> mission;  // indices 1 .. total - 1
    std::vector<int32_t> rally;
};

Found load_stores()
{
    Found found;
    mission().init();
    found.mission_total = mission().num_commands();
    EXPECT_LE(found.mission_total, mission().num_commands_max());
    for (uint16_t i = 1; i < found.mission_total; i++) {
        Cmd cmd;
        found.mission.push_back(mission().read_cmd_from_storage(i, cmd) ? cmd.location().lat : 0);
    }
    for (uint8_t i = 0; i < rally().get_rally_total(); i++) {
        RallyLocation point{};
        rally().get_rally_point_with_index(i, point);
        found.rally.push_back(point.lat);
    }
    return found;
}

// Whether `found` is all of `earlier`, or a start of `later` no longer than it.
bool earlier_or_start_of_later(const std::vector<int32_t> &found, const std::vector<int32_t> &earlier,
                               const std::vector<int32_t> &later)
{
    if (found == earlier) {
        return true;
    }
    return found.size() <= later.size() && std::equal(found.begin(), found.end(), later.begin());
}

class StoresPowerCut : public FlashStorageTest {
protected:
    // Boots on `snapshot` and runs `body` with the power cut after `cut` flash
    // operations (never when negative); the operations the run made.
    uint64_t run_from(const std::vector<uint8_t> &snapshot, const std::function<void()> &body, int64_t cut)
    {
        memcpy(mcu::host::flash_bytes(), snapshot.data(), FLASH_SIZE);
        boot();
        mcu::host::flash_reset_operations();
        if (cut >= 0) {
            mcu::host::flash_cut_power_after(uint64_t(cut));
        }
        run(body, false, cut < 0);
        const uint64_t operations = mcu::host::flash_operations();
        mcu::host::flash_restore_power();
        return operations;
    }
    Found reboot()
    {
        boot();
        Found found;
        run([&found] { found = load_stores(); }, false);
        return found;
    }
};

TEST_F(StoresPowerCut, CountsNeverCoverMissingOrEarlierRecords)
{
    std::vector<int32_t> mission_a, mission_b, rally_a, rally_b;
    for (int32_t i = 1; i < 12; i++) {
        mission_a.push_back(HOME_LAT + 1000 + i);
    }
    for (int32_t i = 1; i < 9; i++) {
        mission_b.push_back(HOME_LAT + 2000 + i);
    }
    for (int32_t i = 0; i < 5; i++) {
        rally_a.push_back(HOME_LAT + 3000 + i);
    }
    rally_b = {rally_a[0], rally_a[1], HOME_LAT + 4000, HOME_LAT + 4001, HOME_LAT + 4002};

    auto upload = [](const std::vector<int32_t> &lats) {
        Cmd home = waypoint(HOME_LAT);
        ASSERT_TRUE(mission().add_cmd(home));
        for (int32_t lat : lats) {
            Cmd cmd = waypoint(lat);
            ASSERT_TRUE(mission().add_cmd(cmd));
        }
    };
    run([&] {
        mission().init();
        upload(mission_a);
        for (int32_t lat : rally_a) {
            ASSERT_TRUE(rally().append(rally_point(lat)));
        }
    },
        false);
    const std::vector<uint8_t> snapshot(mcu::host::flash_bytes(), mcu::host::flash_bytes() + FLASH_SIZE);

    const auto replace = [&] {
        mission().init();
        ASSERT_TRUE(mission().clear());
        upload(mission_b);
        rally().truncate(2);
        for (size_t i = 2; i < rally_b.size(); i++) {
            ASSERT_TRUE(rally().append(rally_point(rally_b[i])));
        }
        test_board::scheduler().delay(50);
    };
    const uint64_t total = run_from(snapshot, replace, -1);
    const Found finished = reboot();
    EXPECT_EQ(finished.mission, mission_b);
    EXPECT_EQ(finished.rally, rally_b);
    ASSERT_GT(total, 50u);

    for (uint64_t cut = 0; cut < total; cut++) {
        run_from(snapshot, replace, int64_t(cut));
        const Found found = reboot();
        const bool mission_ok = earlier_or_start_of_later(found.mission, mission_a, mission_b);
        const bool rally_ok = earlier_or_start_of_later(found.rally, rally_a, rally_b);
        if (!mission_ok || !rally_ok) {
            ADD_FAILURE() << "power cut after " << cut << " of " << total << " operations: mission "
                          << found.mission.size() << " commands, rally " << found.rally.size() << " points";
            break;
        }
    }
}

}  // namespace
