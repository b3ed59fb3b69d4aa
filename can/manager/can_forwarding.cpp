// The CAN manager's frame forwarding: bus frames to the ground station that asked for
// them, frames from a ground station onto the bus, and the forwarding filter.
#include <string.h>

#include <initializer_list>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "can/manager/can_manager.h"
#include "core/common/sorted_list.h"
#include "gcs/gcs.h"

namespace {

// Without a new forwarding command for this long, in milliseconds, can_frame_callback()
// unregisters itself.
constexpr uint32_t FORWARD_TIMEOUT_MS = 5000;
// Spaces out the timeout check: the counter is compared before it is raised, so counts 0 to 99
// skip the check and the 101st frame makes it.
constexpr uint8_t FRAMES_PER_TIMEOUT_CHECK = 100;
constexpr uint64_t GCS_FRAME_DEADLINE_US = 2000;

// The 16-bit id a filter matches: 0 for a frame of an anonymous or unaddressed sender,
// the service type for a service frame, else the message type.
uint16_t filter_id_of(const NV_HAL::CANFrame &frame)
{
    // The mask leaves the identifier bits. For example, 0x1803F20A has a low byte of 0x0A with bit
    // 7 clear, so it is a message of type 0x03F2 (1010); 0x1E0B8AFF has bit 7 set, so it is a
    // service frame of type 0x0B (11).
    const uint32_t id = frame.id & NV_HAL::CANFrame::MaskExtID;
    if ((id & 0xFFU) == 0) {
        return 0;
    }
    if ((id & 0x80U) != 0) {
        return uint16_t((id >> 16) & 0xFFU);
    }
    return uint16_t((id >> 8) & 0xFFFFU);
}

}  // namespace

// Starts, renews or stops forwarding. Bus 0 removes the callback, bus 1 registers it and restarts
// the timeout, and other numbers are refused. The semaphore is held from before the registration
// until the destination is stored, so a frame that arrives in between waits in
// can_frame_callback() and then sees the new channel.
bool NV_CANManager::handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                                       const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(can_forward.sem);
    if (!(packet.param1 >= -1.0f && packet.param1 <= 255.0f)) {
        return false;  // no bus number (NaN included)
    }
    // The conversion drops the fraction, so 1.9 selects bus 1 and -0.5 counts as 0 and stops
    // forwarding. The range check has to come first, because converting NaN or a value too large
    // for an int is undefined.
    const int bus = int(packet.param1);
    NV_HAL::CANIface *iface = hal.can[0];
    if (bus == 0) {
        if (iface != nullptr) {
            iface->register_frame_callback(NV_HAL::CANIface::FrameCallback{});
        }
        return true;
    }
    if (bus != 1 || iface == nullptr) {
        return false;
    }
    NV_HAL::CANIface::FrameCallback callback;
    callback.object = this;
    callback.function = can_frame_callback_entry;
    if (!iface->register_frame_callback(callback)) {
        return false;
    }
    // Stored after the registration has succeeded, so a refused request leaves the previous
    // destination and its timeout as they were.
    can_forward.chan = chan;
    can_forward.last_callback_enable_ms = NV_HAL::millis();
    can_forward.system_id = msg.sysid;
    can_forward.component_id = msg.compid;
    return true;
}

void NV_CANManager::can_frame_callback_entry(void *manager, uint8_t bus, const NV_HAL::CANFrame &frame)
{
    static_cast<NV_CANManager *>(manager)->can_frame_callback(bus, frame);
}

// Runs for a bus frame while the callback is registered. The timeout is examined here and nowhere
// else, so on a silent bus an expired request stays registered until enough frames have come in.
void NV_CANManager::can_frame_callback(uint8_t bus, const NV_HAL::CANFrame &frame)
{
    WITH_SEMAPHORE(can_forward.sem);
    if (can_forward.frame_counter++ == FRAMES_PER_TIMEOUT_CHECK) {
        can_forward.frame_counter = 0;
        // Forwarding lasts while the ground station repeats its request.
        if (NV_HAL::millis() - can_forward.last_callback_enable_ms > FORWARD_TIMEOUT_MS) {
            if (NV_HAL::CANIface *iface = hal.can[bus < NV_HAL::HAL::num_can ? bus : 0]) {
                iface->register_frame_callback(NV_HAL::CANIface::FrameCallback{});
            }
            return;
        }
    }
    // Taken after the forwarding semaphore and held through the send, so that the space measured
    // in send_forwarded_frame() is still there when the message is written.
    WITH_SEMAPHORE(comm_chan_lock(can_forward.chan));
    if (!frame_passes_filter(frame)) {
        return;
    }
    send_forwarded_frame(bus, frame);
}

// An empty list lets all frames through. Otherwise the binary search needs the ids in ascending
// order, which the filter methods below maintain.
bool NV_CANManager::frame_passes_filter(const NV_HAL::CANFrame &frame) const
{
    return can_forward.num_filter_ids == 0 ||
           bisect_search_uint16(can_forward.filter_ids, can_forward.num_filter_ids, filter_id_of(frame));
}

// Under the forwarding semaphore and the channel's lock.
void NV_CANManager::send_forwarded_frame(uint8_t bus, const NV_HAL::CANFrame &frame)
{
    const mavlink_channel_t chan = can_forward.chan;
    const uint8_t length = NV_HAL::CANFrame::dlcToDataLength(frame.dlc);
    const bool fd = frame.isCanFDFrame();
    const uint16_t payload = fd ? MAVLINK_MSG_ID_CANFD_FRAME_LEN : MAVLINK_MSG_ID_CAN_FRAME_LEN;
    // A message that does not fit is dropped and reported, not queued, so a slow link loses frames
    // but does not hold up the CAN callback.
    if (comm_get_txspace(chan) < GCS_MAVLINK::packet_overhead_chan(chan) + payload) {
        gcs_out_of_space_to_send(chan);
        return;
    }
    if (fd) {
        // The message carries 64 data bytes, while the frame may hold fewer; the zeroed copy keeps
        // the send from reading past frame.data.
        uint8_t data[64] = {};
        memcpy(data, frame.data, sizeof(frame.data));
        mavlink_msg_canfd_frame_send(chan, frame.id, can_forward.system_id, can_forward.component_id, bus, length,
                                     data);
    } else {
        mavlink_msg_can_frame_send(chan, frame.id, can_forward.system_id, can_forward.component_id, bus, length,
                                   frame.data);
    }
}

// --- Frames from the ground station -------------------------------------------------

bool NV_CANManager::allocate_frame_buffer()
{
    if (frame_buffer != nullptr) {
        return true;
    }
    // Tries smaller queues when memory is short, from 20 frames down to 1. The size check also
    // rejects a buffer object whose own storage could not be allocated. If all sizes fail, the
    // next frame from the ground station tries again.
    for (uint32_t records : {20U, 10U, 5U, 2U, 1U}) {
        auto *buffer = new (std::nothrow) ObjectBuffer<BufferFrame>(records);
        if (buffer != nullptr && buffer->get_size() == records) {
            frame_buffer = buffer;
            break;
        }
        delete buffer;
    }
    if (frame_buffer == nullptr) {
        return false;
    }
    // Reached once, because later calls return at the top when the buffer exists. The IO process
    // sends what the interface had no room for.
    hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&NV_CANManager::process_frame_buffer, NV_CANManager));
    return true;
}

void NV_CANManager::handle_can_frame(const mavlink_message_t &msg)
{
    if (!allocate_frame_buffer()) {
        return;
    }
    BufferFrame record{};
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_CAN_FRAME: {
        mavlink_can_frame_t p;
        mavlink_msg_can_frame_decode(&msg, &p);
        // Frame messages count the port from 0, unlike the forwarding command and the filter
        // message, which call it bus 1. Since p.bus must be 0, the zeroed record.bus is already
        // right. The length check comes before the data is copied into the frame.
        if (p.bus != 0 || hal.can[0] == nullptr || p.len > NV_HAL::CANFrame::MaxDataLen) {
            return;
        }
        record.frame = NV_HAL::CANFrame(p.id, p.data, p.len, false);
        break;
    }
    case MAVLINK_MSG_ID_CANFD_FRAME: {
        mavlink_canfd_frame_t p;
        mavlink_msg_canfd_frame_decode(&msg, &p);
        if (p.bus != 0 || hal.can[0] == nullptr || p.len > NV_HAL::CANFrame::MaxDataLen) {
            return;
        }
        record.frame = NV_HAL::CANFrame(p.id, p.data, p.len, true);
        break;
    }
    default:
        return;
    }
    {
        // The block releases the semaphore before process_frame_buffer() takes it for itself.
        WITH_SEMAPHORE(_sem);
        frame_buffer->push(record);
    }
    process_frame_buffer();
}

// Sends the frames from the ground station in order. A frame the interface has no room
// for stays for the next call; one it can never send is dropped, so that it does not hold
// back every frame behind it.
void NV_CANManager::process_frame_buffer()
{
    while (true) {
        // Held from peek to pop: this runs from the IO process and from handle_can_frame(), and
        // without the lock both could send the same frame and then pop two. It is released between
        // frames.
        WITH_SEMAPHORE(_sem);
        BufferFrame record;
        if (frame_buffer == nullptr || !frame_buffer->peek(record)) {
            return;
        }
        NV_HAL::CANIface *iface = record.bus < NV_HAL::HAL::num_can ? hal.can[record.bus] : nullptr;
        const int16_t sent = iface == nullptr ? -1
                                              : iface->send(record.frame, NV_HAL::micros64() + GCS_FRAME_DEADLINE_US,
                                                            NV_HAL::CANIface::IsForwardedFrame);
        if (sent == 0) {
            return;
        }
        frame_buffer->pop();
    }
}

// --- Filter ----------------------------------------------------------------------------

void NV_CANManager::handle_can_filter_modify(const mavlink_message_t &msg)
{
    mavlink_can_filter_modify_t p;
    mavlink_msg_can_filter_modify_decode(&msg, &p);
    if (p.bus != 1 || hal.can[0] == nullptr || p.num_ids > MAX_FILTER_IDS) {
        return;
    }
    WITH_SEMAPHORE(can_forward.sem);
    uint16_t ids[MAX_FILTER_IDS];
    // Works on a local copy, sorted because the comparison, merge and removal below expect
    // ascending ids. The num_ids check above keeps the copy within the array.
    memcpy(ids, p.ids, p.num_ids * sizeof(ids[0]));
    insertion_sort_uint16(ids, p.num_ids);
    switch (p.operation) {
    case 0:
        replace_filter(ids, p.num_ids);
        break;
    case 1:
        add_to_filter(ids, p.num_ids);
        break;
    case 2:
        remove_from_filter(ids, p.num_ids);
        break;
    default:
        break;
    }
}

// Puts `count` ids in place of the list; false, with the list unchanged, without memory.
bool NV_CANManager::set_filter(uint16_t *ids, uint16_t count)
{
    // Compacts the caller's array in place, so callers pass scratch copies: 5, 5, 9 becomes 5, 9
    // with a count of 2. The new list is allocated before the old one is freed, and a count of 0
    // stores a null list, which forwards everything.
    count = remove_duplicates_uint16(ids, count);
    uint16_t *list = nullptr;
    if (count > 0) {
        list = new (std::nothrow) uint16_t[count];
        if (list == nullptr) {
            return false;
        }
        memcpy(list, ids, count * sizeof(list[0]));
    }
    delete[] can_forward.filter_ids;
    can_forward.filter_ids = list;
    can_forward.num_filter_ids = count;
    return true;
}

void NV_CANManager::replace_filter(const uint16_t *ids, uint8_t count)
{
    if (count == can_forward.num_filter_ids &&
        (count == 0 || memcmp(ids, can_forward.filter_ids, count * sizeof(ids[0])) == 0)) {
        return;
    }
    uint16_t list[MAX_FILTER_IDS];
    memcpy(list, ids, count * sizeof(list[0]));
    set_filter(list, count);
}

void NV_CANManager::add_to_filter(const uint16_t *ids, uint8_t count)
{
    // All the ids are already listed, or none were given, so there is nothing to allocate.
    if (common_list_uint16(can_forward.filter_ids, can_forward.num_filter_ids, ids, count) == count) {
        return;
    }
    // The count is 16 bits: a list that would outgrow it stays as it is.
    if (uint32_t(can_forward.num_filter_ids) + count > UINT16_MAX) {
        return;
    }
    // An upper bound, since shared ids are counted twice: 3, 7 plus 7, 9 gives four entries,
    // sorted to 3, 7, 7, 9, and set_filter() cuts them to 3, 7, 9.
    const uint16_t total = uint16_t(can_forward.num_filter_ids + count);
    uint16_t *merged = new (std::nothrow) uint16_t[total];
    if (merged == nullptr) {
        return;
    }
    memcpy(merged, can_forward.filter_ids, can_forward.num_filter_ids * sizeof(merged[0]));
    memcpy(&merged[can_forward.num_filter_ids], ids, count * sizeof(merged[0]));
    insertion_sort_uint16(merged, total);
    set_filter(merged, total);
    delete[] merged;
}

void NV_CANManager::remove_from_filter(const uint16_t *ids, uint8_t count)
{
    // Nothing to remove; this also covers an empty filter, so the allocation below has at least
    // one entry.
    if (common_list_uint16(can_forward.filter_ids, can_forward.num_filter_ids, ids, count) == 0) {
        return;
    }
    uint16_t *list = new (std::nothrow) uint16_t[can_forward.num_filter_ids];
    if (list == nullptr) {
        return;
    }
    memcpy(list, can_forward.filter_ids, can_forward.num_filter_ids * sizeof(list[0]));
    // For example, 3, 7, 9 without 7, 8 leaves 3, 9. Removing the last id leaves an empty filter,
    // which passes all frames again.
    const uint16_t left = remove_list_uint16(list, can_forward.num_filter_ids, ids, count);
    set_filter(list, left);
    delete[] list;
}
