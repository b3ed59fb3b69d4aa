// CAN1 on the host: register semantics of the chip over a node of the virtual CAN bus.
#include <string.h>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/bxcan.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"

namespace mcu::bxcan {

namespace {

// Matches the Controller's initial mode: a freshly reset model reads back the sleep request in MCR
// and the sleep acknowledge in MSR.
constexpr uint32_t MCR_RESET_VALUE = MCR_DBF | MCR_SLEEP;
constexpr uint32_t BTR_RESET_VALUE = 0x01230000;
constexpr uint32_t FMR_RESET_VALUE = 0x2A1C0E01;
// The MCR bits that a write can store. write_mcr tests the master reset request before this mask
// is applied, so that request acts at once.
constexpr uint32_t MCR_WRITABLE = 0x000100FF;
// Bus-off recovery: 128 occurrences of 11 recessive bits.
constexpr uint32_t RECOVERY_BITS = 128 * 11;
constexpr uint16_t PASSIVE_LEVEL = 128;
constexpr uint16_t WARNING_LEVEL = 96;
constexpr uint16_t BUS_OFF_LEVEL = 256;
constexpr uint8_t LINES = 3;  // transmit, FIFO 0, FIFO 1

enum class Mode : uint8_t { sleep, init, normal };

// A request sets pending and clears status. A failed attempt records its error in status but
// leaves pending set, so the frame is offered again; only complete() or an abort off the wire ends
// the request and sets RQCP.
struct Mailbox {
    uint32_t tir = 0;
    uint32_t tdtr = 0;
    uint32_t tdlr = 0;
    uint32_t tdhr = 0;
    bool pending = false;      // requested and not yet completed
    bool abort = false;        // abort requested while on the wire
    uint32_t status = 0;       // RQCP, TXOK, ALST, TERR of this mailbox
};

struct Message {
    uint32_t rir = 0;
    uint32_t rdtr = 0;
    uint32_t rdlr = 0;
    uint32_t rdhr = 0;
};

// message[0] is the oldest and the one software reads; slots from count upward hold nothing
// current. The two flags are latched apart from count: software can clear full while three
// messages still wait.
struct Fifo {
    Message message[kRxFifoDepth];
    uint8_t count = 0;
    bool full = false;
    bool overrun = false;
};

class Controller final : public sim::can::Node {
public:
    // Registers.
    uint32_t mcr = MCR_RESET_VALUE;
    uint32_t ier = 0;
    uint32_t btr = BTR_RESET_VALUE;
    uint8_t lec = LEC_NONE;
    uint32_t fmr = FMR_RESET_VALUE;
    uint32_t fm1r = 0;
    uint32_t fs1r = 0;
    uint32_t ffa1r = 0;
    uint32_t fa1r = 0;
    uint32_t filter[kFilterBanks][2] = {};
    Mailbox mailbox[kTxMailboxes];
    Fifo fifo[kRxFifos];

    // Protocol state.
    Mode mode = Mode::sleep;
    uint16_t tec = 0;
    uint16_t rec = 0;
    bool bus_off = false;
    int8_t offered = -1;  // the mailbox offered in the last arbitration

    // Model state.
    bool clock_on = false;
    bool stall_modes = false;
    sim::can::Bus *bus = nullptr;
    InterruptHandler handler[LINES] = {};
    // True from the moment a line's event is posted until it runs, which keeps at most one event
    // per line in the queue however often update_lines is called.
    bool line_posted[LINES] = {};
    sim::EventId line_event[LINES] = {};
    sim::EventId recovery_event = sim::kNoEvent;

    void reset_registers();
    uint32_t read(uint32_t offset) const;
    void write(uint32_t offset, uint32_t value);
    void update_lines();

    uint32_t bitrate() const override;
    bool acknowledges() const override { return (btr & BTR_SILM) == 0; }
    bool next_frame(sim::can::Frame &frame) override;
    void transmitted(sim::can::TxResult result) override;
    void received(const sim::can::Frame &frame) override;
    void receive_error(sim::can::RxError error) override;

private:
    uint32_t msr() const;
    uint32_t tsr() const;
    uint32_t esr() const;
    uint32_t rfr(uint8_t n) const;
    bool error_passive() const { return tec >= PASSIVE_LEVEL || rec >= PASSIVE_LEVEL; }
    // After an arbitration offered keeps its value, so it proves nothing alone; the bus must also
    // name this node as the current transmitter.
    bool on_wire(uint8_t n) const { return bus != nullptr && bus->transmitting() == this && offered == n; }

    void write_mcr(uint32_t value);
    void write_tsr(uint32_t value);
    void write_rfr(uint8_t n, uint32_t value);
    void write_mailbox(uint8_t n, uint32_t reg, uint32_t value);
    void complete(uint8_t n, uint32_t status);
    void enter_bus_off();
    void start_recovery();
    void kick_bus();
    bool line_active(uint8_t line) const;
    uint8_t match_filter(uint32_t word32, uint16_t word16, uint8_t &fmi) const;
    void store(uint8_t n, const Message &message);

    static void line_event_fn(void *line);
    static void recovery_event_fn(void *);
};

Controller chip;

// Both the arbitration choice and the frame sent go through here, so they cannot disagree. The
// data registers are copied in memory order: on a little-endian host, the lowest byte of tdlr is
// data byte 0.
sim::can::Frame frame_of(const Mailbox &box)
{
    sim::can::Frame frame;
    frame.extended = (box.tir & IR_IDE) != 0;
    frame.remote = (box.tir & IR_RTR) != 0;
    frame.id = frame.extended ? box.tir >> IR_EXID_SHIFT : box.tir >> IR_STID_SHIFT;
    frame.dlc = uint8_t(box.tdtr & DTR_DLC_MASK);
    // The length field can hold 9 to 15, but a classic CAN frame carries at most 8 bytes, which is
    // also the size of the two data registers.
    if (frame.dlc > 8) {
        frame.dlc = 8;
    }
    memcpy(frame.data, &box.tdlr, 4);
    memcpy(frame.data + 4, &box.tdhr, 4);
    return frame;
}

// Assigning a fresh Controller clears registers, error counters, mailboxes and FIFOs in one step.
// What does not belong to the register state (clock, stall setting, bus, handlers) is saved around
// it. The events must be cancelled first, because the assignment forgets their ids and they would
// later fire into the reset controller.
void Controller::reset_registers()
{
    const bool keep_clock = clock_on;
    const bool keep_stall = stall_modes;
    sim::can::Bus *keep_bus = bus;
    const InterruptHandler keep_handler[LINES] = {handler[0], handler[1], handler[2]};
    if (kernel::host::running()) {
        for (sim::EventId id : line_event) {
            kernel::host::clock().events().cancel(id);
        }
        kernel::host::clock().events().cancel(recovery_event);
    }
    *this = Controller();
    clock_on = keep_clock;
    stall_modes = keep_stall;
    bus = keep_bus;
    memcpy(handler, keep_handler, sizeof(handler));
}

// One quantum for the sync segment plus the two segments, each programmed as its length minus one,
// gives the constant 3. With BRP 2, TS1 10 and TS2 1, a bit is 3 + 10 + 1 = 14 quanta of 3 clocks,
// so the peripheral clock is divided by 42. The result is 0 outside normal mode and during
// bus-off.
uint32_t Controller::bitrate() const
{
    if (mode != Mode::normal || bus_off) {
        return 0;
    }
    const uint32_t quanta = 3 + ((btr >> BTR_TS1_SHIFT) & 0xF) + ((btr >> BTR_TS2_SHIFT) & 0x7);
    const uint32_t clocks = ((btr & BTR_BRP_MASK) + 1) * quanta;
    // A rate the clock cannot divide exactly never meets the bus's.
    return kPeripheralClockHz % clocks == 0 ? kPeripheralClockHz / clocks : 1;
}

// The acknowledge bits follow mode and not the request bits in mcr, so software polling them sees
// a stalled request as never granted.
uint32_t Controller::msr() const
{
    return (mode == Mode::init ? MSR_INAK : 0) | (mode == Mode::sleep ? MSR_SLAK : 0);
}

// Each mailbox has its status in its own byte, so mailbox 1's bits move up by 8. The code field
// names the lowest empty mailbox but is also 0 when none is empty, so a caller must check the TME
// bits before using it.
uint32_t Controller::tsr() const
{
    uint32_t value = 0;
    uint8_t next_empty = 0xFF;
    for (uint8_t n = 0; n < kTxMailboxes; n++) {
        value |= mailbox[n].status << (8 * n);
        if (!mailbox[n].pending) {
            value |= tsr_tme(n);
            if (next_empty == 0xFF) {
                next_empty = n;
            }
        }
    }
    return value | (uint32_t(next_empty == 0xFF ? 0 : next_empty) << TSR_CODE_SHIFT);
}

uint32_t Controller::esr() const
{
    // The register field has eight bits while tec can pass 255: a count of 256 is shown as 255,
    // and the bus-off flag tells the rest.
    const uint32_t shown_tec = tec > 255 ? 255 : tec;
    uint32_t value = (shown_tec << ESR_TEC_SHIFT) | (uint32_t(rec) << ESR_REC_SHIFT) | (uint32_t(lec) << ESR_LEC_SHIFT);
    if (tec >= WARNING_LEVEL || rec >= WARNING_LEVEL) {
        value |= ESR_EWGF;
    }
    if (error_passive()) {
        value |= ESR_EPVF;
    }
    if (bus_off) {
        value |= ESR_BOFF;
    }
    return value;
}

uint32_t Controller::rfr(uint8_t n) const
{
    return fifo[n].count | (fifo[n].full ? RFR_FULL : 0) | (fifo[n].overrun ? RFR_FOVR : 0);
}

uint32_t Controller::read(uint32_t offset) const
{
    switch (offset) {
    case MCR: return mcr;
    case MSR: return msr();
    case TSR: return tsr();
    case RF0R: return rfr(0);
    case RF1R: return rfr(1);
    case IER: return ier;
    case ESR: return esr();
    case BTR: return btr;
    case FMR: return fmr;
    case FM1R: return fm1r;
    case FS1R: return fs1r;
    case FFA1R: return ffa1r;
    case FA1R: return fa1r;
    default: break;
    }
    // Each mailbox takes 16 bytes, four registers in a row, so the offset from TIR(0) divided by
    // 16 picks the mailbox and the low four bits divided by 4 the register. Offset TIR(1) + 8, for
    // example, is tdlr of mailbox 1.
    if (offset >= TIR(0) && offset < RIR(0)) {
        const Mailbox &box = mailbox[(offset - TIR(0)) / 0x10];
        const uint32_t regs[4] = {box.tir, box.tdtr, box.tdlr, box.tdhr};
        return regs[(offset & 0xF) / 4];
    }
    if (offset >= RIR(0) && offset < FMR) {
        // Reading only looks at the oldest message; it stays in place until software writes RFOM,
        // so its four registers can be read in any order.
        const Message &m = fifo[(offset - RIR(0)) / 0x10].message[0];
        const uint32_t regs[4] = {m.rir, m.rdtr, m.rdlr, m.rdhr};
        return regs[(offset & 0xF) / 4];
    }
    if (offset >= FR1(0) && offset < FR1(kFilterBanks)) {
        return filter[(offset - FR1(0)) / 8][(offset & 4) / 4];
    }
    return 0;
}

void Controller::write(uint32_t offset, uint32_t value)
{
    // Without its clock the peripheral ignores writes, so a driver that forgets clock_enable sees
    // its settings vanish, as on the chip.
    if (!clock_on) {
        return;
    }
    switch (offset) {
    case MCR: write_mcr(value); break;
    case MSR: break;  // only the wake-up and error interrupt flags, not modelled
    case TSR: write_tsr(value); break;
    case RF0R: write_rfr(0, value); break;
    case RF1R: write_rfr(1, value); break;
    case IER: ier = value; break;
    case ESR: lec = uint8_t((value & ESR_LEC_MASK) >> ESR_LEC_SHIFT); break;
    case BTR:
        // Bit timing is only accepted in initialisation mode; at other times the write is dropped
        // and the old rate stays.
        if (mode == Mode::init) {
            btr = value & 0xC37F03FF;
        }
        break;
    case FMR: fmr = value & (FMR_FINIT | FMR_CAN2SB_MASK); break;
    case FM1R: if ((fmr & FMR_FINIT) != 0) fm1r = value & 0x0FFFFFFF; break;
    case FS1R: if ((fmr & FMR_FINIT) != 0) fs1r = value & 0x0FFFFFFF; break;
    case FFA1R: if ((fmr & FMR_FINIT) != 0) ffa1r = value & 0x0FFFFFFF; break;
    case FA1R: fa1r = value & 0x0FFFFFFF; break;
    default:
        if (offset >= TIR(0) && offset < RIR(0)) {
            write_mailbox(uint8_t((offset - TIR(0)) / 0x10), (offset & 0xF) / 4, value);
        } else if (offset >= FR1(0) && offset < FR1(kFilterBanks)) {
            const uint8_t bank = uint8_t((offset - FR1(0)) / 8);
            // A bank can be changed while it is inactive or the filters are initialising.
            if ((fmr & FMR_FINIT) != 0 || (fa1r & (1U << bank)) == 0) {
                filter[bank][(offset & 4) / 4] = value;
            }
        }
        break;
    }
    update_lines();
}

void Controller::write_mcr(uint32_t value)
{
    if ((value & MCR_RESET) != 0) {
        // The software master reset keeps the filters.
        uint32_t keep_filter[kFilterBanks][2];
        memcpy(keep_filter, filter, sizeof(filter));
        const uint32_t keep[] = {fmr, fm1r, fs1r, ffa1r, fa1r};
        reset_registers();
        memcpy(filter, keep_filter, sizeof(filter));
        fmr = keep[0], fm1r = keep[1], fs1r = keep[2], ffa1r = keep[3], fa1r = keep[4];
        return;
    }
    mcr = value & MCR_WRITABLE;
    // The request bits are stored but mode stays as it was. Ending the stall does not replay them:
    // mode changes only at the next write to MCR.
    if (stall_modes) {
        return;
    }
    const Mode old_mode = mode;
    // Initialisation wins when both requests are set, so software can ask for it without clearing
    // the sleep request first.
    if ((mcr & MCR_INRQ) != 0) {
        mode = Mode::init;
    } else if ((mcr & MCR_SLEEP) != 0) {
        mode = Mode::sleep;
    } else {
        mode = Mode::normal;
    }
    if (old_mode == Mode::init && mode == Mode::normal) {
        // Without automatic recovery, leaving initialisation mode is what starts the wait. A wait
        // already under way is left to run, since a second event would restart the count.
        if (bus_off && recovery_event == sim::kNoEvent) {
            start_recovery();
        }
        kick_bus();
    }
}

// Clearing comes before aborting, so one write carrying both RQCP and ABRQ leaves the completion
// of the abort visible. Such a completion has RQCP without TXOK, which is how software tells it
// from a frame that was sent.
void Controller::write_tsr(uint32_t value)
{
    for (uint8_t n = 0; n < kTxMailboxes; n++) {
        Mailbox &box = mailbox[n];
        if ((value & tsr_bit(TSR_RQCP, n)) != 0) {
            box.status = 0;
        }
        if ((value & tsr_bit(TSR_ABRQ, n)) != 0 && box.pending) {
            // A frame on the wire finishes first; the abort only stops a retry.
            if (on_wire(n)) {
                box.abort = true;
            } else {
                box.pending = false;
                box.status = TSR_RQCP;
            }
        }
    }
}

void Controller::write_rfr(uint8_t n, uint32_t value)
{
    Fifo &f = fifo[n];
    if ((value & RFR_FULL) != 0) {
        f.full = false;
    }
    if ((value & RFR_FOVR) != 0) {
        f.overrun = false;
    }
    // Releasing shifts the remaining messages down so that the next oldest reaches slot 0. On an
    // empty FIFO the request does nothing, which keeps count from wrapping below zero.
    if ((value & RFR_RFOM) != 0 && f.count > 0) {
        memmove(&f.message[0], &f.message[1], sizeof(Message) * (kRxFifoDepth - 1));
        f.count--;
        f.full = false;
    }
}

void Controller::write_mailbox(uint8_t n, uint32_t reg, uint32_t value)
{
    Mailbox &box = mailbox[n];
    if (box.pending) {
        return;  // a mailbox can only be filled while empty
    }
    switch (reg) {
    case 0:
        // The request takes the identifier written with it but the length and data already in the
        // mailbox, so those must be written first; once pending is set, further writes are
        // dropped.
        box.tir = value & ~TIR_TXRQ;
        if ((value & TIR_TXRQ) != 0) {
            box.pending = true;
            box.abort = false;
            box.status = 0;
            kick_bus();
        }
        break;
    case 1: box.tdtr = value & 0xFFFF010F; break;
    case 2: box.tdlr = value; break;
    default: box.tdhr = value; break;
    }
}

void Controller::kick_bus()
{
    if (bus != nullptr) {
        bus->kick();
    }
}

// The choice is made afresh at each call: a frame waiting for a retry can be overtaken by one with
// a smaller arbitration key requested since. The strict comparison leaves the lower mailbox in
// front on equal keys. The chosen index is kept in offered for transmitted() and on_wire().
bool Controller::next_frame(sim::can::Frame &frame)
{
    // Silent controllers never drive the bus.
    if ((btr & BTR_SILM) != 0) {
        return false;
    }
    offered = -1;
    uint64_t best = 0;
    for (uint8_t n = 0; n < kTxMailboxes; n++) {
        if (!mailbox[n].pending) {
            continue;
        }
        // By identifier, the lower mailbox first on a tie (request order is not modelled).
        const uint64_t key = sim::can::arbitration_key(frame_of(mailbox[n]));
        if (offered < 0 || key < best) {
            offered = int8_t(n);
            best = key;
        }
    }
    if (offered < 0) {
        return false;
    }
    frame = frame_of(mailbox[offered]);
    return true;
}

void Controller::complete(uint8_t n, uint32_t status)
{
    mailbox[n].pending = false;
    mailbox[n].abort = false;
    mailbox[n].status = TSR_RQCP | status;
}

// Concludes the attempt begun by next_frame. Success ends the request even if an abort was asked
// for meanwhile; failure leaves it pending for a retry unless an abort or MCR_NART forbids one.
void Controller::transmitted(sim::can::TxResult result)
{
    if (offered < 0 || !mailbox[offered].pending) {
        return;  // reset or aborted meanwhile
    }
    const uint8_t n = uint8_t(offered);
    if (result == sim::can::TxResult::ok) {
        if (tec > 0) {
            tec--;
        }
        lec = LEC_NONE;
        complete(n, TSR_TXOK);
        update_lines();
        return;
    }
    if (result == sim::can::TxResult::no_ack) {
        lec = LEC_ACK;
        // An error-passive transmitter that misses the acknowledge keeps its count.
        if (!error_passive()) {
            // Missing acknowledges alone stop at the passive level: 16 of them bring the count
            // from 0 to 128, and it then stays there. A node alone on the bus thus keeps retrying
            // without going bus-off.
            tec += 8;
        }
    } else {
        lec = LEC_BIT_RECESSIVE;
        tec += 8;
    }
    // RQCP is left out on purpose: the error is visible, but the mailbox neither counts as
    // completed nor raises the transmit interrupt while a retry is due.
    mailbox[n].status = TSR_TERR;
    if (mailbox[n].abort || (mcr & MCR_NART) != 0) {
        complete(n, TSR_TERR);
    }
    // From 0, 32 failures of 8 each reach 256. The check follows the completion above, so a
    // one-shot frame is reported as failed before the controller leaves the bus.
    if (tec >= BUS_OFF_LEVEL) {
        enter_bus_off();
    }
    update_lines();
}

void Controller::enter_bus_off()
{
    bus_off = true;
    if ((mcr & MCR_ABOM) != 0) {
        start_recovery();
    }
}

// The wait is rounded up to whole microseconds so that it is never shorter than the required bits.
// At 500 kbit/s, 1408 bits take 2816 us. Without a bus the rate is taken as 1 Mbit/s, which gives
// 1408 us.
void Controller::start_recovery()
{
    const uint32_t rate = bus != nullptr ? bus->bitrate() : 1000000;
    const uint64_t us = (uint64_t(RECOVERY_BITS) * 1000000ULL + rate - 1) / rate;
    recovery_event = kernel::host::clock().post_in(us, recovery_event_fn, nullptr);
}

void Controller::recovery_event_fn(void *)
{
    // The id is cleared before the mode check. If the wait ends in initialisation mode, bus-off
    // persists, and leaving that mode finds no event pending and starts a full new wait.
    chip.recovery_event = sim::kNoEvent;
    if (!chip.bus_off || chip.mode == Mode::init) {
        return;
    }
    chip.bus_off = false;
    chip.tec = 0;
    chip.rec = 0;
    // Requests still pending from before bus-off were kept, so the bus has to be told that this
    // node has something to send again.
    chip.kick_bus();
}

// Returns the FIFO of the first active bank that matches, or 0xFF when none does. The match index
// counts filters separately for each FIFO. If bank 0 holds four 16-bit identifiers for FIFO 0,
// bank 1 serves FIFO 1 and bank 2 is a 32-bit list for FIFO 0, a hit on the second entry of bank 2
// gives 4 + 1 = 5.
uint8_t Controller::match_filter(uint32_t word32, uint16_t word16, uint8_t &fmi) const
{
    const uint8_t own_banks = uint8_t((fmr & FMR_CAN2SB_MASK) >> FMR_CAN2SB_SHIFT);
    uint8_t number[kRxFifos] = {0, 0};
    for (uint8_t bank = 0; bank < own_banks && bank < kFilterBanks; bank++) {
        const bool scale32 = (fs1r & (1U << bank)) != 0;
        const bool list = (fm1r & (1U << bank)) != 0;
        const uint8_t target = (ffa1r & (1U << bank)) != 0 ? 1 : 0;
        const uint32_t r1 = filter[bank][0];
        const uint32_t r2 = filter[bank][1];
        uint8_t hit = 0xFF;
        uint8_t filters;
        if (scale32) {
            filters = list ? 2 : 1;
            // Bit 0 is no part of the identifier, so it is masked out of the frame word and of
            // both filter registers alike.
            const uint32_t w = word32 & ~1U;
            if (list) {
                hit = w == (r1 & ~1U) ? 0 : (w == (r2 & ~1U) ? 1 : 0xFF);
            } else if (((w ^ r1) & r2 & ~1U) == 0) {
                hit = 0;
            }
        } else {
            filters = list ? 4 : 2;
            // In list mode all four halves are identifiers. In mask mode they form pairs, the low
            // half of a register being the identifier and its high half the mask.
            const uint16_t half[4] = {uint16_t(r1), uint16_t(r1 >> 16), uint16_t(r2), uint16_t(r2 >> 16)};
            for (uint8_t i = 0; i < filters && hit == 0xFF; i++) {
                if (list) {
                    hit = word16 == half[i] ? i : 0xFF;
                } else if (((word16 ^ half[2 * i]) & half[2 * i + 1]) == 0) {
                    hit = i;
                }
            }
        }
        if ((fa1r & (1U << bank)) != 0 && hit != 0xFF) {
            fmi = uint8_t(number[target] + hit);
            return target;
        }
        // Inactive banks advance the numbering too, so switching a bank off does not change the
        // match index of the filters behind it.
        number[target] = uint8_t(number[target] + filters);
    }
    return 0xFF;
}

// A fourth message sets overrun and leaves count at three. With MCR_RFLM set the new message is
// dropped; otherwise it replaces the newest one, and the two oldest survive in either case.
void Controller::store(uint8_t n, const Message &message)
{
    Fifo &f = fifo[n];
    if (f.count < kRxFifoDepth) {
        f.message[f.count++] = message;
        f.full = f.count == kRxFifoDepth;
        return;
    }
    f.overrun = true;
    if ((mcr & MCR_RFLM) == 0) {
        f.message[kRxFifoDepth - 1] = message;
    }
}

void Controller::received(const sim::can::Frame &frame)
{
    if (rec > 127) {
        // A good frame takes a passive receiver straight back below the passive level instead of
        // one step down from, say, 200.
        rec = 120;
    } else if (rec > 0) {
        rec--;
    }
    lec = LEC_NONE;
    // While the filters initialise, the frame still counts as a good reception for the error
    // counter, but no filter can pass it and it reaches no FIFO.
    if ((fmr & FMR_FINIT) != 0) {
        update_lines();
        return;
    }
    Message m;
    if (frame.extended) {
        m.rir = (frame.id << IR_EXID_SHIFT) | IR_IDE;
    } else {
        m.rir = frame.id << IR_STID_SHIFT;
    }
    if (frame.remote) {
        m.rir |= IR_RTR;
    }
    const uint32_t stid = frame.extended ? frame.id >> 18 : frame.id;
    // The layout the 16-bit filters compare with: the eleven top identifier bits from bit 5 up,
    // then remote, extended and three more identifier bits. Standard data frame 0x123 becomes
    // 0x2460.
    const uint16_t word16 = uint16_t((stid << 5) | (frame.remote ? 1U << 4 : 0) | (frame.extended ? 1U << 3 : 0) |
                                     (frame.extended ? (frame.id >> 15) & 7U : 0));
    uint8_t fmi = 0;
    const uint8_t target = match_filter(m.rir, word16, fmi);
    if (target != 0xFF) {
        m.rdtr = frame.dlc | (uint32_t(fmi) << RDTR_FMI_SHIFT);
        memcpy(&m.rdlr, frame.data, 4);
        memcpy(&m.rdhr, frame.data + 4, 4);
        store(target, m);
    }
    update_lines();
}

void Controller::receive_error(sim::can::RxError error)
{
    // Stops at 255, the most that the counter's eight-bit register field can show.
    if (rec < 255) {
        rec++;
    }
    lec = error == sim::can::RxError::stuff ? LEC_STUFF : LEC_FORM;
}

bool Controller::line_active(uint8_t line) const
{
    if (line == 0) {
        bool completed = false;
        for (const Mailbox &box : mailbox) {
            completed = completed || (box.status & TSR_RQCP) != 0;
        }
        return (ier & IER_TMEIE) != 0 && completed;
    }
    const Fifo &f = fifo[line - 1];
    const uint32_t shift = line == 1 ? 0 : 3;
    return ((ier & (IER_FMPIE0 << shift)) != 0 && f.count > 0) || ((ier & (IER_FFIE0 << shift)) != 0 && f.full) ||
           ((ier & (IER_FOVIE0 << shift)) != 0 && f.overrun);
}

// Interrupt lines are level-triggered: a handler runs again as long as its condition holds.
void Controller::update_lines()
{
    for (uint8_t line = 0; line < LINES; line++) {
        if (handler[line] != nullptr && !line_posted[line] && line_active(line)) {
            line_posted[line] = true;
            // Posting with no delay makes the handler run from the event queue and not inside the
            // register write or bus callback that raised the condition.
            line_event[line] = kernel::host::clock().post_in(0, line_event_fn, reinterpret_cast<void *>(uintptr_t(line)));
        }
    }
}

void Controller::line_event_fn(void *arg)
{
    const uint8_t line = uint8_t(reinterpret_cast<uintptr_t>(arg));
    chip.line_posted[line] = false;
    chip.line_event[line] = sim::kNoEvent;
    // The condition is tested again because software may have cleared it after the event was
    // posted. The posted mark is already down, so update_lines can post the line anew if the
    // handler leaves it active.
    if (chip.line_active(line)) {
        chip.handler[line]();
    }
    chip.update_lines();
}

}  // namespace

uint32_t read(uint32_t offset)
{
    return chip.read(offset);
}

void write(uint32_t offset, uint32_t value)
{
    chip.write(offset, value);
}

void clock_enable()
{
    chip.clock_on = true;
}

void reset_pulse()
{
    chip.reset_registers();
}

void enable_interrupts(uint8_t, InterruptHandler tx, InterruptHandler rx0, InterruptHandler rx1)
{
    chip.handler[0] = tx;
    chip.handler[1] = rx0;
    chip.handler[2] = rx1;
    // A condition may have become active before its handler existed; without this call it would
    // wait for the next change.
    chip.update_lines();
}

}  // namespace mcu::bxcan

namespace mcu::host {

void bxcan_power_on()
{
    using bxcan::chip;
    // The detach must come first: the assignment below clears the bus pointer, and the old bus
    // would keep a node it could no longer be detached from.
    if (chip.bus != nullptr) {
        chip.bus->detach(chip);
    }
    chip = bxcan::Controller();
}

void bxcan_attach(sim::can::Bus *bus)
{
    using bxcan::chip;
    if (chip.bus != nullptr) {
        chip.bus->detach(chip);
    }
    chip.bus = bus;
    if (bus != nullptr) {
        bus->attach(chip);
    }
}

void bxcan_stall_mode_requests(bool stall)
{
    bxcan::chip.stall_modes = stall;
}

uint16_t bxcan_transmit_errors()
{
    // The internal count, which can exceed the 255 that ESR shows.
    return bxcan::chip.tec;
}

uint16_t bxcan_receive_errors()
{
    return bxcan::chip.rec;
}

bool bxcan_bus_off()
{
    return bxcan::chip.bus_off;
}

}  // namespace mcu::host
