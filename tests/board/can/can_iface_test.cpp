/*
 * Exercises the CAN driver against a host model of the bxCAN controller, a simulated bus and a
 * scripted node. A fixture test runs driver calls on a simulated thread for a set span of
 * simulated time, then checks what the node heard, what the driver counted and what the registers
 * hold. The log writer, the attached bus and the stall switch are set through free functions and
 * outlive a test, so whoever sets them has to put them back.
 */
#include "board/chibios/can_iface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/chibios/semaphores.h"
#include "board/hal/hal.h"
#include "board/common/memory.h"
#include "core/common/expanding_string.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/bxcan.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"
#include "sim/can/scripted_node.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;
using NV_HAL::CANFrame;
using Iface = ChibiOS::CANIface;

// Global because the log writer is a plain function with no context argument; tests that read it
// clear it first.
std::vector<std::string> can_log;

void record_log(uint8_t level, const char *tag, const char *fmt, va_list args)
{
    // vsnprintf cuts a longer message to 159 characters, so expected lines have to stay below
    // that.
    char text[160];
    vsnprintf(text, sizeof(text), fmt, args);
    // Builds lines such as "4 CANIface: Bitrate 1000000 mode 1", the form the expectations compare
    // with.
    can_log.push_back(std::to_string(level) + " " + tag + ": " + text);
}

sim::can::Frame bus_frame(uint32_t id, bool extended, std::vector<uint8_t> data = {})
{
    sim::can::Frame f;
    f.id = id;
    f.extended = extended;
    // The byte count doubles as the length code, which holds for up to 8 bytes; beyond that the
    // two differ.
    f.dlc = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        f.data[i] = data[i];
    }
    return f;
}

// An extended identifier is passed with FlagEFF already set in id, unlike bus_frame, which takes
// the flag apart.
CANFrame hal_frame(uint32_t id, std::vector<uint8_t> data = {})
{
    return CANFrame(id, data.data(), uint8_t(data.size()));
}

// CAN1 on a 1 Mbit/s bus with one scripted node; the test's script runs on a firmware
// thread at the CAN threads' priority.
class CanBoard : public ::testing::Test {
protected:
    CanBoard() : bus(sim.clock(), 1000000), node(bus)
    {
        malloc_init();
        mcu::host::bxcan_power_on();
        mcu::host::bxcan_attach(&bus);
        can_log.clear();
        NV_HAL::set_can_log_writer(record_log);
        iface = new Iface(0);
    }
    ~CanBoard() override
    {
        // The controller model is detached here because the bus is a member and is destroyed right
        // after this body; the model would otherwise keep a pointer to it.
        mcu::host::bxcan_attach(nullptr);
        NV_HAL::set_can_log_writer(nullptr);
        delete iface;
    }

    // Returns once `us` of simulated time has passed, whether or not the body has finished. Bodies
    // refer to locals of the test, so the span must be long enough for them to end. A test may
    // call this more than once, and time goes on from where it was.
    void run(std::function<void()> body, uint64_t us)
    {
        threads.spawn("can", 178, std::move(body), 4096);
        sim.run_for(us);
    }

    std::string stats_text()
    {
        ExpandingString text;
        iface->get_stats(text);
        return text.get_string();
    }

    // The order of these members matters: bus takes its clock from sim and node joins bus, so each
    // must be built before the next and destroyed after it.
    kernel::host::Simulation sim;
    sim::can::Bus bus;
    sim::can::ScriptedNode node;
    kernel::testing::Threads threads;
    Iface *iface = nullptr;
};

TEST(CanTimings, TableOfBitRates)
{
    can_log.clear();
    NV_HAL::set_can_log_writer(record_log);
    // The fields hold register values, one less than the counts they stand for. Row one is 6 x (1
    // + 5 + 1) = 42 clocks a bit and the 125000 row 21 x (1 + 13 + 2) = 336, both of which come to
    // a 42 MHz clock.
    const struct {
        uint32_t bitrate;
        bool ok;
        uint16_t prescaler;
        uint8_t bs1;
        uint8_t bs2;
    } table[] = {
        {1000000, true, 5, 4, 0},   // 7 quanta, 85.7 %
        {500000, true, 5, 10, 1},   // 14 quanta: 84 is not divisible by 17, 16 or 15
        {250000, true, 11, 10, 1},
        {125000, true, 20, 12, 1},  // 16 quanta, 87.5 %
        {0, false, 0, 0, 0},
        {10000000, false, 0, 0, 0}, // 4 quanta leave no exact rate
        {33000, false, 0, 0, 0},    // the clock does not divide into it
    };
    for (const auto &row : table) {
        Iface::Timings t{};
        EXPECT_EQ(Iface::computeTimings(row.bitrate, t), row.ok) << row.bitrate;
        if (row.ok) {
            EXPECT_EQ(t.prescaler, row.prescaler) << row.bitrate;
            EXPECT_EQ(t.sjw, 0) << row.bitrate;
            EXPECT_EQ(t.bs1, row.bs1) << row.bitrate;
            EXPECT_EQ(t.bs2, row.bs2) << row.bitrate;
        }
    }
    // Four lines for seven rows: a rate that cannot be reached logs no timings. The sample point
    // is the share of the bit before the second segment, 6/7 = 85.7 % or 14/16 = 87.5 %.
    EXPECT_THAT(can_log, ElementsAre("4 CANIface: Timings: quanta/bit: 7, sample point location: 85.7%",
                                     "4 CANIface: Timings: quanta/bit: 14, sample point location: 85.7%",
                                     "4 CANIface: Timings: quanta/bit: 14, sample point location: 85.7%",
                                     "4 CANIface: Timings: quanta/bit: 16, sample point location: 87.5%"));
    NV_HAL::set_can_log_writer(nullptr);
}

TEST_F(CanBoard, InitProgramsTheControllerAndLogs)
{
    bool ok = false;
    run([&] { ok = iface->init(1000000, 0, Iface::NormalMode); }, 10000);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(iface->is_initialized());
    EXPECT_THAT(can_log, ElementsAre("4 CANIface: Bitrate 1000000 mode 1",
                                     "4 CANIface: Timings: quanta/bit: 7, sample point location: 85.7%",
                                     "4 CANIface: Timings: presc=5 sjw=0 bs1=4 bs2=0"));
    // The timings logged above, packed: bs1 = 4 from bit 16 up and the prescaler 5 in the low
    // bits. The zero bits elsewhere also show that silent and loopback mode are off.
    EXPECT_EQ(mcu::bxcan::read(mcu::bxcan::BTR), 0x00040005u);
    // INAK clear means the controller has left initialisation mode and can take part in bus
    // traffic.
    EXPECT_EQ(mcu::bxcan::read(mcu::bxcan::MSR) & mcu::bxcan::MSR_INAK, 0u);
    EXPECT_EQ(iface->getNumFilters(), 14);
    EXPECT_EQ(NV_HAL::get_HAL().can[0], iface);
}

TEST_F(CanBoard, InitFailures)
{
    bool bad_rate = true;
    bool stalled = true;
    uint64_t stalled_at = 0;
    run(
        [&] {
            // This attempt fails on the bit rate, before the stall is switched on, so the two
            // failures have separate causes.
            bad_rate = iface->init(10000000, Iface::NormalMode);
            mcu::host::bxcan_stall_mode_requests(true);
            stalled = iface->init(1000000, Iface::NormalMode);
            stalled_at = kernel::now_us();
        },
        2000000);
    // The switch belongs to the model and not to the fixture, so it is turned off before any check
    // can end the test.
    mcu::host::bxcan_stall_mode_requests(false);
    EXPECT_FALSE(bad_rate);
    EXPECT_FALSE(stalled);
    EXPECT_FALSE(iface->is_initialized());
    // The driver waits for the controller's answer before giving up: at least one second of
    // simulated time has passed, which is why the run above is given two.
    EXPECT_GE(stalled_at, 1000000u);
    EXPECT_EQ(can_log.back(), "1 CANIface: MSR INAK not set");
}

TEST_F(CanBoard, FramesGoOutAndComeInWithTimeStampsAndFlags)
{
    const CANFrame standard = hal_frame(0x123, {1, 2, 3});
    const CANFrame extended = hal_frame(CANFrame::FlagEFF | 0x1ABCDEF, {9, 8, 7, 6, 5, 4, 3, 2});
    struct Got {
        CANFrame frame;
        uint64_t time;
        uint16_t flags;
    };
    std::vector<Got> got;
    uint64_t sent_at = 0;
    ChibiOS::BinarySemaphore events;
    // Sent at 3000 us, well after the driver's own two frames, so the order of arrivals is fixed.
    node.send_at(3000, bus_frame(0x42, false, {0xAA}));
    run(
        [&] {
            // An ASSERT inside the body leaves the body and not the test, so the checks after
            // run() still take place.
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            iface->set_event_handle(&events);
            sent_at = kernel::now_us();
            EXPECT_EQ(iface->send(standard, 0, 0), 1);
            EXPECT_EQ(iface->send(extended, 0, Iface::Loopback), 1);
            // Two frames are expected, not three: the standard frame was sent without Loopback and
            // does not come back. The timeout is far longer than the run, so a frame and not the
            // clock ends a wait.
            while (got.size() < 2) {
                bool read = true;
                bool write = false;
                ASSERT_TRUE(iface->select(read, write, nullptr, 100000));
                Got g{};
                if (read && iface->receive(g.frame, g.time, g.flags) == 1) {
                    got.push_back(g);
                }
            }
        },
        5000);

    // Both frames reached the node back to back, the standard one first (it outranks).
    const auto &heard = node.received_frames();
    ASSERT_EQ(heard.size(), 2u);
    // At 1 Mbit/s a bit lasts 1 us, so a count of frame bits can be added directly to a time in
    // microseconds.
    const uint64_t first_end = sent_at + sim::can::frame_bits(heard[0].frame);
    EXPECT_EQ(heard[0].frame, bus_frame(0x123, false, {1, 2, 3}));
    EXPECT_EQ(heard[0].time_us, first_end);
    EXPECT_EQ(heard[1].frame, bus_frame(0x1ABCDEF, true, {9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(heard[1].time_us, first_end + sim::can::frame_bits(heard[1].frame));

    // The looped-back extended frame, then the node's frame at its end of frame.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, extended);
    EXPECT_EQ(got[0].flags, Iface::Loopback);
    // A looped-back frame is stamped with the end of its transmission, the same instant at which
    // the node heard it.
    EXPECT_EQ(got[0].time, heard[1].time_us);
    EXPECT_EQ(got[1].frame, hal_frame(0x42, {0xAA}));
    EXPECT_EQ(got[1].flags, 0);
    EXPECT_EQ(got[1].time, 3000 + sim::can::frame_bits(bus_frame(0x42, false, {0xAA})));
    EXPECT_EQ(iface->last_tx_time_us(), heard[1].time_us);
    EXPECT_TRUE(iface->had_activity());
}


TEST_F(CanBoard, ReceiveQueueHolds127Frames)
{
    // Queued before the controller is up. With nobody to acknowledge them the frames wait, and
    // they flow once init has put the controller on the bus.
    for (uint32_t i = 0; i < 128; i++) {
        node.send(bus_frame(0x300 + i, false, {uint8_t(i)}));
    }
    run([&] { ASSERT_TRUE(iface->init(1000000, Iface::NormalMode)); }, 30000);
    // All 128 were acknowledged on the bus, so the one that is lost is lost at the driver's queue,
    // which no thread reads during this run.
    EXPECT_EQ(node.sent_frames().size(), 128u);
    const auto *stats = iface->get_statistics();
    EXPECT_EQ(stats->rx_received, 127u);
    EXPECT_EQ(stats->rx_overflow, 1u);
    EXPECT_FALSE(iface->add_to_rx_queue(Iface::CanRxItem{}));

    // The oldest 127 are kept in order; the 128th was refused.
    uint32_t count = 0;
    run(
        [&] {
            CANFrame frame;
            uint64_t time;
            uint16_t flags;
            while (iface->receive(frame, time, flags) == 1) {
                EXPECT_EQ(frame.id, 0x300 + count);
                count++;
            }
        },
        1000);
    EXPECT_EQ(count, 127u);
    // Still one: the direct call refused by the full queue above did not count as an error.
    EXPECT_EQ(iface->getErrorCount(), 1u);
}

// Frames leave in priority order: while mailboxes hold waiting frames, only a frame that
// outranks all of them is writable. A mailbox that was never used is free.
TEST_F(CanBoard, MailboxesTakeOnlyFramesThatOutrankTheWaitingOnes)
{
    node.set_online(false);  // nobody acknowledges: the frames keep waiting
    // A zero timeout makes select answer at once. write goes in as the question and comes back as
    // the answer for this very frame.
    auto writable = [&](uint32_t id) {
        bool read = false;
        bool write = true;
        const CANFrame frame = hal_frame(id);
        iface->select(read, write, &frame, 0);
        return write;
    };
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            EXPECT_EQ(iface->send(hal_frame(0x200), 0, 0), 1);
            EXPECT_FALSE(writable(0x300));
            // An equal identifier does not outrank the waiting one, so it has to wait as well.
            EXPECT_FALSE(writable(0x200));
            EXPECT_TRUE(writable(0x100));
            EXPECT_EQ(iface->send(hal_frame(0x100), 0, 0), 1);
            EXPECT_TRUE(writable(0x080));
            EXPECT_EQ(iface->send(hal_frame(0x080), 0, 0), 1);
            // Three frames now fill the three mailboxes, so even an identifier that outranks them
            // all finds no room, and send returns 0.
            EXPECT_FALSE(writable(0x001));
            EXPECT_EQ(iface->send(hal_frame(0x001), 0, 0), 0);
        },
        2000);
    // The refused fourth frame counts as a request and as an overflow.
    EXPECT_EQ(iface->get_statistics()->tx_requests, 4u);
    EXPECT_EQ(iface->get_statistics()->tx_overflow, 1u);
    EXPECT_TRUE(node.received_frames().empty());

    node.set_online(true);
    sim.run_for(1000);
    const auto &heard = node.received_frames();
    ASSERT_EQ(heard.size(), 3u);
    // Heard in the reverse of the order in which they were sent, because the lowest identifier
    // wins.
    EXPECT_EQ(heard[0].frame.id, 0x080u);
    EXPECT_EQ(heard[1].frame.id, 0x100u);
    EXPECT_EQ(heard[2].frame.id, 0x200u);
    EXPECT_EQ(iface->get_statistics()->tx_success, 3u);
    // With every mailbox empty again there is nothing to outrank, so the lowest standard priority,
    // 0x7FF, is writable.
    run([&] { EXPECT_TRUE(writable(0x7FF)); }, 100);
}

TEST_F(CanBoard, UnacknowledgedFramesLeaveTheControllerErrorPassive)
{
    node.set_online(false);
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            // Each attempt without an acknowledge adds 8 to the transmit error count, so 16
            // attempts reach 128. At 1 us a bit they fit easily into the 5000 us sleep.
            iface->send(hal_frame(0x10), 0, 0);
            kernel::sleep(5000);
            bool read = true;
            bool write = false;
            iface->select(read, write, nullptr, 0);
        },
        10000);
    // A missing acknowledge stops counting once error passive: never bus-off.
    EXPECT_EQ(mcu::host::bxcan_transmit_errors(), 128u);
    EXPECT_FALSE(mcu::host::bxcan_bus_off());
    const uint32_t esr = iface->get_statistics()->esr;
    EXPECT_EQ((esr >> mcu::bxcan::ESR_TEC_SHIFT) & 0xFF, 128u);
    EXPECT_EQ((esr & mcu::bxcan::ESR_LEC_MASK) >> mcu::bxcan::ESR_LEC_SHIFT, mcu::bxcan::LEC_ACK);
    EXPECT_NE(esr & mcu::bxcan::ESR_EPVF, 0u);
}

TEST_F(CanBoard, BusOffAndAutomaticRecovery)
{
    bus.disturb(32);  // 32 failed attempts of 8 counts: 256, bus-off
    uint32_t esr_in_bus_off = 0;
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            iface->send(hal_frame(0x55, {1}), 0, 0);
            // Polled every 10 us so that bus-off is seen while it lasts: recovery needs 128 x 11 =
            // 1408 bits, or 1408 us at this rate.
            while (!mcu::host::bxcan_bus_off()) {
                kernel::sleep(10);
            }
            bool read = true;
            bool write = false;
            iface->select(read, write, nullptr, 0);
            // Copied now because the register reads differently once the controller has recovered.
            esr_in_bus_off = iface->get_statistics()->esr;
        },
        20000);
    EXPECT_NE(esr_in_bus_off & mcu::bxcan::ESR_BOFF, 0u);
    EXPECT_EQ((esr_in_bus_off & mcu::bxcan::ESR_LEC_MASK) >> mcu::bxcan::ESR_LEC_SHIFT,
              mcu::bxcan::LEC_BIT_RECESSIVE);
    EXPECT_EQ(node.errors_seen(), 32u);
    // Back after 128 x 11 recessive bits; the frame is then delivered.
    EXPECT_FALSE(mcu::host::bxcan_bus_off());
    // The frame was sent once by the test; it stayed in its mailbox through bus-off and went out
    // after recovery.
    ASSERT_EQ(node.received_frames().size(), 1u);
    EXPECT_EQ(iface->get_statistics()->tx_success, 1u);
    EXPECT_EQ(mcu::host::bxcan_transmit_errors(), 0u);
}

TEST_F(CanBoard, StaleAndFailedFramesAreGivenUp)
{
    node.set_online(false);
    bool writable_after_timeout = false;
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            const uint64_t now = kernel::now_us();
            // Two ways to give a frame up: this one passes its deadline in 500 us, while the next
            // has no deadline and is dropped at its first failed attempt.
            iface->send(hal_frame(0x100), now + 500, 0);
            iface->send(hal_frame(0x050), 0, Iface::AbortOnError);
            kernel::sleep(1000);
            bool read = false;
            bool write = true;
            // 0x700 ranks below both earlier frames, so it is writable only if both have left
            // their mailboxes.
            const CANFrame later = hal_frame(0x700);
            iface->select(read, write, &later, 0);
            writable_after_timeout = write;
        },
        3000);
    EXPECT_TRUE(writable_after_timeout);
    const auto *stats = iface->get_statistics();
    EXPECT_EQ(stats->tx_timedout, 1u);
    EXPECT_EQ(stats->tx_abort, 1u);
    EXPECT_EQ(iface->getErrorCount(), 2u);
    // With the node back to acknowledge, a frame still waiting would now be delivered; hearing
    // none shows that both were really withdrawn.
    node.set_online(true);
    sim.run_for(1000);
    EXPECT_TRUE(node.received_frames().empty());
    // stats points at the driver's live counters, so this reads the value after the extra run.
    EXPECT_EQ(stats->tx_success, 0u);
}

TEST_F(CanBoard, StatisticsPage)
{
    node.send_at(100, bus_frame(0x7, false));
    ChibiOS::BinarySemaphore events;
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            iface->set_event_handle(&events);
            kernel::sleep(2000);
            iface->send(hal_frame(0x8), 0, 0);
            // An error frame cannot be sent: it is rejected and, as the page below shows, not
            // counted among the requests.
            iface->send(CANFrame(CANFrame::FlagERR, nullptr, 0), 0, 0);
            kernel::sleep(1000);
        },
        5000);
    // The two events go with one frame received and one sent. The text is compared whole, so a
    // change to a label or to the padding fails here.
    EXPECT_EQ(stats_text(), "tx_requests:    1\n"
                            "tx_rejected:    1\n"
                            "tx_success:     1\n"
                            "tx_timedout:    0\n"
                            "tx_abort:       0\n"
                            "rx_received:    1\n"
                            "rx_overflow:    0\n"
                            "rx_errors:      0\n"
                            "num_busoff_err: 0\n"
                            "num_events:     2\n"
                            "ESR:            0\n");
}

TEST_F(CanBoard, FrameCallbackSeesOwnTrafficButNotForwardedFrames)
{
    // Static so that the callback's lambda can use it without a capture; cleared because it keeps
    // its contents if the test is repeated.
    static std::vector<uint32_t> reported;
    reported.clear();
    Iface::FrameCallback callback;
    callback.function = [](void *, uint8_t bus_number, const CANFrame &frame) {
        EXPECT_EQ(bus_number, 0);
        reported.push_back(frame.id);
    };
    node.send_at(3000, bus_frame(0x33, false));
    std::vector<std::pair<uint32_t, uint16_t>> received;
    run(
        [&] {
            ASSERT_TRUE(iface->init(1000000, Iface::NormalMode));
            iface->register_frame_callback(callback);
            iface->send(hal_frame(0x11), 0, 0);
            iface->send(hal_frame(0x22), 0, Iface::IsForwardedFrame);
            // Long enough for the node's frame at 3000 us to arrive before the queue is read.
            kernel::sleep(4000);
            CANFrame frame;
            uint64_t time;
            uint16_t flags;
            while (iface->receive(frame, time, flags) == 1) {
                received.emplace_back(frame.id, flags);
            }
        },
        6000);
    // The callback reports the driver's own 0x11 and the node's 0x33 but leaves out the forwarded
    // 0x22. The receive queue is the other way round for the driver's frames: 0x22 comes back with
    // its flag, and 0x11 does not.
    EXPECT_THAT(reported, ElementsAre(0x11u, 0x33u));
    EXPECT_THAT(received, ElementsAre(std::make_pair(0x22u, Iface::IsForwardedFrame), std::make_pair(0x33u, 0)));
}

TEST_F(CanBoard, SilentModeNeverDrivesTheBus)
{
    node.send(bus_frame(0x44, false));
    // The send is made although silent mode keeps it off the bus; the node must hear nothing of
    // it.
    run([&] { ASSERT_TRUE(iface->init(1000000, Iface::SilentMode)); iface->send(hal_frame(0x45), 0, 0); }, 2000);
    EXPECT_NE(mcu::bxcan::read(mcu::bxcan::BTR) & mcu::bxcan::BTR_SILM, 0u);
    EXPECT_TRUE(node.received_frames().empty());
    // A frame counts as sent once it is acknowledged, so the node's frame stays unsent and its
    // failed attempts show up as errors below.
    EXPECT_TRUE(node.sent_frames().empty()) << "a silent controller does not acknowledge";
    EXPECT_GT(node.errors_seen(), 0u);
}

}  // namespace
