// Log download over the link, with the logger's side played by a store of logs in
// memory.
#include <gtest/gtest.h>

#include <string>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "gcs/logging/log_download.h"
#include "platform/kernel/kernel.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

// 31 is odd, so 256 bytes in a row are all different, and a packet copied from the wrong offset,
// such as 90 bytes off, shows up in a comparison. The seed keeps the logs apart: sizes 1000 and
// 900 give seeds 232 and 132.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t(i * 31 + seed);
    }
    return v;
}

// Log numbers start at 1, so entry n is logs[n - 1]. Number 0 or one past the last makes at()
// throw instead of reading outside the vector.
struct MemoryLogs : NV_LogStore {
    uint16_t get_num_logs() override { return uint16_t(logs.size()); }
    void get_log_info(uint16_t entry, uint32_t &size, uint32_t &time_utc) override
    {
        size = uint32_t(logs.at(entry - 1).size());
        time_utc = 1700000000u + entry;
    }
    // Pages play no part in this store: get_log_data ignores its page argument and works from the
    // offset alone.
    void get_log_boundaries(uint16_t, uint32_t &start_page, uint32_t &end_page) override
    {
        start_page = 0;
        end_page = 0;
    }
    // Returns the number of bytes copied, which is less than len near the end of the log and 0 at
    // or past it, or -1 for a failed read.
    int16_t get_log_data(uint16_t entry, uint32_t, uint32_t offset, uint16_t len, uint8_t *data) override
    {
        if (unreadable) {
            return -1;
        }
        const std::vector<uint8_t> &log = logs.at(entry - 1);
        // The offset is compared first because the subtraction is unsigned and would wrap for an
        // offset past the end. With a log of 12345 bytes, offset 12330 and length 90 give 15.
        const size_t n = offset >= log.size() ? 0 : std::min<size_t>(len, log.size() - offset);
        memcpy(data, log.data() + offset, n);
        return int16_t(n);
    }
    void EraseAll() override
    {
        logs.clear();
        erased++;
    }
    std::vector<std::vector<uint8_t>> logs;
    bool unreadable = false;
    int erased = 0;
};

// What the logger front end does for the link.
struct LoggerSide : GCS_LoggerLink {
    explicit LoggerSide(MemoryLogs &logs) : download(logs) {}
    void handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override
    {
        download.handle_log_message(link, msg);
    }

    NV_LogDownload download;
};

// Starts a vehicle with two ground stations and the log store behind it. When the constructor is
// done both channels have spoken and the peers' records are empty, so a test counts only its own
// traffic.
struct LogLink {
    LogLink() : gcs_a(v.ports.port[0]), gcs_b(v.ports.port[1]), logger(logs)
    {
        v.ports.protocol[1] = 2;
        v.peers = {&gcs_a, &gcs_b};
        v.front.set_logger_link(&logger);
        // Requests arrive through the link, while the data goes out from this task, so a request
        // only shows results after a run. The lambda keeps this, so the object must stay where it
        // was built.
        v.logger_task = [this] { logger.download.handle_log_send(); };
        v.start();
        mavlink_heartbeat_t hb{};
        gcs_a.send(MAVLINK_MSG_ID_HEARTBEAT, hb);
        gcs_b.send(MAVLINK_MSG_ID_HEARTBEAT, hb);
        // Lets the start-up delay pass and both heartbeats be parsed before the records are
        // cleared.
        v.run(1100);
        gcs_a.clear();
        gcs_b.clear();
    }
    void request_list(Peer &p, uint16_t start, uint16_t end)
    {
        mavlink_log_request_list_t r{start, end, 1, 1};
        p.send(MAVLINK_MSG_ID_LOG_REQUEST_LIST, r);
    }
    void request_data(Peer &p, uint16_t id, uint32_t ofs, uint32_t count)
    {
        // The struct holds its 32-bit fields first, so the values stand in another order than this
        // function's parameters.
        mavlink_log_request_data_t r{ofs, count, id, 1, 1};
        p.send(MAVLINK_MSG_ID_LOG_REQUEST_DATA, r);
    }
    std::vector<uint8_t> downloaded(const Peer &p, uint16_t id) const
    {
        std::vector<uint8_t> bytes;
        for (const auto &d : p.all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA)) {
            if (d.id == id) {
                // Each packet must begin where the one before it ended, so a gap, a repeat or a
                // swapped pair fails here even if the bytes happen to match.
                EXPECT_EQ(d.ofs, bytes.size());
                // Only the first count bytes of the fixed-size data array belong to the log.
                bytes.insert(bytes.end(), d.data, d.data + d.count);
            }
        }
        return bytes;
    }

    // Members are initialised in the order declared here: the peers need the ports of v, and the
    // logger needs logs.
    Vehicle v;
    Peer gcs_a;
    Peer gcs_b;
    MemoryLogs logs;
    LoggerSide logger;
};

TEST(GcsLogs, ListShowsEveryLogWithItsSize)
{
    in_board([] {
        LogLink l;
        // The range 0 to 0xFFFF reaches past both ends of the list and so asks for every log there
        // is.
        l.request_list(l.gcs_a, 0, 0xFFFF);
        l.v.run(100);
        auto entries = l.gcs_a.all<mavlink_log_entry_t>(MAVLINK_MSG_ID_LOG_ENTRY);
        ASSERT_EQ(entries.size(), 1u) << "with no logs one entry 0";
        EXPECT_EQ(entries[0].id, 0);
        EXPECT_EQ(entries[0].num_logs, 0);

        // The sizes include an empty log, which must still get its entry, and two that are exact
        // multiples of 90, the data size of a packet.
        for (size_t size : {1000u, 90u, 0u, 900u, 12345u}) {
            l.logs.logs.push_back(pattern(size, uint8_t(size)));
        }
        // Removes the entry 0 of the empty list, which would otherwise be counted with the five.
        l.gcs_a.clear();
        l.request_list(l.gcs_a, 0, 0xFFFF);
        l.v.run(100);
        entries = l.gcs_a.all<mavlink_log_entry_t>(MAVLINK_MSG_ID_LOG_ENTRY);
        ASSERT_EQ(entries.size(), 5u);
        for (uint16_t i = 0; i < 5; i++) {
            EXPECT_EQ(entries[i].id, i + 1);
            EXPECT_EQ(entries[i].num_logs, 5);
            EXPECT_EQ(entries[i].last_log_num, 5);
            EXPECT_EQ(entries[i].size, l.logs.logs[i].size());
            EXPECT_EQ(entries[i].time_utc, 1700000001u + i);
        }
    });
}

TEST(GcsLogs, DownloadedBytesEqualTheLog)
{
    in_board([] {
        LogLink l;
        for (size_t size : {1000u, 900u, 12345u}) {
            l.logs.logs.push_back(pattern(size, uint8_t(size)));
        }
        // The count is far more than the log holds, so the transfer has to stop at the end of the
        // log.
        l.request_data(l.gcs_a, 1, 0, 0xFFFFFFFF);
        l.v.run(200);
        const auto packets = l.gcs_a.all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA);
        // 1000 bytes are eleven packets of 90 and a last one of 10.
        ASSERT_EQ(packets.size(), 12u);
        EXPECT_EQ(packets.back().count, 10);
        EXPECT_EQ(l.downloaded(l.gcs_a, 1), l.logs.logs[0]);

        // 900 bytes are exactly ten full packets, so no short packet marks the end. The transfer
        // must still finish, or the later request for log 3 would be ignored too.
        l.request_data(l.gcs_a, 2, 0, 0xFFFFFFFF);
        l.request_data(l.gcs_a, 3, 0, 0xFFFFFFFF);  // ignored: a transfer is running
        l.v.run(200);
        EXPECT_EQ(l.downloaded(l.gcs_a, 2), l.logs.logs[1]);
        // 12345 bytes are 137 packets of 90 and one of 15, about 0.35 s at 400 Hz. Had the ignored
        // request been served as well, the offsets of log 3 would start over and downloaded()
        // would fail.
        l.request_data(l.gcs_a, 3, 0, 0xFFFFFFFF);
        // One packet per pass on a port without flow control: 138 packets at 400 Hz.
        l.v.run(1000);
        EXPECT_EQ(l.downloaded(l.gcs_a, 3), l.logs.logs[2]);

        // A part of a log from an offset.
        l.gcs_a.clear();
        // Only 12345 - 12300 = 45 bytes are left, so the 100 asked for are cut to one packet of
        // 45.
        l.request_data(l.gcs_a, 3, 12300, 100);
        l.v.run(100);
        const auto tail = l.gcs_a.all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA);
        ASSERT_EQ(tail.size(), 1u);
        EXPECT_EQ(tail[0].ofs, 12300u);
        EXPECT_EQ(tail[0].count, 45);
        EXPECT_EQ(l.gcs_a.rx_status.rx_drop_count, 0u);
    });
}

TEST(GcsLogs, OneChannelAtATimeAndEndStops)
{
    in_board([] {
        LogLink l;
        // 20000 bytes need 223 packets, over half a second at 400 Hz, so the transfer is still
        // running when the other channel asks 20 ms later.
        l.logs.logs.push_back(pattern(20000, 1));
        l.request_data(l.gcs_a, 1, 0, 0xFFFFFFFF);
        l.v.run(20);
        l.request_list(l.gcs_b, 0, 0xFFFF);
        l.request_data(l.gcs_b, 1, 0, 100);
        l.v.run(20);
        // One text for each refused request, the list and the data.
        EXPECT_EQ(l.gcs_b.texts(), (std::vector<std::string>{"Log download in progress", "Log download in progress"}));
        EXPECT_EQ(l.gcs_b.count(MAVLINK_MSG_ID_LOG_DATA), 0u);

        mavlink_log_request_end_t end{1, 1};
        l.gcs_a.send(MAVLINK_MSG_ID_LOG_REQUEST_END, end);
        l.v.run(20);
        const size_t sent = l.gcs_a.count(MAVLINK_MSG_ID_LOG_DATA);
        EXPECT_GT(sent, 0u);
        // Time for about 80 more packets, so a transfer that had not really stopped would change
        // the count.
        l.v.run(200);
        EXPECT_EQ(l.gcs_a.count(MAVLINK_MSG_ID_LOG_DATA), sent);
        EXPECT_FALSE(l.logger.download.in_log_download());

        mavlink_log_erase_t erase{1, 1};
        // Sent by the other station after the transfer has ended, which shows that its requests
        // are served again.
        l.gcs_b.send(MAVLINK_MSG_ID_LOG_ERASE, erase);
        l.v.run(20);
        EXPECT_EQ(l.logs.erased, 1);
    });
}

TEST(GcsLogs, ArmedOrUnreadable)
{
    in_board([] {
        LogLink l;
        l.logs.logs.push_back(pattern(500, 1));
        hal.util->set_soft_armed(true);
        l.request_list(l.gcs_a, 0, 0xFFFF);
        // The request is repeated on purpose: the two together must bring only one warning text.
        l.request_list(l.gcs_a, 0, 0xFFFF);
        l.v.run(50);
        EXPECT_EQ(l.gcs_a.texts(), (std::vector<std::string>{"Disarm for log download"}));
        EXPECT_EQ(l.gcs_a.count(MAVLINK_MSG_ID_LOG_ENTRY), 0u);
        // The second half needs the vehicle disarmed, or the request would be refused before any
        // read.
        hal.util->set_soft_armed(false);

        // A log that cannot be read ends the transfer with an empty packet.
        l.logs.unreadable = true;
        // The store still reports the log's number and size, so the request is accepted and the
        // failure comes only with the first read, which returns -1.
        l.request_data(l.gcs_a, 1, 0, 0xFFFFFFFF);
        l.v.run(50);
        const auto packets = l.gcs_a.all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].count, 0);
        EXPECT_FALSE(l.logger.download.in_log_download());
    });
}

}  // namespace
