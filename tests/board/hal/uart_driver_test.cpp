/*
 * Checks the key-based locking and the default answers of the UART front end against a fake port
 * that records what reaches it. Public calls such as write and read are either stopped by the
 * front end or passed on to the protected underscore hooks, so a counter still at zero or an
 * unchanged string proves that a call was stopped. In lock_port the first key guards the write
 * side and the second the read side, with zero meaning unlocked. The last test covers the empty
 * driver.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "board/hal/empty_uart_driver.h"
#include "board/hal/uart_driver.h"
#include "platform/kernel/host/simulation.h"

namespace {

constexpr uint32_t K = 0x1234;
constexpr uint32_t K2 = 0x9999;

// A port that records what the front end lets through.
class RecordingPort final : public NV_HAL::UARTDriver {
public:
    std::string sent;
    std::deque<uint8_t> incoming;
    int begins = 0;
    int ends = 0;
    int flushes = 0;
    int32_t read_failure = 0;  // a negative value makes _read fail with it

    bool is_initialized() override { return begins > 0; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 100; }
    void uart_info(ExpandingString &) override {}

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override { begins++; }
    size_t _write(const uint8_t *data, size_t length) override
    {
        sent.append(reinterpret_cast<const char *>(data), length);
        return length;
    }
    // Hands over at most count bytes and removes them from the queue. An empty queue yields 0,
    // which stays distinct from the negative result of a failed read; a failure leaves buffer and
    // queue untouched.
    int32_t _read(uint8_t *buffer, uint16_t count) override
    {
        if (read_failure < 0) {
            return read_failure;
        }
        int32_t n = 0;
        for (; n < count && !incoming.empty(); n++) {
            buffer[n] = incoming.front();
            incoming.pop_front();
        }
        return n;
    }
    void _end() override { ends++; }
    void _flush() override { flushes++; }
    uint32_t _available() override { return uint32_t(incoming.size()); }
    bool _discard_input() override
    {
        incoming.clear();
        return true;
    }
};

const uint8_t *bytes(const char *text)
{
    return reinterpret_cast<const uint8_t *>(text);
}

TEST(UARTDriver, WriteLockSilencesTheOwnerButNotTheKeyHolder)
{
    RecordingPort port;
    ASSERT_TRUE(port.lock_port(K, K));
    EXPECT_EQ(port.write("abc"), 0u);
    EXPECT_EQ(port.write('x'), 0u);
    port.printf("%d", 5);
    EXPECT_EQ(port.write_locked(bytes("key"), 3, K), 3u);
    EXPECT_EQ(port.write_locked(bytes("bad"), 3, K2), 0u);
    port.begin(57600);
    port.end();
    port.flush();
    EXPECT_EQ(port.begins + port.ends + port.flushes, 0) << "begin, end and flush need the key";
    port.begin_locked(57600, 0, 0, K);
    EXPECT_EQ(port.begins, 1);
    EXPECT_EQ(port.sent, "key");

    EXPECT_TRUE(port.lock_port(0, 0)) << "a zero key releases, from anyone";
    EXPECT_EQ(port.write("abc"), 3u);
    port.printf("%d", 5);
    // Nothing refused under the lock was kept for later: the 5 comes from the second printf, and
    // abc appears once.
    EXPECT_EQ(port.sent, "keyabc5");
}

TEST(UARTDriver, ADifferentKeyCannotTakeAHeldSide)
{
    RecordingPort port;
    ASSERT_TRUE(port.lock_port(K, 0));
    EXPECT_FALSE(port.lock_port(K2, 0));
    // The read side is free, yet the whole request fails because K2 does not match on the write
    // side.
    EXPECT_FALSE(port.lock_port(K2, K2));
    EXPECT_EQ(port.write_locked(bytes("k"), 1, K), 1u) << "K still holds the write side";
    EXPECT_EQ(port.write_locked(bytes("k"), 1, K2), 0u);
    // This would meet a foreign key if the refused call above had left K2 on the read side, so a
    // refusal must change neither side.
    EXPECT_TRUE(port.lock_port(K, K)) << "the owner passes its key again to keep the lock";
}

TEST(UARTDriver, ReadLockAloneLeavesWritesButHidesInput)
{
    RecordingPort port;
    port.incoming = {'h', 'i'};
    ASSERT_TRUE(port.lock_port(0, K));
    port.begin(115200);
    EXPECT_EQ(port.begins, 1);
    EXPECT_EQ(port.write("ok"), 2u);
    // Two bytes are waiting, but without the key the port looks empty: 0 available, -1 for a
    // single byte and 0 for a buffer read.
    EXPECT_EQ(port.available(), 0u);
    EXPECT_EQ(port.read(), -1);
    uint8_t buffer[4];
    EXPECT_EQ(port.read(buffer, 4), 0);
    EXPECT_FALSE(port.discard_input());
    // Unlike begin, which got through above, end and flush are held back by the read lock alone.
    port.end();
    port.flush();
    EXPECT_EQ(port.ends + port.flushes, 0);
    // Both bytes are still queued, so the refused reads and the refused discard took nothing.
    EXPECT_EQ(port.read_locked(buffer, 4, K), 2);
    EXPECT_EQ(buffer[0], 'h');
    ASSERT_TRUE(port.lock_port(0, 0));
    port.end();
    EXPECT_EQ(port.ends, 1);
}

TEST(UARTDriver, AFailedReadIsNeverAByte)
{
    RecordingPort port;
    port.read_failure = -1;
    uint8_t byte = 0;
    EXPECT_FALSE(port.read(byte));
    EXPECT_EQ(port.read(), -1);
    uint8_t buffer[8];
    EXPECT_EQ(port.read(buffer, 8), -1);

    port.read_failure = 0;
    port.incoming = {0xFF, 'a'};
    // A byte of 255 must come back as 255 and not turn into -1, which marks a read without data.
    EXPECT_EQ(port.read(), 0xFF);
    EXPECT_TRUE(port.read(byte));
    EXPECT_EQ(byte, 'a');
}

TEST(UARTDriver, InterfaceDefaults)
{
    kernel::host::Simulation sim;
    RecordingPort port;
    EXPECT_TRUE(port.set_options(0));
    EXPECT_FALSE(port.set_options(4));
    // The value is stored even though set_options returned false for it.
    EXPECT_EQ(port.get_options(), 4);
    EXPECT_EQ(port.get_flow_control(), NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    EXPECT_FALSE(port.set_unbuffered_writes(true));
    EXPECT_FALSE(port.wait_timeout(1, 10));
    EXPECT_FALSE(port.set_RTS_pin(true));
    EXPECT_FALSE(port.set_CTS_pin(true));
    EXPECT_EQ(port.bw_in_bytes_per_second(), 5760u);
    EXPECT_EQ(port.get_baud_rate(), 0u);
    EXPECT_EQ(port.get_usb_baud(), 0u);
    EXPECT_FALSE(port.is_dma_enabled());
    sim.run_for(1234);
    // The default answer is the current time, with nothing subtracted for the 10 bytes asked
    // about, so it needs the simulated clock.
    EXPECT_EQ(port.receive_time_constraint_us(10), 1234u);
}

TEST(EmptyUARTDriver, AcceptsEverythingAndHasNothing)
{
    Empty::UARTDriver port;
    port.begin(115200);
    EXPECT_EQ(port.write("abc"), 3u);
    port.printf("%s", "dropped");
    EXPECT_EQ(port.read(), -1);
    EXPECT_EQ(port.available(), 0u);
    EXPECT_FALSE(port.discard_input());
    EXPECT_FALSE(port.is_initialized());
    EXPECT_FALSE(port.tx_pending());
    EXPECT_EQ(port.txspace(), 1u);
    ExpandingString info;
    port.uart_info(info);
    EXPECT_STREQ(info.get_string(), "EMPTY\n");
    port.end();
}

}  // namespace
