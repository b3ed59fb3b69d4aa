// A receiver endpoint on a USART: the unit samples the wire at its own setting, so a
// receiver of another speed, word or polarity is heard as errors and wrong bytes.
#include "sim/endpoints/receiver_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/uart.h"

namespace {

using sim::LineFormat;
using Parity = LineFormat::Parity;

constexpr uint8_t UNIT = 6;

// With parity the word is set to 9 bits, because the parity bit takes the last place and eight
// data bits must remain. A stop bit count other than 2 gives one stop bit.
mcu::uart::Config usart(uint32_t baud, Parity parity, uint8_t stop_bits)
{
    mcu::uart::Config c{baud, 0, 0, 0};
    if (parity != Parity::none) {
        c.cr1 |= mcu::uart::CR1_M | mcu::uart::CR1_PCE | (parity == Parity::odd ? mcu::uart::CR1_PS : 0);
    }
    c.cr2 = stop_bits == 2 ? mcu::uart::CR2_STOP2 : mcu::uart::CR2_STOP1;
    return c;
}

// The receiver's side of the same setting: equal arguments here and in usart() describe a matching
// pair. Only this side can be inverted.
LineFormat format(uint32_t baud, Parity parity, uint8_t stop_bits, bool inverted = false)
{
    LineFormat f;
    f.baud = baud;
    f.parity = parity;
    f.stop_bits = stop_bits;
    f.inverted = inverted;
    return f;
}

// What the unit made of the bytes sent: those it delivered, and how many errors it counted on the
// way.
struct Heard {
    std::vector<uint8_t> bytes;
    uint32_t framing_errors;
    uint32_t parity_errors;
};

// The unit started at `setting` hears `sent` from a receiver of `sender`.
Heard hear(const LineFormat &sender, const mcu::uart::Config &setting, const std::vector<uint8_t> &sent)
{
    // Each call has its own simulation and a reset UART model, so the error counts of one case do
    // not run into the next.
    kernel::host::Simulation sim;
    mcu::host::uart_reset();
    sim::ReceiverEndpoint receiver(sender);
    mcu::host::uart_attach(UNIT, &receiver);
    mcu::uart::start(UNIT, setting, nullptr, nullptr);
    // Sending begins at 100 us, after the unit has been started. The slowest case, 14 bytes of 12
    // bits at 100000 baud, takes 1680 us, well inside the 20000 us run.
    receiver.send(sent, 100);
    sim.run_for(20000);
    Heard h{{}, mcu::host::uart_framing_errors(UNIT), mcu::host::uart_parity_errors(UNIT)};
    // Larger than the payload, so that extra bytes heard at a wrong speed show up in the result
    // too.
    uint8_t buf[256];
    const size_t n = mcu::uart::read(UNIT, buf, sizeof(buf));
    h.bytes.assign(buf, buf + n);
    // The receiver is local to this function, so the model must let go of it before it is
    // destroyed.
    mcu::host::uart_attach(UNIT, nullptr);
    return h;
}

// Mixes long runs of equal bits, alternating bits, and bytes with odd and even counts of ones
// (0x20 has one, 0x0F four), so both values of the parity bit are sent.
const std::vector<uint8_t> payload = {0x0F, 0x00, 0xFF, 0x55, 0xAA, 0x20, 0x40, 0xA8, 0x01, 0x3C, 0xC3, 0x80, 0x01, 0x7E};

TEST(ReceiverEndpoint, AUnitSetLikeTheReceiverHearsEveryByteClean)
{
    struct Case {
        const char *name;
        LineFormat sender;
        mcu::uart::Config setting;
    };
    // A speed 0.8% off shifts the sampling by only about 8% of a bit over a 10-bit frame, so each
    // sample still falls in the right bit. A second stop bit looks like idle line to a unit that
    // expects one.
    const Case cases[] = {
        {"115200 8N1", format(115200, Parity::none, 1), usart(115200, Parity::none, 1)},
        {"100000 8E2", format(100000, Parity::even, 2), usart(100000, Parity::even, 2)},
        {"200000 8O1", format(200000, Parity::odd, 1), usart(200000, Parity::odd, 1)},
        {"416666 heard at 420000 (0.8% off)", format(416666, Parity::none, 1), usart(420000, Parity::none, 1)},
        {"2 stop bits heard with 1", format(115200, Parity::none, 2), usart(115200, Parity::none, 1)},
    };
    for (const Case &c : cases) {
        const Heard h = hear(c.sender, c.setting, payload);
        EXPECT_EQ(h.bytes, payload) << c.name;
        EXPECT_EQ(h.framing_errors, 0u) << c.name;
        EXPECT_EQ(h.parity_errors, 0u) << c.name;
    }
}

TEST(ReceiverEndpoint, AnotherSpeedWordOrPolarityIsNeverHeardClean)
{
    struct Case {
        const char *name;
        LineFormat sender;
        mcu::uart::Config setting;
        bool errors;  // flagged as framing or parity errors (a fast line heard slowly may not be)
    };
    // In the last case a whole 10-bit frame at 420000 baud lasts 23.8 us, less than three of the
    // unit's 8.7 us bits, so several frames blur into one byte that may still look well formed.
    const Case cases[] = {
        {"100000 8E2 heard at 115200 8N1", format(100000, Parity::even, 2), usart(115200, Parity::none, 1), true},
        {"115200 8N1 heard at 100000 8E2", format(115200, Parity::none, 1), usart(100000, Parity::even, 2), true},
        {"inverted 100000 8E2 (SBUS without an inverter)", format(100000, Parity::even, 2, true),
         usart(100000, Parity::even, 2), true},
        {"inverted 115200 8N1", format(115200, Parity::none, 1, true), usart(115200, Parity::none, 1), true},
        {"115200 heard at 2000000", format(115200, Parity::none, 1), usart(2000000, Parity::none, 1), true},
        {"420000 heard at 115200", format(420000, Parity::none, 1), usart(115200, Parity::none, 1), false},
    };
    for (const Case &c : cases) {
        const Heard h = hear(c.sender, c.setting, payload);
        EXPECT_NE(h.bytes, payload) << c.name;
        // A false `errors` only leaves the counters unchecked; it does not claim they are zero.
        // The bytes must differ in every case.
        if (c.errors) {
            EXPECT_GT(h.framing_errors + h.parity_errors, 0u) << c.name;
        }
    }
    // The wrong parity alone: the data bits are right, every byte is flagged.
    const Heard odd = hear(format(100000, Parity::odd, 2), usart(100000, Parity::even, 2), payload);
    EXPECT_EQ(odd.parity_errors, payload.size());
    EXPECT_EQ(odd.framing_errors, 0u);
}

TEST(ReceiverEndpoint, StatesByteTimesAndRecordsEverySettingApplied)
{
    kernel::host::Simulation sim;
    mcu::host::uart_reset();
    sim::ReceiverEndpoint receiver(format(100000, Parity::even, 2));
    mcu::host::uart_attach(UNIT, &receiver);
    mcu::uart::start(UNIT, usart(115200, Parity::none, 1), nullptr, nullptr);
    sim.run_for(1000);
    // Two changes in one instant count as the last; another instant is another setting.
    mcu::uart::start(UNIT, usart(100000, Parity::none, 1), nullptr, nullptr);
    // Replaces the setting made just above at the same time, 1000 us, so only 8E2 is expected in
    // the history for that instant.
    mcu::uart::start(UNIT, usart(100000, Parity::even, 2), nullptr, nullptr);
    sim.run_for(1000);
    const mcu::uart::Config running = mcu::uart::running_config(UNIT);
    // Writes back the control values already running. The expected third entry at 2000 us shows
    // that a setting is recorded even when it changes nothing.
    mcu::uart::write_control(UNIT, running.cr1, running.cr2, running.cr3);
    // The 5000 is a point in simulated time, not a delay: the clock stands at 2000 here and the
    // first byte starts at 5000 us. The start times can be read at once, before the simulation has
    // reached them.
    receiver.send({1, 2, 3}, 5000, 30);

    ASSERT_EQ(receiver.settings().size(), 3u);
    EXPECT_EQ(receiver.settings()[0].time_us, 0u);
    EXPECT_EQ(receiver.settings()[0].format, format(115200, Parity::none, 1));
    EXPECT_EQ(receiver.settings()[1].time_us, 1000u);
    EXPECT_EQ(receiver.settings()[1].format, format(100000, Parity::even, 2));
    EXPECT_EQ(receiver.settings()[2].time_us, 2000u);
    // 12 bits of 10 us each, 30 us apart.
    EXPECT_EQ(receiver.byte_times_ns(), (std::vector<uint64_t>{5000000, 5150000, 5300000}));
    sim.run_for(10000);
    uint8_t buf[8];
    EXPECT_EQ(mcu::uart::read(UNIT, buf, sizeof(buf)), 3u);
    mcu::host::uart_attach(UNIT, nullptr);
}

// A receiver on a board that runs for days keeps the latest of what it sent, heard and
// was set to, in bounded memory.
TEST(ReceiverEndpoint, KeepsTheLatestOfItsHistoriesInBoundedMemory)
{
    kernel::host::Simulation sim;
    mcu::host::uart_reset();
    sim::ReceiverEndpoint receiver(format(2000000, Parity::none, 1));
    constexpr size_t kept = sim::ReceiverEndpoint::kHistory;
    // Each history is filled in quarters of its kept size, so trimming has to work across many
    // calls and not just within one large one.
    constexpr size_t chunk = kept / 4;
    constexpr uint64_t byte_ns = 5000;  // 10 bits at 2 Mbaud
    uint64_t last_start_ns = 0;
    for (size_t n = 0; n < 3 * kept; n += chunk) {
        const uint64_t now_ns = sim.now() * 1000;
        receiver.send(std::vector<uint8_t>(chunk, 0x55));
        // A send without a time starts now, so the chunk's last byte begins chunk - 1 byte times
        // later.
        last_start_ns = now_ns + (chunk - 1) * byte_ns;
        // Runs for the chunk's whole length plus 20 ms, so that the line is free and the next
        // chunk starts at its own `now_ns`.
        sim.run_for(chunk * byte_ns / 1000 + 20000);
    }
    const std::vector<uint64_t> &times = receiver.byte_times_ns();
    ASSERT_GE(times.size(), kept);
    // The history may grow past `kept` before old entries are dropped, but must stay below twice
    // that. The exact size is left open, here and for the two histories below.
    ASSERT_LT(times.size(), 2 * kept);
    EXPECT_EQ(times.back(), last_start_ns);
    EXPECT_EQ(times[times.size() - 2], last_start_ns - byte_ns);

    std::vector<uint8_t> heard(3 * kept);
    for (size_t i = 0; i < heard.size(); i++) {
        // 251 is prime, so the pattern does not fall in step with chunk sizes that are not
        // multiples of it, and a lost or repeated chunk would show.
        heard[i] = uint8_t(i % 251);
    }
    for (size_t at = 0; at < heard.size(); at += chunk) {
        receiver.write(&heard[at], chunk);
    }
    const std::vector<uint8_t> &received = receiver.received();
    ASSERT_GE(received.size(), kept);
    ASSERT_LT(received.size(), 2 * kept);
    // Compares with the tail of what was written, as long as whatever was kept: the newest bytes,
    // in order and without gaps.
    EXPECT_TRUE(std::equal(received.begin(), received.end(), heard.end() - ptrdiff_t(received.size())));

    mcu::host::uart_attach(UNIT, &receiver);
    // The speed alternates and 1 us passes each time, so no two settings share an instant and
    // merge. The last `n` is odd, which gives 100000 baud, set 1 us before the loop ends.
    for (size_t n = 0; n < 2 * kept; n++) {
        mcu::uart::start(UNIT, usart(n % 2 == 0 ? 115200 : 100000, Parity::none, 1), nullptr, nullptr);
        sim.run_for(1);
    }
    const std::vector<sim::ReceiverEndpoint::Setting> &settings = receiver.settings();
    ASSERT_GE(settings.size(), kept);
    ASSERT_LT(settings.size(), 2 * kept);
    EXPECT_EQ(settings.back().time_us, sim.now() - 1);
    EXPECT_EQ(settings.back().format.baud, 100000u);
    mcu::host::uart_attach(UNIT, nullptr);
}

}  // namespace
