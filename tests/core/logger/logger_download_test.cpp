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
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using logtest::Front;
using logtest::GroundStation;
using logtest::log_name;
using logtest::read_file;
using logtest::write_plain;
using logtest::exists;

class LoggerDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat is needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    // Boots with the card mounted and the card logger behind a link; `body` runs with a
    // ground station on the link's port and two logs on the card.
    void boot(const std::function<void(Rig &, Front &, GroundStation &)> &body)
    {
        EXPECT_TRUE(in_fresh_process([&] {
            ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
                ASSERT_TRUE(NV::FS().retry_mount());
                NV::FS().mkdir("/NVX/LOGS");
                Rig rig = Rig::make(1);
                rig.logger->_params.log_disarmed.set(1);
                rig.logger->_params.min_MB_free.set(0);
                NV_Logger_GCSLink *logger_link = new NV_Logger_GCSLink(*rig.logger);
                Front *front = new Front();
                front->set_port_finder(front);
                front->set_logger_link(logger_link);
                rig.init_with_link();
                front->init();
                front->setup_console();
                front->setup_uarts();
                GroundStation *gs = new GroundStation(front->port);
                gs->send(MAVLINK_MSG_ID_HEARTBEAT, mavlink_heartbeat_t{});
                for (int log = 0; log < 2; log++) {
                    passes(rig, *front, *gs, 800, [] { write_plain(7); });
                    NV::logger()->StopLogging();
                    passes(rig, *front, *gs, 400);
                }
                body(rig, *front, *gs);
            }));
        }));
    }

    static void passes(Rig &rig, Front &front, GroundStation &gs, uint32_t n, const std::function<void()> &work = {})
    {
        rig.loop->passes(n, [&] {
            front.update_receive();
            if (work) {
                work();
            }
            front.update_send();
            gs.poll();
        });
    }

    TempDir dir;
    card_board::CardBoard board{dir.path()};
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
