/*
 * Carries transfers between the DroneCAN library and the CAN interfaces of one driver. Outgoing
 * transfers are cut into frames on the library's queue under sem_tx, and processTx offers them to
 * each interface, clearing that interface's bit in the frame's mask once it is sent. processRx
 * drains the interfaces and feeds extended frames to the library under sem_rx, which calls back
 * into the handler list. init must run before transfers are queued or processed, and process ties
 * both directions together in a loop that sleeps on the event the interfaces signal.
 */
#include "can/dronecan/canard_interface.h"

#include <string.h>

#include "board/hal/system.h"
#include "can/manager/can_sensor.h"

namespace {

constexpr const char *LOG_TAG = "DroneCANIface";
constexpr uint8_t LOG_ERROR = 1;
constexpr uint8_t LOG_INFO = 3;

// An interface that has completed no transmission for this long is taken as down: frames
// it cannot take are given up for it instead of holding up the queue.
constexpr uint64_t IFACE_DOWN_US = 200000;

constexpr uint16_t ESC_RAW_COMMAND_ID = 1030;
constexpr uint16_t VENDOR_ESC_RAW_COMMAND_ID = 20100;

// The pool's lock: every transport of the process shares it, so that any thread may queue
// transfers while the CAN thread receives.
HAL_Semaphore pool_semaphore;

uint16_t identifier_data_type(uint32_t id)
{
    // In a message frame, bits 8 to 23 of the identifier hold the data type: 0x10040601 shifted
    // right by 8 is 0x100406, and the mask leaves 0x0406, which is 1030.
    return uint16_t((id >> 8) & 0xFFFF);
}

}  // namespace

void canard_allocate_sem_take(CanardPoolAllocator *)
{
    // The allocator argument is ignored, since one lock covers every pool.
    pool_semaphore.take_blocking();
}

void canard_allocate_sem_give(CanardPoolAllocator *)
{
    pool_semaphore.give();
}

CanardInterface::CanardInterface(uint8_t driver_index) : Canard::Interface(driver_index), canard() {}

void CanardInterface::init(void *mem_arena, size_t arena_size, uint8_t node_id)
{
    // The last argument becomes the user reference, from which the two static callbacks find their
    // way back to this object; it must therefore stay at the same address from here on.
    canardInit(&canard, mem_arena, arena_size, onTransferReception, shouldAcceptTransfer, this);
    canardSetLocalNodeID(&canard, node_id);
    // Set last, because the queueing and processing methods use this flag to keep away from the
    // library's state until it is laid out.
    initialized = true;
}

uint8_t CanardInterface::get_node_id() const
{
    return canardGetLocalNodeID(&canard);
}

bool CanardInterface::broadcast(const Canard::Transfer &transfer)
{
    return queue_transfer(CANARD_BROADCAST_NODE_ID, transfer);
}

bool CanardInterface::request(uint8_t destination_node_id, const Canard::Transfer &transfer)
{
    return queue_transfer(destination_node_id, transfer);
}

bool CanardInterface::respond(uint8_t destination_node_id, const Canard::Transfer &transfer)
{
    return queue_transfer(destination_node_id, transfer);
}

bool CanardInterface::queue_transfer(uint8_t destination_node_id, const Canard::Transfer &transfer)
{
    if (!initialized) {
        return false;
    }
    // Publishers on other threads and the sender share the queue, so the lock is held from here
    // until the frames are in it.
    WITH_SEMAPHORE(sem_tx);
    CanardTxTransfer tx{};
    tx.transfer_type = transfer.transfer_type;
    tx.data_type_signature = transfer.data_type_signature;
    tx.data_type_id = transfer.data_type_id;
    tx.inout_transfer_id = transfer.inout_transfer_id;
    tx.priority = transfer.priority;
    tx.payload = transfer.payload;
    tx.payload_len = transfer.payload_len;
    // Turns the relative timeout into an absolute time: 20 ms asked for at 1,000,000 us gives
    // 1,020,000. The widening comes before the multiplication, so a long timeout does not wrap at
    // 32 bits.
    tx.deadline_usec = NV_HAL::micros64() + uint64_t(transfer.timeout_ms) * 1000;
    // One bit for each interface still to send the frame: two interfaces give (1 << 2) - 1 = 3,
    // binary 11.
    tx.iface_mask = uint8_t((1U << num_ifaces) - 1);
    // The transfer type makes the choice, not the destination; a broadcast ignores the node id
    // passed in.
    const int16_t result = transfer.transfer_type == CanardTransferTypeBroadcast
                               ? canardBroadcastObj(&canard, &tx)
                               : canardRequestOrRespondObj(&canard, destination_node_id, &tx);
    // A positive result is the number of frames queued. Zero or less counts as one error for the
    // whole transfer, however many frames it would have needed.
    if (result <= 0) {
        stats.tx_errors++;
        return false;
    }
    // Counted on queueing, and once per frame even when several interfaces are to send it.
    stats.tx_frames += uint32_t(result);
    return true;
}

bool CanardInterface::shouldAcceptTransfer(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                           uint16_t data_type_id, CanardTransferType transfer_type, uint8_t)
{
    const CanardInterface *self = static_cast<const CanardInterface *>(canardGetUserReference(ins));
    // Only data types with a handler on this driver index are put together; the handler list also
    // fills in the signature that the library needs for the transfer's checksum.
    return Canard::HandlerList::accept_transfer(self->get_index(), data_type_id, transfer_type,
                                                *out_data_type_signature);
}

void CanardInterface::onTransferReception(CanardInstance *ins, CanardRxTransfer *transfer)
{
    const CanardInterface *self = static_cast<const CanardInterface *>(canardGetUserReference(ins));
    Canard::HandlerList::deliver(self->get_index(), *transfer);
}

void CanardInterface::send_on_interface(uint8_t i, bool raw_commands_only, uint64_t now)
{
    NV_HAL::CANIface *iface = ifaces[i];
    const uint8_t bit = uint8_t(1U << i);
    const NV_HAL::CANIface::bus_stats_t *iface_stats = iface->get_statistics();
    // The first comparison keeps the unsigned subtraction from wrapping if the last transmission
    // is later than `now`. With `now` at 5,000,000 and the last one at 4,790,000, the gap of
    // 210,000 us marks the interface as down. Without statistics it counts as up.
    const bool down = iface_stats != nullptr && now >= iface_stats->last_transmit_us &&
                      now - iface_stats->last_transmit_us >= IFACE_DOWN_US;
    for (CanardCANFrame *f = canardPeekTxQueue(&canard); f != nullptr; f = canardNextTxFrame(&canard, f)) {
        if (raw_commands_only) {
            const uint16_t type = identifier_data_type(f->id);
            if (type != ESC_RAW_COMMAND_ID && type != VENDOR_ESC_RAW_COMMAND_ID) {
                // Other frames are stepped over but stay queued with their masks unchanged, for a
                // later full pass.
                continue;
            }
        }
        const NV_HAL::CANFrame frame(f->id | NV_HAL::CANFrame::FlagEFF, f->data, f->data_len);
        bool read = false;
        bool write = true;
        // A timeout of 0 makes this a poll; `write` goes in as the wish and comes back as whether
        // the interface has room.
        iface->select(read, write, &frame, 0);
        // A frame already sent here, or past its deadline, fails this test with `write` still
        // true, so the loop goes on to the next frame without touching it.
        if (write && (f->iface_mask & bit) != 0 && f->deadline_usec >= now) {
            if (iface->send(frame, f->deadline_usec, 0) >= 1) {
                f->iface_mask = uint8_t(f->iface_mask & ~bit);
                continue;
            }
            // A refused frame is treated like a full interface, so both cases share the decision
            // below.
            write = false;
        }
        if (!write) {
            if (!down) {
                return;  // the interface is busy: the rest waits, in order
            }
            // Gives the frame up for this interface alone; the bits of the others stay, so a dead
            // bus does not cost the working one its frames.
            f->iface_mask = uint8_t(f->iface_mask & ~bit);
        }
    }
}

void CanardInterface::processTx(bool raw_commands_only)
{
    if (!initialized) {
        return;
    }
    WITH_SEMAPHORE(sem_tx);
    // Read once, so all interfaces judge the deadlines in this pass against the same time.
    const uint64_t now = NV_HAL::micros64();
    for (uint8_t i = 0; i < num_ifaces && canardPeekTxQueue(&canard) != nullptr; i++) {
        send_on_interface(i, raw_commands_only, now);
    }
}

void CanardInterface::processRx()
{
    if (!initialized) {
        return;
    }
    for (uint8_t i = 0; i < num_ifaces; i++) {
        NV_HAL::CANIface *iface = ifaces[i];
        // Drains one interface completely before turning to the next; it ends when select reports
        // nothing to read or receive yields no frame.
        for (;;) {
            bool read = true;
            bool write = false;
            if (!iface->select(read, write, nullptr, 0) || !read) {
                break;
            }
            NV_HAL::CANFrame frame;
            uint64_t timestamp_us = 0;
            NV_HAL::CANIface::CanIOFlags flags = 0;
            if (iface->receive(frame, timestamp_us, flags) < 1) {
                break;
            }
            // Standard frames never reach the DroneCAN library: the 11-bit driver takes them, or
            // they are dropped when none is attached. Its handler runs without sem_rx held.
            if (!frame.isExtended()) {
                if (aux_11bit_driver != nullptr) {
                    aux_11bit_driver->handle_frame(frame);
                }
                continue;
            }
            CanardCANFrame rx{};
            rx.id = frame.id;
            rx.data_len = NV_HAL::CANFrame::dlcToDataLength(frame.dlc);
            // The copy is capped at the room in rx.data, whatever length the frame's code stands
            // for.
            memcpy(rx.data, frame.data, rx.data_len < sizeof(rx.data) ? rx.data_len : sizeof(rx.data));
            rx.iface_id = i;
            int16_t result;
            {
                // Held for one frame at a time. The reception callback runs inside this call, so
                // the transfer handlers execute with sem_rx held.
                WITH_SEMAPHORE(sem_rx);
                result = canardHandleRxFrame(&canard, &rx, timestamp_us);
            }
            count_rx_result(result);
        }
    }
}

void CanardInterface::count_rx_result(int16_t result)
{
    switch (result) {
    case CANARD_OK:
        stats.rx_frames++;
        break;
    case CANARD_ERROR_OUT_OF_MEMORY:
        stats.rx_error_oom++;
        break;
    case CANARD_ERROR_RX_MISSED_START:
        stats.rx_error_missed_start++;
        break;
    case CANARD_ERROR_RX_WRONG_TOGGLE:
        stats.rx_error_wrong_toggle++;
        break;
    case CANARD_ERROR_RX_UNEXPECTED_TID:
        stats.rx_ignored_unexpected_tid++;
        break;
    case CANARD_ERROR_RX_SHORT_FRAME:
        stats.rx_error_short_frame++;
        break;
    case CANARD_ERROR_RX_BAD_CRC:
        stats.rx_error_bad_crc++;
        break;
    case CANARD_ERROR_RX_WRONG_ADDRESS:
        stats.rx_ignored_wrong_address++;
        break;
    // Both results mean a frame that no one here has a use for, so they share a counter and are
    // kept apart from real errors.
    case CANARD_ERROR_RX_NOT_WANTED:
    case CANARD_ERROR_RX_INCOMPATIBLE_PACKET:
        stats.rx_ignored_not_wanted++;
        break;
    default:
        stats.rx_error_internal++;
        break;
    }
}

void CanardInterface::process(uint32_t timeout_ms)
{
    // The work is done before the time is checked, so a timeout of 0 still gives one full pass.
    const uint64_t deadline = NV_HAL::micros64() + uint64_t(timeout_ms) * 1000;
    for (;;) {
        processRx();
        processTx(false);
        if (initialized) {
            // sem_rx first, then sem_tx: a handler that sends from within reception takes them in
            // the same order. Reversing it here could deadlock the two threads.
            WITH_SEMAPHORE(sem_rx);
            WITH_SEMAPHORE(sem_tx);
            canardCleanupStaleTransfers(&canard, NV_HAL::micros64());
        }
        const uint64_t now = NV_HAL::micros64();
        if (now >= deadline) {
            return;
        }
        const uint64_t left = deadline - now;
        // The wait takes 32 bits of microseconds, about 4295 seconds. A timeout of 5,000,000 ms
        // leaves 5,000,000,000 us, so the first sleep is cut to the limit and the loop sleeps
        // again for the rest.
        event_sem.wait(left > UINT32_MAX ? UINT32_MAX : uint32_t(left));
    }
}

bool CanardInterface::add_interface(NV_HAL::CANIface *iface)
{
    if (num_ifaces >= MAX_INTERFACES) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "DroneCANIfaceMgr: Num Ifaces Exceeded\n");
        return false;
    }
    if (iface == nullptr) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "DroneCANIfaceMgr: Iface Null\n");
        return false;
    }
    if (has_interface(iface)) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "DroneCANIfaceMgr: Iface already added\n");
        return false;
    }
    // Done before the interface is stored, so one that cannot wake the process loop never enters
    // the list.
    if (!iface->set_event_handle(&event_sem)) {
        NV_HAL::can_log_text(LOG_ERROR, LOG_TAG, "DroneCANIfaceMgr: Setting event handle failed\n");
        return false;
    }
    // The slot is filled before the count rises, since the loops over the interfaces trust each
    // slot below num_ifaces.
    ifaces[num_ifaces] = iface;
    NV_HAL::can_log_text(LOG_INFO, LOG_TAG, "DroneCANIfaceMgr: Successfully added interface %d\n", int(num_ifaces));
    num_ifaces++;
    return true;
}

bool CanardInterface::has_interface(const NV_HAL::CANIface *iface) const
{
    // Walks the empty slots too, which are null; add_interface rejects null beforehand, or it
    // would match one of them and be reported as already added.
    for (const NV_HAL::CANIface *added : ifaces) {
        if (added == iface) {
            return true;
        }
    }
    return false;
}

bool CanardInterface::add_11bit_driver(CANSensor *driver)
{
    if (aux_11bit_driver != nullptr) {
        return false;
    }
    // Only the pointer is kept, so the driver must outlive this object's reception.
    aux_11bit_driver = driver;
    return true;
}

bool CanardInterface::write_aux_frame(NV_HAL::CANFrame &frame, uint64_t deadline_us)
{
    // Bypasses the queue, but the lock keeps the frame from being sent in the middle of a
    // processTx pass. An interface that is full is not tried again.
    WITH_SEMAPHORE(sem_tx);
    bool sent = false;
    for (uint8_t i = 0; i < num_ifaces; i++) {
        if (ifaces[i]->send(frame, deadline_us, 0) > 0) {
            sent = true;
        }
    }
    return sent;
}

CanardPoolAllocatorStatistics CanardInterface::pool_statistics()
{
    return canardGetPoolAllocatorStatistics(&canard);
}

uint16_t CanardInterface::tx_queue_length()
{
    WITH_SEMAPHORE(sem_tx);
    return canardTxQueueLength(&canard);
}
