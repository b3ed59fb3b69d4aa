/*
 * Drives the bxCAN controller: frames go out through its hardware transmit mailboxes and come in
 * through an interrupt-filled queue. send loads a free mailbox and keeps a copy in tx_items, which
 * the transmit interrupt uses to count the frame and loop it back, and which select uses to find
 * stale or outranked frames. Interrupt handlers and threads share tx_items, the queue and the
 * statistics, so thread code touches them under the kernel lock. select is where a thread waits;
 * the handlers wake it through event_handle. init has to succeed before frames can flow.
 */
#include "board/chibios/can_iface.h"

#include <cstring>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/common/expanding_string.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/bxcan.h"

namespace bx = mcu::bxcan;

namespace ChibiOS {

namespace {

constexpr const char *LOG_TAG = "CANIface";
constexpr uint8_t LOG_ERROR = 1;
constexpr uint8_t LOG_DEBUG = 4;

constexpr uint32_t MODE_ACK_TIMEOUT_MS = 1000;
constexpr uint8_t CAN1_FILTER_BANKS = 14;

// The driver table the interrupt handlers dispatch through.
CANIface *ifaces[NV_HAL::HAL::num_can];

}  // namespace

CANIface::CANIface(uint8_t index) : self_index(index), rx_queue(RxQueueRecords)
{
    // The interrupt handlers serve only ifaces[0], so no other index is accepted.
    if (index != 0) {
        NV_HAL::panic("Bad CANIface index.");
    }
}

// Finds prescaler and segment lengths that give exactly the requested rate, or returns false and
// leaves out untouched. With a 42 MHz clock, 1 Mbit/s needs 42 clocks per bit: 10, 9 and 8 quanta
// do not divide that, 7 does, giving prescaler 6, bs1 5, bs2 1 and a sample point of 6/7, about
// 85.7 %.
bool CANIface::computeTimings(uint32_t target_bitrate, Timings &out)
{
    if (target_bitrate == 0) {
        return false;
    }
    constexpr uint32_t clock = bx::kPeripheralClockHz;
    const uint32_t prescaler_bs = clock / target_bitrate;

    // Fewer quanta per bit at high rates, so that the prescaler can still divide the clock.
    uint8_t quanta = target_bitrate >= 1000000 ? 10 : 17;
    while (prescaler_bs % quanta != 0) {
        if (quanta <= 3) {
            return false;
        }
        quanta--;
    }
    const uint32_t prescaler = prescaler_bs / quanta;
    // A rate above the clock makes prescaler_bs 0, which any quanta divides; it is caught here.
    // The upper limit is the range of the prescaler field.
    if (prescaler < 1 || prescaler > 1024) {
        return false;
    }

    // A sample point near 87.5 %, but not past 90 %.
    const uint32_t n = quanta - 1U;
    uint32_t bs1 = (7 * n + 3) / 8;
    uint32_t bs2 = n - bs1;
    float sample_point = float(1 + bs1) / float(1 + bs1 + bs2);
    // With 11 quanta, n is 10 and rounding gives bs1 9, a sample point of 10/11 or 90.9 %. The
    // second formula gives bs1 8 and bs2 2, so 9/11 or 81.8 %.
    if (sample_point > 0.9f) {
        bs1 = (7 * n - 1) / 8;
        bs2 = n - bs1;
        sample_point = float(1 + bs1) / float(1 + bs1 + bs2);
    }
    // The first division dropped its remainder, so the rate is checked again. At 42 MHz, 800000
    // bit/s gives 52 clocks per bit, which is really 807692 bit/s, and is refused.
    if (clock / (prescaler * (1 + bs1 + bs2)) != target_bitrate || bs1 < 1 || bs1 > 16 || bs2 < 1 || bs2 > 8) {
        return false;
    }
    NV_HAL::can_log_text(LOG_DEBUG, LOG_TAG, "Timings: quanta/bit: %d, sample point location: %.1f%%",
                         int(1 + bs1 + bs2), static_cast<double>(sample_point * 100.0f));
    // The controller's timing fields hold each value minus one, so sjw 0 means one quantum.
    out.prescaler = uint16_t(prescaler - 1);
    out.sjw = 0;
    out.bs1 = uint8_t(bs1 - 1);
    out.bs2 = uint8_t(bs2 - 1);
    return true;
}

// Returns 1 when the frame is in a mailbox, 0 when all mailboxes are taken and -1 for a frame that
// cannot be sent. Priority against waiting frames is not checked here; select does that for its
// pending_tx.
int16_t CANIface::send(const NV_HAL::CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags)
{
    if (frame.isErrorFrame() || frame.dlc > 8) {
        stats.tx_rejected++;
        return -1;
    }
    {
        kernel::SysLock lock;
        stats.tx_requests++;
        const uint32_t tsr = bx::read(bx::TSR);
        uint8_t n = 0;
        while (n < NumTxMailboxes && (tsr & bx::tsr_tme(n)) == 0) {
            n++;
        }
        if (n == NumTxMailboxes) {
            stats.tx_overflow++;
            return 0;
        }

        uint32_t tir;
        if (frame.isExtended()) {
            tir = ((frame.id & NV_HAL::CANFrame::MaskExtID) << bx::IR_EXID_SHIFT) | bx::IR_IDE;
        } else {
            tir = (frame.id & NV_HAL::CANFrame::MaskStdID) << bx::IR_STID_SHIFT;
        }
        if (frame.isRemoteTransmissionRequest()) {
            tir |= bx::IR_RTR;
        }
        uint32_t low;
        uint32_t high;
        memcpy(&low, frame.data, 4);
        memcpy(&high, frame.data + 4, 4);
        bx::write(bx::TDTR(n), frame.dlc & bx::DTR_DLC_MASK);
        bx::write(bx::TDLR(n), low);
        bx::write(bx::TDHR(n), high);
        // TXRQ hands the mailbox to the controller, so length and data must already be in place.
        bx::write(bx::TIR(n), tir | bx::TIR_TXRQ);

        // Filled in under the same lock as the request, so the transmit interrupt cannot meet the
        // mailbox's previous item.
        TxItem &item = tx_items[n];
        item.deadline = tx_deadline;
        item.frame = frame;
        item.loopback = (flags & Loopback) != 0;
        item.abort_on_error = (flags & AbortOnError) != 0;
        item.aborted = false;
        item.sent = false;
    }
    NV_HAL::CANIface::send(frame, tx_deadline, flags);
    return 1;
}

// Returns 0 when the queue is empty; otherwise the result comes from the base class, which is
// called after the lock is released.
int16_t CANIface::receive(NV_HAL::CANFrame &frame, uint64_t &timestamp_us, CanIOFlags &flags)
{
    CanRxItem item;
    {
        kernel::SysLock lock;
        if (!rx_queue.pop(item)) {
            return 0;
        }
    }
    frame = item.frame;
    timestamp_us = item.timestamp_us;
    flags = item.flags;
    return NV_HAL::CANIface::receive(frame, timestamp_us, flags);
}

bool CANIface::add_to_rx_queue(const CanRxItem &item)
{
    kernel::SysLock lock;
    return rx_queue.push(item);
}

void CANIface::clear_rx()
{
    kernel::SysLock lock;
    rx_queue.clear();
}

// A mailbox holds a waiting frame while the controller still owns it and the driver has not
// given it up. An empty mailbox (never used, or done) is free.
bool CANIface::mailbox_waiting(uint8_t n) const
{
    const TxItem &item = tx_items[n];
    return (bx::read(bx::TSR) & bx::tsr_tme(n)) == 0 && !item.sent && !item.aborted;
}

// Frames leave in priority order: a new frame must outrank every frame still waiting.
bool CANIface::can_accept_new_tx_frame(const NV_HAL::CANFrame &frame) const
{
    const uint32_t tme = bx::read(bx::TSR) & (bx::tsr_tme(0) | bx::tsr_tme(1) | bx::tsr_tme(2));
    // Without an empty mailbox even the most urgent frame has to wait.
    if (tme == 0) {
        return false;
    }
    for (uint8_t n = 0; n < NumTxMailboxes; n++) {
        if (mailbox_waiting(n) && !frame.priorityHigherThan(tx_items[n].frame)) {
            return false;
        }
    }
    return true;
}

void CANIface::abort_mailbox(uint8_t n)
{
    // Writes just this one bit: the completion flags in TSR are cleared by writing ones, so
    // writing back a read value could wipe another mailbox's completion.
    bx::write(bx::TSR, bx::tsr_bit(bx::TSR_ABRQ, n));
    // The controller may need time to release the mailbox. The mark makes mailbox_waiting false at
    // once, so the same frame is not aborted and counted again.
    tx_items[n].aborted = true;
}

// Frames still waiting past their deadline are stale: give their mailboxes back.
void CANIface::check_tx_timeouts()
{
    const uint64_t now = NV_HAL::micros64();
    for (uint8_t n = 0; n < NumTxMailboxes; n++) {
        const TxItem &item = tx_items[n];
        // A deadline of 0 means the frame never goes stale.
        if (item.deadline != 0 && now > item.deadline && mailbox_waiting(n)) {
            abort_mailbox(n);
            stats.tx_timedout++;
        }
    }
}

// Records and clears the last error; frames that asked to be given up on an error are
// aborted.
void CANIface::poll_error_flags()
{
    const uint32_t esr = bx::read(bx::ESR);
    if ((esr & bx::ESR_LEC_MASK) == 0) {
        return;
    }
    stats.esr = esr;
    // Clearing the error code keeps one error from being handled again at the next poll; stats.esr
    // keeps the last one seen.
    bx::write(bx::ESR, 0);
    for (uint8_t n = 0; n < NumTxMailboxes; n++) {
        if (tx_items[n].abort_on_error && mailbox_waiting(n)) {
            abort_mailbox(n);
            stats.tx_abort++;
        }
    }
}

// Waits until a wanted condition holds or the timeout passes. It returns true in both cases, so
// the caller must look at read and write; false only means that nothing was asked for. A null
// pending_tx never makes write true.
bool CANIface::select(bool &read, bool &write, const NV_HAL::CANFrame *pending_tx, uint64_t timeout_us)
{
    const bool want_read = read;
    const bool want_write = write;
    if (!want_read && !want_write) {
        return false;
    }
    const uint64_t deadline = NV_HAL::micros64() + timeout_us;
    for (;;) {
        {
            kernel::SysLock lock;
            check_tx_timeouts();
            poll_error_flags();
            read = want_read && !rx_queue.is_empty();
            write = want_write && pending_tx != nullptr && can_accept_new_tx_frame(*pending_tx);
        }
        // Without an event handle there is nothing to sleep on, so the call becomes a single poll.
        if (read || write || event_handle == nullptr) {
            return true;
        }
        const uint64_t now = NV_HAL::micros64();
        if (now >= deadline) {
            return true;
        }
        const uint64_t left = deadline - now;
        // The wait takes 32 bits, so longer timeouts are slept in pieces. After waking, the loop
        // tests everything again, because an event may concern the other direction.
        event_handle->wait(left > UINT32_MAX ? UINT32_MAX : uint32_t(left));
    }
}

bool CANIface::set_event_handle(NV_HAL::BinarySemaphore *handle)
{
    event_handle = handle;
    return true;
}

// Leaves the hardware as configure_accept_all set it, so every frame still reaches the receive
// queue whatever filters are passed.
bool CANIface::configureFilters(const CanFilterConfig *, uint16_t)
{
    return true;
}

// tx_overflow is not included: a send that found no free mailbox does not count as an error here.
uint32_t CANIface::getErrorCount() const
{
    return stats.tx_rejected + stats.tx_timedout + stats.tx_abort + stats.rx_overflow + stats.rx_errors +
           stats.num_busoff_err;
}

void CANIface::get_stats(ExpandingString &text)
{
    bus_stats_t s;
    {
        kernel::SysLock lock;
        // A copy gives consistent numbers and keeps the slow formatting outside the lock.
        s = stats;
    }
    text.printf("tx_requests:    %lu\n"
                "tx_rejected:    %lu\n"
                "tx_success:     %lu\n"
                "tx_timedout:    %lu\n"
                "tx_abort:       %lu\n"
                "rx_received:    %lu\n"
                "rx_overflow:    %lu\n"
                "rx_errors:      %lu\n"
                "num_busoff_err: %lu\n"
                "num_events:     %lu\n"
                "ESR:            %lx\n",
                (unsigned long)s.tx_requests, (unsigned long)s.tx_rejected, (unsigned long)s.tx_success,
                (unsigned long)s.tx_timedout, (unsigned long)s.tx_abort, (unsigned long)s.rx_received,
                (unsigned long)s.rx_overflow, (unsigned long)s.rx_errors, (unsigned long)s.num_busoff_err,
                (unsigned long)s.num_events, (unsigned long)s.esr);
}

// Uses the interrupt form of signal, so it is for the handlers only.
void CANIface::signal_event()
{
    if (event_handle != nullptr) {
        stats.num_events++;
        event_handle->signal_ISR();
    }
}

void CANIface::handle_tx_interrupt(uint64_t timestamp_us)
{
    const uint32_t tsr = bx::read(bx::TSR);
    for (uint8_t n = 0; n < NumTxMailboxes; n++) {
        if ((tsr & bx::tsr_bit(bx::TSR_RQCP, n)) == 0) {
            continue;
        }
        // Clearing RQCP also clears the mailbox's result bits in hardware, so TXOK is tested below
        // in the value read earlier.
        bx::write(bx::TSR, bx::tsr_bit(bx::TSR_RQCP, n));
        TxItem &item = tx_items[n];
        // A request that completed without TXOK, such as an aborted one, frees its mailbox but is
        // not counted as sent.
        if ((tsr & bx::tsr_bit(bx::TSR_TXOK, n)) == 0 || item.sent) {
            continue;
        }
        // A looped-back frame reaches the receive queue only once it has really gone out, stamped
        // with its transmit time.
        if (item.loopback) {
            CanRxItem rx{};
            rx.timestamp_us = timestamp_us;
            rx.flags = Loopback;
            rx.frame = item.frame;
            rx_queue.push(rx);
        }
        stats.tx_success++;
        stats.last_transmit_us = timestamp_us;
        item.sent = true;
    }
    signal_event();
    poll_error_flags();
}

void CANIface::handle_rx_interrupt(uint8_t fifo, uint64_t timestamp_us)
{
    const uint32_t rfr = bx::read(bx::RFR(fifo));
    if ((rfr & bx::RFR_FMP_MASK) == 0) {
        return;
    }
    // The hardware FIFO overran and lost a frame. The one at its head is still valid and is read
    // below.
    if ((rfr & bx::RFR_FOVR) != 0) {
        stats.rx_errors++;
        bx::write(bx::RFR(fifo), bx::RFR_FOVR);
    }

    CanRxItem item{};
    const uint32_t rir = bx::read(bx::RIR(fifo));
    if ((rir & bx::IR_IDE) != 0) {
        item.frame.id = NV_HAL::CANFrame::FlagEFF | (rir >> bx::IR_EXID_SHIFT);
    } else {
        item.frame.id = rir >> bx::IR_STID_SHIFT;
    }
    if ((rir & bx::IR_RTR) != 0) {
        item.frame.id |= NV_HAL::CANFrame::FlagRTR;
    }
    item.frame.dlc = uint8_t(bx::read(bx::RDTR(fifo)) & bx::DTR_DLC_MASK);
    const uint32_t low = bx::read(bx::RDLR(fifo));
    const uint32_t high = bx::read(bx::RDHR(fifo));
    memcpy(item.frame.data, &low, 4);
    memcpy(item.frame.data + 4, &high, 4);
    // Releases the FIFO entry, so identifier, length and data must have been read before. This
    // also happens when the queue turns out to be full, in which case the new frame is dropped.
    bx::write(bx::RFR(fifo), bx::RFR_RFOM);

    item.timestamp_us = timestamp_us;
    if (rx_queue.push(item)) {
        stats.rx_received++;
    } else {
        stats.rx_overflow++;
    }
    activity = true;
    signal_event();
    poll_error_flags();
}

void CANIface::tx_isr()
{
    if (ifaces[0] != nullptr) {
        ifaces[0]->handle_tx_interrupt(NV_HAL::micros64());
    }
}

void CANIface::rx0_isr()
{
    if (ifaces[0] != nullptr) {
        ifaces[0]->handle_rx_interrupt(0, NV_HAL::micros64());
    }
}

void CANIface::rx1_isr()
{
    if (ifaces[0] != nullptr) {
        ifaces[0]->handle_rx_interrupt(1, NV_HAL::micros64());
    }
}

// Polls for the controller to confirm a mode change, sleeping between looks, so it needs thread
// context and must not run under the kernel lock. The last read catches a change during the final
// sleep.
bool CANIface::wait_msr_inak(bool set)
{
    for (uint32_t waited = 0; waited < MODE_ACK_TIMEOUT_MS; waited++) {
        if (((bx::read(bx::MSR) & bx::MSR_INAK) != 0) == set) {
            return true;
        }
        kernel::sleep(1000);
    }
    return ((bx::read(bx::MSR) & bx::MSR_INAK) != 0) == set;
}

void CANIface::controller_reset()
{
    bx::write(bx::MCR, bx::MCR_RESET);
}

// Banks 0-13 are CAN1's; only bank 0 is active, accepting every frame into FIFO 0.
void CANIface::configure_accept_all()
{
    bx::write(bx::FMR, (bx::read(bx::FMR) & ~bx::FMR_CAN2SB_MASK) | bx::FMR_FINIT |
                           (uint32_t(CAN1_FILTER_BANKS) << bx::FMR_CAN2SB_SHIFT));
    const uint32_t own_banks = (1U << CAN1_FILTER_BANKS) - 1;
    // The banks are switched off before their mode, scale and target are changed.
    bx::write(bx::FA1R, 0);
    bx::write(bx::FM1R, 0);
    bx::write(bx::FS1R, own_banks);
    bx::write(bx::FFA1R, 0);
    bx::write(bx::FR1(0), 0);
    // A mask of zero compares no identifier bits, so every frame matches.
    bx::write(bx::FR2(0), 0);
    bx::write(bx::FA1R, 1);
    bx::write(bx::FMR, bx::read(bx::FMR) & ~bx::FMR_FINIT);
}

// Brings the controller up from reset and can be called again to change rate or mode. The timing
// register is writable only in initialisation mode, hence the order: enter it, clear the software
// state, set the timing, leave it. Returns false when the rate is impossible or the controller
// does not confirm a mode change.
bool CANIface::init(uint32_t target_bitrate, OperatingMode operating_mode)
{
    NV_HAL::can_log_text(LOG_DEBUG, LOG_TAG, "Bitrate %lu mode %d", (unsigned long)target_bitrate,
                         int(operating_mode));
    if (self_index >= NV_HAL::HAL::num_can) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "CAN drv init failed");
        return false;
    }
    // Registered before the interrupts are enabled, so that the handlers find the driver.
    ifaces[self_index] = this;
    NV_HAL::get_HAL_mutable().can[self_index] = this;
    bitrate = target_bitrate;
    mode = operating_mode;

    bx::clock_enable();
    bx::reset_pulse();
    // The handlers are installed once; a later init keeps them.
    if (!irq_enabled) {
        bx::enable_interrupts(InterruptPriority, tx_isr, rx0_isr, rx1_isr);
        irq_enabled = true;
    }

    // Leave sleep and enter initialisation mode, with the interrupts off.
    bx::write(bx::MCR, (bx::read(bx::MCR) & ~bx::MCR_SLEEP) | bx::MCR_INRQ);
    bx::write(bx::IER, 0);
    if (!wait_msr_inak(true)) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "MSR INAK not set");
        return false;
    }

    Timings timings;
    {
        kernel::SysLock lock;
        // Frames and mailbox records of an earlier session are dropped while the controller is off
        // the bus.
        rx_queue.clear();
        for (TxItem &item : tx_items) {
            item = TxItem{};
        }
        activity = false;
    }
    if (!computeTimings(bitrate, timings)) {
        controller_reset();
        return false;
    }
    NV_HAL::can_log_text(LOG_DEBUG, LOG_TAG, "Timings: presc=%u sjw=%u bs1=%u bs2=%u", unsigned(timings.prescaler),
                         unsigned(timings.sjw), unsigned(timings.bs1), unsigned(timings.bs2));

    bx::write(bx::MCR, bx::MCR_ABOM | bx::MCR_AWUM | bx::MCR_INRQ);
    bx::write(bx::BTR, (mode == SilentMode ? bx::BTR_SILM : 0) | (uint32_t(timings.sjw) << bx::BTR_SJW_SHIFT) |
                           (uint32_t(timings.bs1) << bx::BTR_TS1_SHIFT) |
                           (uint32_t(timings.bs2) << bx::BTR_TS2_SHIFT) | timings.prescaler);
    bx::write(bx::IER, bx::IER_TMEIE | bx::IER_FMPIE0 | bx::IER_FMPIE1);
    bx::write(bx::MCR, bx::read(bx::MCR) & ~bx::MCR_INRQ);
    // The controller leaves initialisation mode only after it has seen the bus idle, so a bus held
    // dominant ends here with a timeout.
    if (!wait_msr_inak(false)) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "MSR INAK not cleared");
        controller_reset();
        return false;
    }

    configure_accept_all();
    // Reached only after every step has succeeded.
    initialised = true;
    return true;
}

}  // namespace ChibiOS
