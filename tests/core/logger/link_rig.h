// The ground-station side of the logger tests on the host board's SD card: a serial
// port in memory, the link's channel and front on it, a ground station on the other end,
// and the card's log files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <deque>
#include <string>
#include <vector>

#include "board/hal/uart_driver.h"
#include "core/common/expanding_string.h"
#include "core/filesystem/filesystem.h"
#include "gcs/gcs.h"
#include "platform/kernel/kernel.h"
#include "gcs/logging/logger_link.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/logger_harness.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/gcs/mavlink_peer.h"

namespace logtest {

// A serial port in memory without flow control; the ground station drains what the board sent.
class MemoryPort : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return true; }
    bool tx_pending() override { return !tx.empty(); }
    uint32_t txspace() override { return tx.size() >= 8192 ? 0 : uint32_t(8192 - tx.size()); }
    void uart_info(ExpandingString &) override {}

    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *data, size_t length) override
    {
        const size_t n = std::min<size_t>(length, txspace());
        tx.insert(tx.end(), data, data + n);
        return n;
    }
    int32_t _read(uint8_t *buffer, uint16_t count) override
    {
        int32_t n = 0;
        for (; n < count && !rx.empty(); n++) {
            buffer[n] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

class Front : public gcs_test::StandbyFront, public GCS_PortFinder {
public:
    bool find_mavlink_port(uint8_t instance, GCS_PortState &state) override
    {
        if (instance != 0) {
            return false;
        }
        state = {&port, 2, 0, 115200};
        return true;
    }
    MemoryPort port;
};

// The ground station: parses every byte the board sent and sends frames.
struct GroundStation : gcs_test::MavlinkPeer {
    explicit GroundStation(MemoryPort &port) : MavlinkPeer(255, 190), port(port) {}

    void poll()
    {
        parse(port.tx.data(), port.tx.size(), kernel::now_us());
        port.tx.clear();
    }
    template <typename T>
    void send(uint32_t msgid, const T &fields)
    {
        const std::vector<uint8_t> bytes = frame(msgid, &fields);
        port.rx.insert(port.rx.end(), bytes.begin(), bytes.end());
    }
    void block_status(uint32_t seqno, uint8_t status) { send(MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS, mavlink_remote_log_block_status_t{seqno, 1, 1, status}); }
    std::vector<mavlink_log_data_t> data() const { return all<mavlink_log_data_t>(MAVLINK_MSG_ID_LOG_DATA); }

    MemoryPort &port;
};

using card_board::read_file;

std::string log_name(unsigned n)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "/NVX/LOGS/%08u.BIN", n);
    return buf;
}

void write_plain(int16_t value)
{
    const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 0, value);
    NV::logger()->WriteBlock(&r, sizeof(r));
}

bool exists(const std::string &path)
{
    NV_Stat st;
    return NV::FS().stat(path.c_str(), &st) == 0;
}

// Boots the host board with its card and the logger behind the link, in a fresh process.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat is needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    // Boots with the card mounted, the logger (backends `types`) behind a link on one
    // port; `body` runs after the logger's Init with a ground station on the port.
    void boot(int8_t types, const std::function<void(Rig &, Front &, GroundStation &)> &body)
    {
        EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
            ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
                ASSERT_TRUE(NV::FS().retry_mount());
                NV::FS().mkdir("/NVX/LOGS");
                Rig rig = Rig::make(types);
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
                body(rig, *front, *gs);
            }));
        }));
    }

    // Main-loop passes with the link's receive and send tasks beside the logger's.
    static void passes(Rig &rig, Front &front, GroundStation &gs, uint32_t n,
                       const std::function<void()> &work = {})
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

    sim::board::testing::TempDir dir;
    card_board::CardBoard board{dir.path()};
};

}  // namespace logtest
