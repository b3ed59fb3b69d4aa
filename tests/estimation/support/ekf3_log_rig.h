// The lanes of ekf3_lane_rig.h with a log in memory open before they start, and the XKF3
// and XKF4 records a lane writes now, read back from the log's bytes.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/logger/log_structure.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "tests/core/logger/log_reader.h"
#include "tests/estimation/support/ekf3_lane_rig.h"
#include "tests/estimation/support/memory_log.h"

namespace ekf3_lane_rig {

inline const LogStructure filter_log_table[] = {ESTIMATION_TEST_LOGGER_ROWS, LOG_STRUCTURE_REPLAY,
                                                LOG_STRUCTURE_EKFGSF, LOG_STRUCTURE_EKF3};

inline void on_logged_board(const std::function<void(Lane &, estimation_test::MemoryLog &)> &body)
{
    on_fresh_board([&] {
        estimation_test::MemoryLog mlog;
        mlog.start(logger_storage, scheduler_storage, log_bitmask, filter_log_table,
                   uint8_t(sizeof(filter_log_table) / sizeof(filter_log_table[0])));
        ASSERT_TRUE(mlog.open());
        Lane lane;
        body(lane, mlog);
    });
}

// The XKF3 (innovations) and XKF4 (test ratios, faults, time-outs, status, GPS checks)
// records of lane `core` that the front end writes at this frame.
struct LaneRecords {
    logreader::Record xkf3;
    logreader::Record xkf4;
};

inline LaneRecords lane_records(Lane &lane, estimation_test::MemoryLog &mlog, uint8_t core = 0)
{
    const size_t before = mlog.memory->bytes.size();
    lane.ekf.Log_Write();
    const logreader::Log log = mlog.log();
    EXPECT_EQ(log.error, "");
    LaneRecords records;
    for (const logreader::Record &r : log.records) {
        if (r.offset < before || r["C"].u != core) {
            continue;
        }
        if (r.name == "XKF3") {
            records.xkf3 = r;
        } else if (r.name == "XKF4") {
            records.xkf4 = r;
        }
    }
    EXPECT_EQ(records.xkf3.name, "XKF3");
    EXPECT_EQ(records.xkf4.name, "XKF4");
    return records;
}

}  // namespace ekf3_lane_rig
