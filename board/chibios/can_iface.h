#pragma once

#include <cstdint>

#include "board/hal/can_iface.h"
#include "board/hal/object_buffer.h"

namespace ChibiOS {

// The CAN interface on the processor's first bxCAN controller (CAN1). Frames go straight
// into the three transmit mailboxes; received frames are taken out of the two receive FIFOs
// in interrupts and queued, with their time stamps, for the CAN thread.
class CANIface : public NV_HAL::CANIface {
public:
    static constexpr uint8_t NumTxMailboxes = 3;
    static constexpr uint16_t NumFilters = 14;
    static constexpr uint32_t RxQueueRecords = 127;  // a 4096-byte ring of 32-byte records
    static constexpr uint8_t InterruptPriority = 3;

    // The bit timing of one bit rate, as the timing register takes it.
    struct Timings {
        uint16_t prescaler;  // register value: divider - 1
        uint8_t sjw;
        uint8_t bs1;         // register value: segment - 1
        uint8_t bs2;         // register value: segment - 1
    };

    // Only interface 0 exists; any other index stops the system.
    explicit CANIface(uint8_t index);

    using NV_HAL::CANIface::init;
    bool init(uint32_t bitrate, OperatingMode mode) override;
    int16_t send(const NV_HAL::CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags) override;
    int16_t receive(NV_HAL::CANFrame &frame, uint64_t &timestamp_us, CanIOFlags &flags) override;
    bool select(bool &read, bool &write, const NV_HAL::CANFrame *pending_tx, uint64_t timeout_us) override;
    bool set_event_handle(NV_HAL::BinarySemaphore *handle) override;
    // Leaves the accept-all filter in place.
    bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) override;
    uint16_t getNumFilters() const override { return NumFilters; }
    uint32_t getErrorCount() const override;
    void get_stats(ExpandingString &text) override;
    const bus_stats_t *get_statistics() const override { return &stats; }
    bool is_busoff() const override { return false; }
    void clear_rx() override;
    bool is_initialized() const override { return initialised; }
    int8_t get_iface_num() const override { return int8_t(self_index); }
    bool add_to_rx_queue(const CanRxItem &item) override;

    // Time of the last completed transmission (us since boot), 0 before the first.
    uint64_t last_tx_time_us() const { return stats.last_transmit_us; }
    // Whether anything was received since initialisation.
    bool had_activity() const { return activity; }

    // The timing of `bitrate` on the controller's clock; false when it has none.
    static bool computeTimings(uint32_t bitrate, Timings &out);

    // Interrupt side.
    void handle_tx_interrupt(uint64_t timestamp_us);
    void handle_rx_interrupt(uint8_t fifo, uint64_t timestamp_us);

private:
    struct TxItem {
        uint64_t deadline;
        NV_HAL::CANFrame frame;
        bool loopback;
        bool abort_on_error;
        bool aborted;
        bool sent;
    };

    bool wait_msr_inak(bool set);
    void controller_reset();
    void configure_accept_all();
    bool can_accept_new_tx_frame(const NV_HAL::CANFrame &frame) const;
    bool mailbox_waiting(uint8_t n) const;
    void check_tx_timeouts();
    void poll_error_flags();
    void abort_mailbox(uint8_t n);
    void signal_event();

    static void tx_isr();
    static void rx0_isr();
    static void rx1_isr();

    const uint8_t self_index;
    ObjectBuffer<CanRxItem> rx_queue;
    TxItem tx_items[NumTxMailboxes] = {};
    NV_HAL::BinarySemaphore *event_handle = nullptr;
    uint32_t bitrate = 0;
    OperatingMode mode = NormalMode;
    bool irq_enabled = false;
    bool initialised = false;
    bool activity = false;
    bus_stats_t stats = {};
};

}  // namespace ChibiOS
