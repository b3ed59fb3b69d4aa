#include "platform/mcu/bxcan.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"
#include "sim/can/scripted_node.h"

namespace {

namespace bx = mcu::bxcan;
using sim::can::Frame;

Frame frame(uint32_t id, bool extended, uint8_t first_byte = 0)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.dlc = 1;
    f.data[0] = first_byte;
    return f;
}

// The controller in normal mode at 1 Mbit/s on a bus with one node; the test programs the
// registers directly, from outside the firmware, between runs.
class Controller : public ::testing::Test {
protected:
    Controller() : bus(sim.clock(), 1000000), node(bus)
    {
        mcu::host::bxcan_power_on();
        mcu::host::bxcan_attach(&bus);
        bx::clock_enable();
        bx::write(bx::MCR, bx::MCR_INRQ);
        bx::write(bx::BTR, (4u << bx::BTR_TS1_SHIFT) | 5u);  // 1 Mbit/s
        bx::write(bx::FMR, bx::FMR_FINIT | (14u << bx::FMR_CAN2SB_SHIFT));
    }
    ~Controller() override { mcu::host::bxcan_attach(nullptr); }

    void start(uint32_t mcr = 0)
    {
        bx::write(bx::FMR, bx::read(bx::FMR) & ~bx::FMR_FINIT);
        bx::write(bx::MCR, mcr);
    }
    // Every message waiting in a FIFO, taken out: (identifier word, filter match index, data).
    std::vector<std::vector<uint32_t>> drain(uint8_t fifo)
    {
        std::vector<std::vector<uint32_t>> out;
        while ((bx::read(bx::RFR(fifo)) & bx::RFR_FMP_MASK) != 0) {
            out.push_back({bx::read(bx::RIR(fifo)), bx::read(bx::RDTR(fifo)) >> bx::RDTR_FMI_SHIFT,
                           bx::read(bx::RDLR(fifo)) & 0xFF});
            bx::write(bx::RFR(fifo), bx::RFR_RFOM);
        }
        return out;
    }

    kernel::host::Simulation sim;
    sim::can::Bus bus;
    sim::can::ScriptedNode node;
};

TEST_F(Controller, FilterBanksRouteFramesToTheirFifo)
{
    // Bank 0: 32-bit mask, standard identifiers 0x100-0x10F into FIFO 0.
    // Bank 1: 32-bit list of two extended identifiers into FIFO 1.
    // Bank 2: 16-bit list of four standard identifiers into FIFO 1, inactive.
    // Bank 3: 16-bit mask pair into FIFO 0: standard 0x2xx, and nothing.
    bx::write(bx::FS1R, 0b0011);
    bx::write(bx::FM1R, 0b0110);
    bx::write(bx::FFA1R, 0b0110);
    bx::write(bx::FR1(0), 0x100u << bx::IR_STID_SHIFT);
    bx::write(bx::FR2(0), (0x7F0u << bx::IR_STID_SHIFT) | bx::IR_IDE | bx::IR_RTR);
    bx::write(bx::FR1(1), (0x1234567u << bx::IR_EXID_SHIFT) | bx::IR_IDE);
    bx::write(bx::FR2(1), (0x0000042u << bx::IR_EXID_SHIFT) | bx::IR_IDE);
    bx::write(bx::FR1(2), (0x300u << 5) | (0x301u << 21));
    bx::write(bx::FR1(3), (0x200u << 5) | ((0x700u << 5) << 16));
    bx::write(bx::FR2(3), 0xFFFFu | (0xFFFFu << 16));  // matches only identifier word 0xFFFF
    bx::write(bx::FA1R, 0b1011);
    start();
    for (const Frame &f : {frame(0x105, false, 1), frame(0x115, false, 2), frame(0x42, true, 3),
                           frame(0x300, false, 4), frame(0x2AB, false, 5), frame(0x1234567, true, 6)}) {
        node.send(f);
    }
    sim.run_for(2000);
    // Filter numbers per FIFO: FIFO 0 has bank 0 (0) and bank 3 (1, 2); FIFO 1 has bank 1
    // (0, 1) and the inactive bank 2 (2-5).
    const auto fifo0 = drain(0);
    const auto fifo1 = drain(1);
    ASSERT_EQ(fifo0.size(), 2u);
    EXPECT_EQ(fifo0[0], (std::vector<uint32_t>{0x105u << bx::IR_STID_SHIFT, 0, 1}));
    EXPECT_EQ(fifo0[1], (std::vector<uint32_t>{0x2ABu << bx::IR_STID_SHIFT, 1, 5}));
    ASSERT_EQ(fifo1.size(), 2u);
    EXPECT_EQ(fifo1[0], (std::vector<uint32_t>{(0x42u << bx::IR_EXID_SHIFT) | bx::IR_IDE, 1, 3}));
    EXPECT_EQ(fifo1[1], (std::vector<uint32_t>{(0x1234567u << bx::IR_EXID_SHIFT) | bx::IR_IDE, 0, 6}));
}

TEST_F(Controller, FullFifoOverwritesTheLastMessageUnlessLocked)
{
    bx::write(bx::FS1R, 1);
    bx::write(bx::FA1R, 1);  // bank 0 accepts everything into FIFO 0
    for (uint32_t mcr : {0u, bx::MCR_RFLM}) {
        start(mcr);
        for (uint8_t i = 1; i <= 4; i++) {
            node.send(frame(0x10, false, i));
        }
        sim.run_for(1000);
        const uint32_t status = bx::read(bx::RF0R);
        EXPECT_NE(status & bx::RFR_FOVR, 0u);
        EXPECT_NE(status & bx::RFR_FULL, 0u);
        const auto messages = drain(0);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[2][2], mcr == 0 ? 4u : 3u) << "MCR " << mcr;
        bx::write(bx::RF0R, bx::RFR_FOVR | bx::RFR_FULL);
        EXPECT_EQ(bx::read(bx::RF0R), 0u);
    }
}

TEST_F(Controller, MailboxesCompleteAndAbort)
{
    start();
    EXPECT_EQ(bx::read(bx::TSR) & 0x1C000000u, 0x1C000000u) << "all mailboxes empty";
    bx::write(bx::TDTR(1), 1);
    bx::write(bx::TDLR(1), 0xAB);
    bx::write(bx::TIR(1), (0x321u << bx::IR_STID_SHIFT) | bx::TIR_TXRQ);
    EXPECT_EQ(bx::read(bx::TSR) & bx::tsr_tme(1), 0u);
    sim.run_for(1000);
    const uint32_t done = bx::read(bx::TSR);
    EXPECT_NE(done & bx::tsr_bit(bx::TSR_RQCP | bx::TSR_TXOK, 1), 0u);
    EXPECT_NE(done & bx::tsr_tme(1), 0u);
    ASSERT_EQ(node.received_frames().size(), 1u);
    EXPECT_EQ(node.received_frames()[0].frame, frame(0x321, false, 0xAB));
    bx::write(bx::TSR, bx::tsr_bit(bx::TSR_RQCP, 1));
    EXPECT_EQ(bx::read(bx::TSR) & bx::tsr_bit(0xFF, 1), 0u);

    // Nobody acknowledges: the frame is retried until aborted.
    node.set_online(false);
    bx::write(bx::TIR(0), (0x100u << bx::IR_STID_SHIFT) | bx::TIR_TXRQ);
    sim.run_for(1000);
    EXPECT_NE(bx::read(bx::TSR) & bx::tsr_bit(bx::TSR_TERR, 0), 0u);
    EXPECT_EQ(bx::read(bx::TSR) & bx::tsr_tme(0), 0u);
    bx::write(bx::TSR, bx::tsr_bit(bx::TSR_ABRQ, 0));
    sim.run_for(200);
    const uint32_t aborted = bx::read(bx::TSR);
    EXPECT_NE(aborted & bx::tsr_tme(0), 0u);
    EXPECT_NE(aborted & bx::tsr_bit(bx::TSR_RQCP, 0), 0u);
    EXPECT_EQ(aborted & bx::tsr_bit(bx::TSR_TXOK, 0), 0u);
}

TEST_F(Controller, AnotherBitRateNeverMeetsTheBusAndEndsBusOff)
{
    bx::write(bx::BTR, (10u << bx::BTR_TS1_SHIFT) | (1u << bx::BTR_TS2_SHIFT) | 5u);  // 500 kbit/s
    start();  // no automatic recovery
    bx::write(bx::TIR(0), (0x100u << bx::IR_STID_SHIFT) | bx::TIR_TXRQ);
    node.send(frame(0x200, false));
    sim.run_for(5000);
    EXPECT_TRUE(node.sent_frames().empty()) << "nobody at the bus's rate acknowledges";
    EXPECT_GT(node.errors_seen(), 0u);
    EXPECT_TRUE(mcu::host::bxcan_bus_off());
    EXPECT_NE(bx::read(bx::ESR) & bx::ESR_BOFF, 0u);
    EXPECT_EQ(mcu::host::bxcan_transmit_errors(), 256u) << "32 failed attempts, then off the bus";

    // Software recovery: initialisation mode and back, then 128 x 11 recessive bits.
    bx::write(bx::MCR, bx::MCR_INRQ);
    bx::write(bx::BTR, (4u << bx::BTR_TS1_SHIFT) | 5u);
    bx::write(bx::MCR, 0);
    sim.run_for(1407);
    EXPECT_TRUE(mcu::host::bxcan_bus_off());
    sim.run_for(1000);
    EXPECT_FALSE(mcu::host::bxcan_bus_off());
    EXPECT_EQ(node.sent_frames().size(), 1u);
    EXPECT_EQ(node.received_frames().size(), 1u);
}

}  // namespace
