/*
 * Drives the serial driver against a simulated USART and checks the bytes, their timing in
 * microseconds, the pin modes and the driver's threads. A test attaches an endpoint to a USART
 * number, builds a port from a serial number and spawns a thread that begins and uses the port.
 * sim.run_for then advances the simulated clock, and results come back through captured locals
 * that are checked afterwards. Serial 1, 2 and 3 sit on USART6, USART3 and USART1, so the endpoint
 * number and the port number differ.
 */
#include "board/chibios/uart_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/expanding_string.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/board/chibios/serial_test_support.h"

namespace {

using ChibiOS::UARTDriver;

constexpr mcu::Line PA9 = mcu::line(mcu::PORT_A, 9);
constexpr mcu::Line PA10 = mcu::line(mcu::PORT_A, 10);

// Seven is odd, so i * 7 + 3 modulo 256 visits all 256 byte values before it repeats: 3, 10, 17
// and so on. A lost, doubled or swapped byte therefore shows up as a mismatch.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t(i * 7 + 3);
    }
    return v;
}

mcu::uart::Config eight_n1(uint32_t baud)
{
    return mcu::uart::Config{baud, 0, 0, 0};
}

class UartDriver : public SerialBoard {};

// The two DMA flags are expected results at this baud, not settings: the test compares them with
// what the port reports.
struct LoopCase {
    uint8_t serial;
    uint8_t usart;
    uint32_t baud;
    bool tx_dma;
    bool rx_dma;
};

class UartLoopback : public SerialBoard, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(UartLoopback, ByteExactAtTheLineTimeOfTheBaud)
{
    const LoopCase c = GetParam();
    sim::LoopbackEndpoint wire;
    mcu::host::uart_attach(c.usart, &wire);
    UARTDriver port(c.serial);
    const std::vector<uint8_t> sent = pattern(300);
    std::vector<uint8_t> got;
    threads.spawn("user", 50, [&] {
        port.begin(c.baud);
        EXPECT_EQ(port.write(sent.data(), sent.size()), sent.size());
        while (got.size() < sent.size()) {
            uint8_t buf[64];
            const int32_t n = port.read(buf, sizeof(buf));
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            }
            kernel::sleep(500);
        }
    });
    sim.run_for(2000000);
    EXPECT_EQ(got, sent);
    ASSERT_EQ(wire.looped_times().size(), sent.size());
    // Back to back on the line: 299 frames between the first and the last byte.
    const double frame_us = double(mcu::host::uart_frame_ns(eight_n1(c.baud))) / 1000.0;
    // The expected span is about 311.46 ms at 9600 baud and 3.24 ms at 921600. The tolerance of 2
    // us covers the whole transfer, so a single idle bit at 9600 baud, 104 us, would already fail.
    const double span = double(wire.looped_times().back() - wire.looped_times().front());
    EXPECT_NEAR(span, 299 * frame_us, 2.0);
    ExpandingString info;
    port.uart_info(info);
    EXPECT_EQ(info.get_string()[8], c.tx_dma ? '*' : ' ') << info.get_string();
    // DMA in one direction alone does not count: USART6 transmits by DMA here and still reports
    // false.
    EXPECT_EQ(port.is_dma_enabled(), c.tx_dma && c.rx_dma);
}

// USART3 shares its transmit stream with SPI2: no transmit DMA at low rates.
INSTANTIATE_TEST_SUITE_P(EachUsart, UartLoopback,
                         ::testing::Values(LoopCase{1, 6, 9600, true, false}, LoopCase{1, 6, 921600, true, false},
                                           LoopCase{2, 3, 9600, false, true}, LoopCase{2, 3, 921600, true, true},
                                           LoopCase{3, 1, 9600, true, true}, LoopCase{3, 1, 921600, true, true}));

// Received bytes become visible on two events. The first burst of ten bytes is too short to fill a
// buffer, while the second of 80 passes the 64-byte mark with the line still busy.
TEST_F(UartDriver, ReceiveDmaCompletesOnIdleLineAndOnFullBuffer)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    UARTDriver port(3);
    const uint64_t frame = mcu::host::uart_frame_ns(eight_n1(115200));
    uint64_t ten_at = 0, sixty_four_at = 0;
    threads.spawn("user", 50, [&] {
        port.begin(115200);
        peer.feed_at(10000, std::string(10, 'a'));
        EXPECT_TRUE(port.wait_timeout(10, 100));
        ten_at = kernel::now_us();
        uint8_t buf[100];
        EXPECT_EQ(port.read(buf, sizeof(buf)), 10);
        peer.feed_at(20000, std::string(80, 'b'));
        // Polling every 10 us keeps the measuring error below one frame of 86.8 us. Waiting for
        // the idle line would show the bytes near 27031 us instead of 25556 us.
        while (port.available() < 64) {
            kernel::sleep(10);
        }
        sixty_four_at = kernel::now_us();
        kernel::sleep(kernel::kForever);
    });
    sim.run_for(40000);
    // Ten bytes then one frame of silence: the idle line ends the transfer early.
    EXPECT_NEAR(double(ten_at), 10000 + 11 * frame / 1000.0, 3.0);
    // The 64th byte fills a DMA buffer: its bytes are there before the line goes idle.
    EXPECT_NEAR(double(sixty_four_at), 20000 + 64 * frame / 1000.0, frame / 1000.0);
}

TEST_F(UartDriver, PortWithoutReceiveDmaIsFedByteByByte)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(6, &peer);
    UARTDriver port(1);
    std::string got;
    std::vector<uint64_t> times;
    threads.spawn("user", 50, [&] {
        port.begin(57600);
        for (int i = 0; i < 5; i++) {
            peer.feed_at(5000 + 3000 * uint64_t(i), std::string(1, char('0' + i)));
        }
        while (got.size() < 5) {
            uint8_t b;
            if (port.read(b)) {
                got.push_back(char(b));
                times.push_back(kernel::now_us());
            }
            kernel::sleep(100);
        }
        kernel::sleep(kernel::kForever);
    });
    sim.run_for(30000);
    EXPECT_EQ(got, "01234");
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        // Each byte comes with the next receive tick after its frame.
        EXPECT_GE(times[i], 5000 + 3000 * i + 173);
        // 173 is the frame time at 57600 baud, 173.6 us, cut to whole microseconds. The extra 1200
        // us leaves room for the receive tick and the 100 us polling step: byte 2 must be seen
        // between 11173 and 12373 us.
        EXPECT_LE(times[i], 5000 + 3000 * i + 173 + 1200);
    }
}

TEST_F(UartDriver, OnlyTheThreadThatLastBeganThePortReadsIt)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    UARTDriver port(3);
    peer.feed_at(5000, "xyz");
    threads.spawn("owner", 50, [&] { port.begin(115200); });
    threads.spawn("other", 50, [&] {
        // By 20000 us the three bytes fed at 5000 us have arrived, so the 0 and the -1 below mean
        // refusal, not missing data.
        kernel::sleep(20000);
        uint8_t buf[8];
        EXPECT_EQ(port.available(), 0u);
        EXPECT_EQ(port.read(buf, sizeof(buf)), -1);
        port.begin(0);  // takes over as reader, nothing else changes
        EXPECT_EQ(port.available(), 3u);
        EXPECT_EQ(port.read(buf, sizeof(buf)), 3);
    });
    sim.run_for(30000);
}

TEST_F(UartDriver, ThreadsAreNamedAndSizedWithTheirPriorities)
{
    UARTDriver usb(0), u6(1), u3(2), u1(3);
    threads.spawn("user", 100, [&] {
        for (UARTDriver *p : {&usb, &u6, &u3, &u1}) {
            p->begin(115200);
        }
        // The user thread runs at 100. After this call the UART1 thread is expected just above it
        // at 101, while the other driver threads stay at 60.
        u1.set_unbuffered_writes(true);
        kernel::sleep(kernel::kForever);
    });
    sim.run_for(10000);
    struct Expect {
        const char *name;
        size_t working_area;
        kernel::Priority priority;
    };
    const Expect expected[] = {{"UART_RX", 1264, 60}, {"OTG1", 816, 60},  {"UART6", 816, 60},
                               {"UART3", 816, 60},    {"UART1", 816, 101}};
    for (const Expect &e : expected) {
        kernel::Thread *found = nullptr;
        // The system lock keeps the thread registry from changing while the list is walked.
        kernel::sys_lock();
        for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
            if (std::string(kernel::thread_name(t)) == e.name) {
                found = t;
            }
        }
        kernel::sys_unlock();
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(kernel::thread_stack(found).size, e.working_area * 256) << e.name;
        EXPECT_EQ(kernel::base_priority(found), e.priority) << e.name;
    }
}

TEST_F(UartDriver, RingSizesFollowTheBaud)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    UARTDriver port(3);
    uint32_t space_115200 = 0, space_921600 = 0, rx_921600 = 0;
    threads.spawn("user", 50, [&] {
        port.begin(115200);
        space_115200 = port.txspace();
        port.begin(921600);
        space_921600 = port.txspace();
        // Nothing reads the ring, so it fills up. At 921600 baud the 3000 bytes take about 32.6
        // ms, which fits in the 60 ms sleep, and they exceed the 2303 bytes the ring can hold.
        peer.feed_at(kernel::now_us(), std::string(3000, 'z'));
        kernel::sleep(60000);
        rx_921600 = port.available();
    });
    sim.run_for(100000);
    EXPECT_EQ(space_115200, 511u);  // 512-byte rings hold one byte less
    EXPECT_EQ(space_921600, 511u);
    EXPECT_EQ(rx_921600, 2303u) << "921600 / 400 = 2304-byte receive ring";
}

// One port goes through all the steps, so their order matters: options show at once on the pins
// and parity at once in the registers, while a later begin sets the registers up anew.
TEST_F(UartDriver, OptionsParityAndStopBits)
{
    UARTDriver port(3);
    threads.spawn("user", 50, [&] {
        port.begin(57600);
        EXPECT_FALSE(port.set_options(UARTDriver::OPTION_SWAP));
        EXPECT_FALSE(port.set_options(UARTDriver::OPTION_RXINV)) << "no inverter pin";
        // Lines idle pulled up unless an option asks otherwise.
        // USART1's lines stay in their alternate function with the pull asked for.
        struct PullCase {
            uint16_t options;
            uint32_t rx;
            uint32_t tx;
        };
        const PullCase pulls[] = {
            {0, mcu::MODE_PULL_UP, mcu::MODE_PULL_UP},
            {UARTDriver::OPTION_PULLDOWN_RX, mcu::MODE_PULL_DOWN, mcu::MODE_PULL_UP},
            {UARTDriver::OPTION_PULLDOWN_TX, mcu::MODE_PULL_UP, mcu::MODE_PULL_DOWN},
            {UARTDriver::OPTION_PULLUP_RX | UARTDriver::OPTION_PULLUP_TX, mcu::MODE_PULL_UP, mcu::MODE_PULL_UP},
        };
        const uint32_t usart1 = mcu::mode_alternate(7) | mcu::MODE_SPEED_HIGH;
        for (const PullCase &p : pulls) {
            EXPECT_TRUE(port.set_options(p.options));
            EXPECT_EQ(mcu::line_read_mode(PA10), usart1 | p.rx) << p.options;
            EXPECT_EQ(mcu::line_read_mode(PA9), usart1 | p.tx) << p.options;
        }
        port.disable_rxtx();
        EXPECT_EQ(mcu::line_read_mode(PA10), mcu::MODE_INPUT);
        EXPECT_EQ(mcu::line_read_mode(PA9), mcu::MODE_INPUT);
        EXPECT_TRUE(port.set_options(0));
        EXPECT_EQ(mcu::line_read_mode(PA10), usart1 | mcu::MODE_PULL_UP) << "back in the alternate function";

        port.configure_parity(2);
        EXPECT_TRUE(mcu::uart::running_config(1).cr1 & mcu::uart::CR1_PCE);
        port.set_stop_bits(2);
        port.begin(38400);
        const mcu::uart::Config c = mcu::uart::running_config(1);
        EXPECT_FALSE(c.cr1 & mcu::uart::CR1_PCE) << "a begin drops the parity";
        EXPECT_EQ(c.cr2 & mcu::uart::CR2_STOP_MASK, mcu::uart::CR2_STOP2) << "but keeps the stop bits";

        EXPECT_TRUE(port.set_options(UARTDriver::OPTION_NODMA_RX));
        port.begin(19200);
        EXPECT_FALSE(mcu::uart::running_config(1).cr3 & mcu::uart::CR3_DMAR);
    });
    sim.run_for(20000);
}

// The feeds are 10 ms apart, so "ok", "X" and "!" arrive as separate chunks and the injected error
// hits only the second. The bytes before and after it must survive.
TEST_F(UartDriver, ParityErrorDropsTheChunk)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(6, &peer);
    UARTDriver port(1);
    std::string got;
    threads.spawn("user", 50, [&] {
        port.begin(57600);
        // Parity has to be configured after begin, because begin clears it.
        port.configure_parity(1);
        peer.feed_at(5000, "ok");
        kernel::sleep(10000);
        mcu::host::uart_inject_parity_error(6);
        peer.feed_at(kernel::now_us(), "X");
        kernel::sleep(10000);
        peer.feed_at(kernel::now_us(), "!");
        kernel::sleep(10000);
        uint8_t buf[16];
        const int32_t n = port.read(buf, sizeof(buf));
        // read can return -1, which would become a huge length as a size_t, so a result that is
        // not positive gives an empty string.
        got.assign(reinterpret_cast<char *>(buf), n > 0 ? size_t(n) : 0);
    });
    sim.run_for(40000);
    EXPECT_EQ(got, "ok!");
}

// In half duplex both directions share one wire, so the receiver hears what the port sends.
// Reading just "pong" shows that the four bytes of "ping" were discarded and the reply was not.
TEST_F(UartDriver, HalfDuplexDropsItsOwnEcho)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    UARTDriver port(3);
    std::string got;
    threads.spawn("user", 50, [&] {
        port.begin(115200);
        EXPECT_TRUE(port.set_options(UARTDriver::OPTION_HDPLEX));
        port.begin(115200);
        port.write("ping");
        kernel::sleep(5000);
        peer.feed_at(kernel::now_us(), "pong");
        kernel::sleep(5000);
        uint8_t buf[16];
        const int32_t n = port.read(buf, sizeof(buf));
        got.assign(reinterpret_cast<char *>(buf), n > 0 ? size_t(n) : 0);
        EXPECT_FALSE(port.is_dma_enabled());

        // Without the option the port is full duplex again, with its DMA streams back.
        EXPECT_TRUE(port.set_options(0));
        port.begin(115200);
        port.write("full");
        kernel::sleep(5000);
        EXPECT_TRUE(port.is_dma_enabled());
        EXPECT_FALSE(mcu::uart::running_config(1).cr3 & mcu::uart::CR3_HDSEL);
    });
    sim.run_for(30000);
    EXPECT_EQ(peer.sent_text(), "pingfull");
    EXPECT_EQ(got, "pong");
}

// A port with flow-control lines (none on this board's rows).
constexpr ChibiOS::SerialDef WITH_FLOW_CONTROL = {ChibiOS::SerialDef::Kind::usart, 1, mcu::dma::kNoStream, 0,
                                                  mcu::dma::kNoStream, 0, true, true, false, false, PA9, PA10};

// The simulated CTS blocks the output from the start, and this test never changes it. AUTO must
// still be in force after 400 ms and have given up by 600 ms; the 16 held bytes go out after that.
TEST_F(UartDriver, AutomaticFlowControlFallsBackWhenThePeerIgnoresIt)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    // The second argument supplies the port's definition directly: USART1 with flow-control lines
    // and no DMA stream in either direction.
    UARTDriver port(3, WITH_FLOW_CONTROL);
    threads.spawn("user", 50, [&] {
        port.begin(57600);
        port.set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_AUTO);
        port.write("held back by CTS");
        kernel::sleep(kernel::kForever);
    });
    sim.run_for(400000);
    EXPECT_EQ(port.get_flow_control(), NV_HAL::UARTDriver::FLOW_CONTROL_AUTO);
    EXPECT_EQ(peer.sent_text(), "");
    sim.run_for(200000);
    EXPECT_EQ(console, "disabling flow control on serial 1\n");
    EXPECT_EQ(port.get_flow_control(), NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    sim.run_for(10000);
    EXPECT_EQ(peer.sent_text(), "held back by CTS");
}

TEST_F(UartDriver, AutomaticFlowControlStaysWhenThePeerHonoursIt)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    // A low CTS tells the port that the peer is ready to receive. It is set before the port
    // begins, so the first bytes can leave and AUTO settles on ENABLE.
    mcu::host::uart_set_cts(1, false);
    UARTDriver port(3, WITH_FLOW_CONTROL);
    threads.spawn("user", 50, [&] {
        port.begin(57600);
        port.set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_AUTO);
        port.write("0123456789abcdef");
        kernel::sleep(kernel::kForever);
    });
    sim.run_for(100000);
    EXPECT_EQ(port.get_flow_control(), NV_HAL::UARTDriver::FLOW_CONTROL_ENABLE);
    EXPECT_EQ(console, "");
    EXPECT_FALSE(mcu::host::uart_pin(1, mcu::uart::Pin::rts).level) << "RTS asserted (low)";
}

TEST_F(UartDriver, InformationLine)
{
    sim::LoopbackEndpoint wire;
    mcu::host::uart_attach(1, &wire);
    UARTDriver port(3);
    std::string first, second;
    threads.spawn("user", 50, [&] {
        port.begin(115200);
        kernel::sleep(1000);
        ExpandingString reset;
        // uart_info reports what happened since the previous call, so this first call opens the
        // measuring window.
        port.uart_info(reset);
        port.write("0123456789");
        // Ten bytes of ten bits are 100 bits, and over the 9000 us window that makes 100 / 0.009 =
        // 11111 bits per second, the TXBD and RXBD figures below. The bytes themselves need only
        // about 868 us.
        kernel::sleep(9000);
        uint8_t buf[16];
        port.read(buf, sizeof(buf));
        ExpandingString a, b;
        port.uart_info(a);
        port.uart_info(b);
        first = a.get_string();
        second = b.get_string();
    });
    sim.run_for(20000);
    EXPECT_EQ(first, "UART1 TX*=      10 RX*=      10 TXBD= 11111 RXBD= 11111\n");
    EXPECT_EQ(second, "UART1 TX*=       0 RX*=       0 TXBD=     0 RXBD=     0\n");
}

}  // namespace
