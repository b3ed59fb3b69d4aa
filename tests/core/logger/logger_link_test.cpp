// The logger behind the ground-station link on the host board's SD card: a ground station
// lists and downloads the card's logs, and streams the live log in acknowledged
// blocks that it reassembles and parses.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/filesystem/filesystem.h"
#include "gcs/gcs.h"
#include "gcs/logging/logger_link.h"
#include "gcs/logging/logger_mavlink.h"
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

using LoggerLink = logtest::LinkTest;

// Exercises the logger through a simulated ground station on a booted board. boot() takes a
// backend-types value and hands each body the rig, the front end and the station; passes() then
// moves the board on while a callback writes records or answers messages. The checks look at what
// the station received or at the log files on the card. The order matters: files are read before a
// download is requested, so the transfer has something to be compared with, and logging is stopped
// before a file is parsed.
TEST_F(LoggerLink, ListAndDownloadTheCardsLogs)
{
    boot(1, [](Rig &rig, Front &front, GroundStation &gs) {
        // Two logs written by the logger.
        for (int16_t log = 0; log < 2; log++) {
            passes(rig, front, gs, 800, [] { write_plain(7); });
            NV::logger()->StopLogging();
            passes(rig, front, gs, 400);
        }
        NV_LogDownload &download = static_cast<NV_Logger_GCSLink *>(front.logger_link())->download();
        const std::string logs[] = {read_file(log_name(1)), read_file(log_name(2))};
        ASSERT_GT(logs[0].size(), 4096u);

        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_LIST, mavlink_log_request_list_t{0, 0xFFFF, 1, 1});
        passes(rig, front, gs, 20);
        const auto entries = gs.all<mavlink_log_entry_t>(MAVLINK_MSG_ID_LOG_ENTRY);
        ASSERT_GE(entries.size(), 2u);
        for (uint16_t i = 0; i < 2; i++) {
            // Log ids count from 1, so entry 0 has id 1 and belongs to logs[0]. Each entry repeats
            // the total, which may be more than the two logs checked here.
            EXPECT_EQ(entries[i].id, i + 1);
            EXPECT_EQ(entries[i].num_logs, entries.size());
            EXPECT_EQ(entries[i].size, logs[i].size());
        }

        // Log 1 whole: its bytes are the file's; card logging pauses meanwhile.
        gs.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_log_request_data_t{0, 0xFFFFFFFF, 1, 1, 1});
        // The state is sampled inside the pass, because the download has to be over again by the
        // time the later checks run.
        bool paused = false;
        passes(rig, front, gs, 1, [&] { paused = NV::logger()->in_log_download() && !NV::logger()->should_log(1); });
        EXPECT_TRUE(paused);
        // Allows one 90-byte message per pass plus 20 spare passes: a 9000-byte log gets 120.
        passes(rig, front, gs, uint32_t(logs[0].size() / 90 + 20));
        std::string bytes;
        for (const auto &d : gs.all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA)) {
            // Each offset has to equal the bytes gathered so far, so a gap, a repeat or a swap
            // fails here. The append uses count because the last message can be short.
            EXPECT_EQ(d.ofs, bytes.size());
            bytes.append(reinterpret_cast<const char *>(d.data), d.count);
        }
        EXPECT_EQ(bytes, logs[0]);
        EXPECT_FALSE(download.in_log_download());

        EXPECT_EQ(gs.rx_status.rx_drop_count, 0u);
    });
}

TEST_F(LoggerLink, StreamedLogSurvivesLostBlocksAndParses)
{
    boot(2, [](Rig &rig, Front &front, GroundStation &gs) {
        rig.logger->_params.mav_bufsize.set(8);
        passes(rig, front, gs, 10);
        // Start and stop travel as special sequence numbers in the same block status that
        // acknowledges data.
        gs.block_status(NV_Logger_MAVLink::START_STREAMING, 1);

        std::map<uint32_t, std::vector<uint8_t>> blocks;
        std::map<uint32_t, int> seen;
        size_t consumed = 0;
        int16_t value = 0;
        passes(rig, front, gs, 2400, [&] {
            write_plain(value++);
            for (; consumed < gs.received.size(); consumed++) {
                const mavlink_message_t &m = gs.received[consumed];
                if (m.msgid != MAVLINK_MSG_ID_REMOTE_LOG_DATA_BLOCK) {
                    continue;
                }
                EXPECT_EQ(m.compid, NV_Logger_MAVLink::MAV_COMP_ID_LOG);
                mavlink_remote_log_data_block_t b;
                mavlink_unpack_struct(mavlink_get_msg_entry(m.msgid), &m, &b);
                // Only the first arrival of a block is dropped, so its resend gets through. Block
                // 3 is refused (3 % 7 == 3), block 5 is ignored (5 % 11 == 5), and block 38 meets
                // both tests but takes the first branch and is refused.
                const int times = ++seen[b.seqno];
                // Every 7th block is lost and asked for again; every 11th is lost silently
                // and comes again by the resend timer.
                if (times == 1 && b.seqno % 7 == 3) {
                    gs.block_status(b.seqno, 0);
                    continue;
                }
                if (times == 1 && b.seqno % 11 == 5) {
                    continue;
                }
                blocks[b.seqno].assign(b.data, b.data + sizeof(b.data));
                gs.block_status(b.seqno, 1);
            }
        });
        ASSERT_GT(blocks.size(), 50u);
        // The stream up to the first gap parses as a log.
        std::vector<uint8_t> stream;
        // count() is tested before blocks[seq] is used, since operator[] would insert an empty
        // block and hide the gap.
        for (uint32_t seq = 0; blocks.count(seq) != 0; seq++) {
            stream.insert(stream.end(), blocks[seq].begin(), blocks[seq].end());
        }
        EXPECT_GT(stream.size(), 40u * 200u);
        const logreader::Log log = logreader::parse(stream);
        // The last block may end in the middle of a record; the reader reports that as a cut and
        // not as an error.
        EXPECT_EQ(log.error, "");
        ASSERT_FALSE(log.records.empty());
        EXPECT_EQ(log.records.front().name, "FMT");
        const std::vector<std::string> names = logtest::names(log);
        EXPECT_NE(std::find(names.begin(), names.end(), "PARM"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "TPLN"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "DMS"), names.end());
        // Blocks 5 and 3 stand for the two ways of losing one, so a second arrival of each shows
        // that both the timer and the refusal lead to a resend.
        EXPECT_GE(seen[5], 2);
        EXPECT_GE(seen[3], 2);
        EXPECT_EQ(gs.rx_status.rx_drop_count, 0u);

        // The stop value ends streaming; nothing more is sent.
        gs.block_status(NV_Logger_MAVLink::STOP_STREAMING, 1);
        // Blocks already on their way are let through and cleared first, so that whatever arrives
        // afterwards was sent after the stop.
        passes(rig, front, gs, 400);
        gs.clear();
        passes(rig, front, gs, 400, [] { write_plain(1); });
        EXPECT_TRUE(gs.all<mavlink_remote_log_data_block_t>(MAVLINK_MSG_ID_REMOTE_LOG_DATA_BLOCK).empty());
    });
}

TEST_F(LoggerLink, TheLinkLogsItsStatisticsTimeSyncParametersAndTexts)
{
    boot(1, [](Rig &rig, Front &front, GroundStation &gs) {
        ASSERT_TRUE(rig.loop->passes_until([] { return NV::logger()->allow_start_ekf(); }, 2000));
        // The board asks for a time sync after 10 s; the ground station answers it.
        bool answered = false;
        passes(rig, front, gs, 4400, [&] {
            // The scan also covers messages from earlier passes, so the flag holds the reply to
            // one. A zero tc1 marks a request, and the reply echoes its ts1.
            for (const mavlink_timesync_t &t : gs.all<mavlink_timesync_t>(MAVLINK_MSG_ID_TIMESYNC)) {
                if (!answered && t.tc1 == 0) {
                    gs.send(MAVLINK_MSG_ID_TIMESYNC, mavlink_timesync_t{12345, t.ts1, 1, 1});
                    answered = true;
                }
            }
        });
        ASSERT_TRUE(answered);
        // An answer to a request never made is not measured.
        gs.send(MAVLINK_MSG_ID_TIMESYNC, mavlink_timesync_t{12345, 777, 1, 1});
        mavlink_param_set_t set{};
        set.param_value = 176127.0f;
        // Copies the 11 characters without a terminator; the rest of param_id is already zero from
        // the initialiser.
        memcpy(set.param_id, "LOG_BITMASK", 11);
        set.param_type = 6;
        gs.send(MAVLINK_MSG_ID_PARAM_SET, set);
        passes(rig, front, gs, 10);
        // What the parameter system announces after a save (this rig saves nothing).
        gcs().send_parameter_value("LOG_BITMASK", nv_var_type::INT32, 176128.0f);
        gcs().send_text(MAV_SEVERITY_INFO, "%s", std::string(70, 'x').c_str());
        passes(rig, front, gs, 800);
        NV::logger()->StopLogging();

        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        std::vector<uint64_t> mav_times;
        std::vector<float> bitmask_values;
        size_t tsyn = 0;
        bool text = false;
        for (const logreader::Record &r : log.records) {
            if (r.name == "MAV") {
                mav_times.push_back(r["TimeUS"].u);
                EXPECT_EQ(r["chan"].u, 0u);
                // 0x0B picks bits 0, 1 and 3, of which just bit 1 may be set; bit 2 is ignored.
                EXPECT_EQ(r["flags"].u & 0x0B, 0x02u) << "active, not signing, not private";
                EXPECT_GE(r["rxp"].u, 1u);
                EXPECT_EQ(r["rxdp"].u, 0u);
            } else if (r.name == "TSYN") {
                tsyn++;
                EXPECT_EQ(r["SysID"].u, 255u);
                EXPECT_LT(r["RTT"].u, 100000u);
            } else if (r.name == "PARM" && r["Name"].text == "LOG_BITMASK" && log_is_no_value(float(r["Default"].d))) {
                // A missing default tells these change records from the start-up PARM records,
                // which carry one.
                bitmask_values.push_back(float(r["Value"].d));
            } else if (r.name == "MSG" && r["Message"].text == std::string(50, 'x')) {
                text = true;
            }
        }
        ASSERT_GE(mav_times.size(), 10u);
        for (size_t i = 1; i < mav_times.size(); i++) {
            EXPECT_GE(mav_times[i] - mav_times[i - 1], 1000000u);
            EXPECT_LT(mav_times[i] - mav_times[i - 1], 1010000u);
        }
        EXPECT_EQ(tsyn, 1u);
        // The set from the ground station, then the announced value.
        EXPECT_EQ(bitmask_values, (std::vector<float>{176127.0f, 176128.0f}));
        EXPECT_TRUE(text) << "the first 50 characters of the text";
    });
}

}  // namespace
