#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/can_iface.h"
#include "platform/dronecan/canard.h"
#include "platform/dronecan/canard_wrappers.h"

class CANSensor;

// The DroneCAN transport of one CAN driver: transfers from the typed publishers, clients
// and servers become queued frames, queued frames go to the interfaces before their
// deadlines, received extended frames are put together into transfers for the handlers of
// this driver index, and standard frames go to the one 11-bit sensor driver beside it.
class CanardInterface : public Canard::Interface {
public:
    static constexpr uint8_t MAX_INTERFACES = 2;

    // The protocol statistics, in the order the node publishes them.
    struct Statistics {
        uint32_t tx_frames;
        uint32_t tx_errors;
        uint32_t rx_frames;
        uint16_t rx_error_oom;
        uint16_t rx_error_internal;
        uint16_t rx_error_missed_start;
        uint16_t rx_error_wrong_toggle;
        uint16_t rx_error_short_frame;
        uint16_t rx_error_bad_crc;
        uint16_t rx_ignored_wrong_address;
        uint16_t rx_ignored_not_wanted;
        uint16_t rx_ignored_unexpected_tid;
    };

    explicit CanardInterface(uint8_t driver_index);

    // Lays the transport out on the arena and takes the node id; nothing is sent or
    // received before.
    void init(void *mem_arena, size_t arena_size, uint8_t node_id);

    bool broadcast(const Canard::Transfer &transfer) override;
    bool request(uint8_t destination_node_id, const Canard::Transfer &transfer) override;
    bool respond(uint8_t destination_node_id, const Canard::Transfer &transfer) override;
    uint8_t get_node_id() const override;

    // Moves queued frames to the interfaces; with `raw_commands_only` only ESC commands
    // (data types 1030 and 20100), which the main loop sends right after computing them.
    void processTx(bool raw_commands_only);
    // Takes every frame the interfaces hold.
    void processRx();
    // Receives, sends and cleans up until `timeout_ms` has passed, sleeping until the
    // interfaces report activity.
    void process(uint32_t timeout_ms);

    bool add_interface(NV_HAL::CANIface *iface);
    // Attaches the one 11-bit sensor driver; false when one is attached already.
    bool add_11bit_driver(CANSensor *driver);
    // Sends a frame of the 11-bit driver on every interface; true when any took it.
    bool write_aux_frame(NV_HAL::CANFrame &frame, uint64_t deadline_us);

    Statistics get_statistics() const { return stats; }
    // The transport's pool in blocks.
    CanardPoolAllocatorStatistics pool_statistics();
    // Frames queued and not yet sent on every interface or dropped.
    uint16_t tx_queue_length();

    // The transport's reception callbacks.
    static bool shouldAcceptTransfer(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                     uint16_t data_type_id, CanardTransferType transfer_type, uint8_t source_node_id);
    static void onTransferReception(CanardInstance *ins, CanardRxTransfer *transfer);

private:
    bool queue_transfer(uint8_t destination_node_id, const Canard::Transfer &transfer);
    void count_rx_result(int16_t result);
    bool has_interface(const NV_HAL::CANIface *iface) const;
    // Sends what interface `i` can take now; false when the queue has become empty.
    void send_on_interface(uint8_t i, bool raw_commands_only, uint64_t now);

    CanardInstance canard;
    NV_HAL::CANIface *ifaces[MAX_INTERFACES] = {};
    uint8_t num_ifaces = 0;
    HAL_BinarySemaphore event_sem;
    HAL_Semaphore sem_rx;
    HAL_Semaphore sem_tx;
    CANSensor *aux_11bit_driver = nullptr;
    bool initialized = false;
    Statistics stats = {};
};
