// Log download and erase over the ground-station link, on the host board's SD card with
// the real logger: a ground station ending a download mid-way, and erasing the card's logs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "core/filesystem/filesystem.h"
#include "gcs/gcs.h"
#include "gcs/logging/logger_link.h"
#include "platform/kernel/kernel.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/logger_harness.h"
#include "tests/core/logger/link_rig.h"

namespace {

using logtest::Rig;
using logtest::Front;
using logtest::GroundStation;
using logtest::log_name;
using logtest::read_file;
using logtest::write_plain;
using logtest::exists;

class LoggerDownload : public logtest::LinkTest {
protected:
    // Boots as the link tests do; `body` runs with two logs on the card.
    void boot(const std::function<void(Rig &, Front &, GroundStation &)> &body)
    {
        LinkTest::boot(1, [&](Rig &rig, Front &front, GroundStation &gs) {
            for (int log = 0; log < 2; log++) {
                passes(rig, front, gs, 800, [] { write_plain(7); });
                NV::logger()->StopLogging();
                passes(rig, front, gs, 400);
            }
            body(rig, front, gs);
        });
    }
};

// LOG_REQUEST_END stops a running download: the packets sent before it is read (the
// first at once, then one burst, here the USB channel's, as far as the port has room)
// follow each other intact, and none come after.
TEST_F(LoggerDownload, RequestEndStopsARunningDownload)
{
    boot([](Rig &rig, Front &front, GroundStation &gs) {
        NV_LogDownload &download = static_cast<NV_Logger_GCSLink *>(front.logger_link())->download();
        const std::string log1 = read_file(log_name(1));
        gs.clear();
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_log_request_data_t{0, 0xFFFFFFFF, 1, 1, 1});
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_END, mavlink_log_request_end_t{1, 1});
        passes(rig, front, gs, 2);
        EXPECT_FALSE(download.in_log_download());
        const size_t sent = gs.data().size();
        ASSERT_GE(sent, 1u);
        EXPECT_LT(sent * 90, log1.size());
        passes(rig, front, gs, 400);
        const std::vector<mavlink_log_data_t> data = gs.data();
        EXPECT_EQ(data.size(), sent);
        std::string bytes;
        for (const mavlink_log_data_t &d : data) {
            EXPECT_EQ(d.ofs, bytes.size());
            bytes.append(reinterpret_cast<const char *>(d.data), d.count);
        }
        EXPECT_EQ(bytes, log1.substr(0, bytes.size()));
        EXPECT_EQ(gs.rx_status.rx_drop_count, 0u);
    });
}

// LOG_ERASE after a download removes every log and LASTLOG.TXT, even the log the download
// still had open, and logging while disarmed then starts a fresh log 1.
TEST_F(LoggerDownload, EraseAfterADownloadRemovesEveryLogAndLoggingRestartsAtOne)
{
    boot([](Rig &rig, Front &front, GroundStation &gs) {
        const std::string old1 = read_file(log_name(1));
        ASSERT_GT(old1.size(), 4096u);
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_log_request_data_t{0, 0xFFFFFFFF, 1, 1, 1});
        passes(rig, front, gs, 400);
        ASSERT_EQ(gs.data().size(), old1.size() / 90 + 1);

        gs.send(MAVLINK_MSG_ID_LOG_ERASE, mavlink_log_erase_t{1, 1});
        passes(rig, front, gs, 1);
        // The erase deletes one log per I/O pass, up to LOG_MAX_FILES.
        ASSERT_TRUE(rig.loop->passes_until([] { return !exists(log_name(2)) && !exists("/NVX/LOGS/LASTLOG.TXT"); }, 800));
        // Records written now are the new log's; the first ones of any log are alike.
        passes(rig, front, gs, 1200, [] { write_plain(9); });
        NV::logger()->StopLogging();
        EXPECT_FALSE(exists(log_name(2)));
        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        size_t old_records = 0;
        size_t new_records = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name == "TPLN") {
                (r["Value"].i == 7 ? old_records : new_records)++;
            }
        }
        EXPECT_EQ(old_records, 0u);
        EXPECT_GT(new_records, 0u);
    });
}

// Downloading the log being written closes it: it ends with its last whole record, and
// the ground station gets the card's file byte for byte.
TEST_F(LoggerDownload, DownloadingTheRunningLogEndsItWithWholeRecords)
{
    boot([](Rig &rig, Front &front, GroundStation &gs) {
        ASSERT_TRUE(rig.loop->passes_until([] { return exists(log_name(3)); }, 800));
        passes(rig, front, gs, 400, [] { write_plain(5); });
        gs.clear();
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_log_request_data_t{0, 0xFFFFFFFF, 3, 1, 1});
        passes(rig, front, gs, 2000);
        std::string bytes;
        for (const mavlink_log_data_t &d : gs.data()) {
            bytes.append(reinterpret_cast<const char *>(d.data), d.count);
        }
        EXPECT_TRUE(bytes == read_file(log_name(3)));
        const logreader::Log log = logreader::parse(bytes);
        EXPECT_EQ(log.error, "");
        EXPECT_FALSE(log.cut);
        ASSERT_FALSE(log.records.empty());
        EXPECT_EQ(log.records.back().name, "TPLN");
    });
}

// A finished download closes the log it read, so logging while disarmed starts the next
// log again once the download pause is over.
TEST_F(LoggerDownload, LoggingWhileDisarmedResumesAfterADownloadEnds)
{
    boot([](Rig &rig, Front &front, GroundStation &gs) {
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_log_request_data_t{0, 0xFFFFFFFF, 1, 1, 1});
        passes(rig, front, gs, 400);
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_END, mavlink_log_request_end_t{1, 1});
        passes(rig, front, gs, 1);
        NV::logger()->StopLogging();
        static unsigned next;
        for (next = 1; exists(log_name(next)); next++) {
        }
        EXPECT_TRUE(rig.loop->passes_until([] { return exists(log_name(next)); }, 6000));
    });
}

}  // namespace
