/*
 * Cuts outgoing transfers into CAN frames and rebuilds transfers from received frames, with queued
 * frames, reception states and long payloads all held in one pool of equal blocks linked by 16-bit
 * index. Sending checks the transfer, builds the identifier, and has enqueue() fill frames that
 * push_tx() sorts into the transmit queue, from which the program peeks and pops. A received frame
 * is parsed, offered to should_accept, matched to the state of its descriptor, and run through
 * receive_into_state(), which calls on_reception once a transfer is complete. canardInit() must
 * run before anything else, because it builds the free list and empties both lists.
 */
#include "platform/dronecan/canard.h"

#include <stddef.h>
#include <string.h>

namespace {

// Ends each list and stands for "no block", so no real block may have this index; canardInit()
// limits the pool size accordingly.
constexpr uint16_t NO_BLOCK = 0xFFFF;

constexpr uint8_t TAIL_START = 0x80;
constexpr uint8_t TAIL_END = 0x40;
constexpr uint8_t TAIL_TOGGLE = 0x20;
// Seven bytes: the last data byte of a frame is the tail byte with the flags and the transfer id.
constexpr uint8_t SINGLE_FRAME_PAYLOAD = CANARD_CAN_FRAME_MAX_DATA_LEN - 1;
constexpr uint16_t ANONYMOUS_DISCRIMINATOR_MASK = 0x3FFF;

// A queued frame.
struct TxItem {
    // Index of the next queued frame while the block is in the transmit queue. It shares the
    // block's first two bytes with the free-list link that release() writes.
    uint16_t next;
    CanardCANFrame frame;
};

// What a reception state knows of the transfer of one descriptor (kind, data type,
// source, destination). The first payload bytes live here, the rest in a chain of buffer
// blocks.
constexpr size_t RX_HEAD_BYTES = 8;
struct RxState {
    uint16_t next;
    uint16_t buffer;  // first buffer block
    uint16_t payload_len;
    uint16_t payload_crc;     // the CRC the first frame carried
    uint16_t calculated_crc;  // over the signature and the payload so far
    uint8_t transfer_id;      // the one expected next
    uint8_t toggle : 1;
    uint8_t in_progress : 1;  // a start frame was taken, the end frame not yet
    uint8_t fresh : 1;        // nothing received yet
    // Two bits hold interfaces 0 to 3, hence the mask with 3 wherever this field is set or
    // compared.
    uint8_t iface_id : 2;
    uint32_t descriptor;
    uint64_t timestamp_usec;  // first frame of the current transfer
    // A payload of up to 8 bytes fits here and takes no further block.
    uint8_t head[RX_HEAD_BYTES];
};

// 32 bytes less the 2-byte link leave 30 payload bytes in each buffer block.
constexpr size_t BUFFER_BYTES = CANARD_MEM_BLOCK_SIZE - sizeof(uint16_t);
struct RxBuffer {
    uint16_t next;
    uint8_t data[BUFFER_BYTES];
};

static_assert(sizeof(TxItem) <= CANARD_MEM_BLOCK_SIZE, "a queued frame fits one block");
static_assert(sizeof(RxState) <= CANARD_MEM_BLOCK_SIZE, "a reception state fits one block");
static_assert(sizeof(RxBuffer) <= CANARD_MEM_BLOCK_SIZE, "a buffer fits one block");

// ---- pool ------------------------------------------------------------------------------

class PoolLock {
public:
    // Holds the pool lock for the life of the object, so early returns give it back too. Methods
    // that hold one call allocate() or release(), which take it again, so the lock has to be
    // recursive.
    explicit PoolLock(CanardPoolAllocator &pool) : pool_(pool) { canard_allocate_sem_take(&pool_); }
    ~PoolLock() { canard_allocate_sem_give(&pool_); }
    // A copy would give the lock back a second time.
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    CanardPoolAllocator &pool_;
};

uint8_t *block_at(const CanardPoolAllocator &pool, uint16_t index)
{
    return pool.blocks + size_t(index) * CANARD_MEM_BLOCK_SIZE;
}

// Views a block as the type stored in it. The index must be that of a real block, since NO_BLOCK
// would give an address beyond the pool, and the caller must know which type the block holds.
template <typename T>
T *block(const CanardInstance *ins, uint16_t index)
{
    return reinterpret_cast<T *>(block_at(ins->allocator, index));
}

uint16_t free_blocks(CanardPoolAllocator &pool)
{
    PoolLock lock(pool);
    return uint16_t(pool.capacity - pool.current_usage);
}

// A zeroed block; NO_BLOCK when the pool is used up.
uint16_t allocate(CanardPoolAllocator &pool)
{
    PoolLock lock(pool);
    const uint16_t index = pool.free_head;
    if (index == NO_BLOCK) {
        return NO_BLOCK;
    }
    uint8_t *b = block_at(pool, index);
    // A free block keeps the index of the next free one in its first two bytes, so this must be
    // read before the block is zeroed.
    memcpy(&pool.free_head, b, sizeof(uint16_t));
    memset(b, 0, CANARD_MEM_BLOCK_SIZE);
    pool.current_usage++;
    if (pool.current_usage > pool.peak_usage) {
        pool.peak_usage = pool.current_usage;
    }
    return index;
}

// Puts the block at the head of the free list. The link overwrites the block's first two bytes,
// where the list items keep their own next index, so callers read that index first. The block must
// be in use: releasing it twice would corrupt the list and the usage count.
void release(CanardPoolAllocator &pool, uint16_t index)
{
    PoolLock lock(pool);
    memcpy(block_at(pool, index), &pool.free_head, sizeof(uint16_t));
    pool.free_head = index;
    pool.current_usage--;
}

// ---- transmit --------------------------------------------------------------------------

TxItem *tx_item_of(const CanardCANFrame *frame)
{
    // Steps back from the frame to the item around it. This works only for a frame that lies in
    // the queue, such as one from canardPeekTxQueue(), not for a copy.
    return reinterpret_cast<TxItem *>(const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(frame)) -
                                      offsetof(TxItem, frame));
}

// Queues a frame behind every frame of an equal or more urgent identifier. The queue is
// changed under the pool lock so that senders on several threads do not lose frames.
void push_tx(CanardInstance *ins, uint16_t index)
{
    PoolLock lock(ins->allocator);
    TxItem *item = block<TxItem>(ins, index);
    const uint32_t id = item->frame.id & CANARD_CAN_EXT_ID_MASK;
    uint16_t *link = &ins->tx_queue;
    // Stops at the first frame with a higher number, since the lower identifier wins on the bus.
    // Equal identifiers are passed over, which keeps the frames of one transfer in order: with 5
    // and 9 queued, a new 5 goes between them.
    while (*link != NO_BLOCK) {
        TxItem *other = block<TxItem>(ins, *link);
        if ((other->frame.id & CANARD_CAN_EXT_ID_MASK) > id) {
            break;
        }
        link = &other->next;
    }
    item->next = *link;
    *link = index;
}

uint16_t frames_needed(uint16_t payload_len)
{
    // A single frame carries no CRC, so up to 7 bytes fit in one, and an empty payload still takes
    // a frame for its tail byte.
    if (payload_len <= SINGLE_FRAME_PAYLOAD) {
        return 1;
    }
    // Two CRC bytes are added and the division rounds up: 8 payload bytes make a stream of 10, and
    // (8 + 2 + 6) / 7 gives 2 frames. The 32-bit sum keeps lengths near 65535 from wrapping.
    return uint16_t((uint32_t(payload_len) + 2 + SINGLE_FRAME_PAYLOAD - 1) / SINGLE_FRAME_PAYLOAD);
}

// Cuts a transfer into frames and queues them one by one, returning the frame count. The caller
// has already checked the transfer and put priority, type and addresses into can_id.
int16_t enqueue(CanardInstance *ins, uint32_t can_id, const CanardTxTransfer &t, uint8_t transfer_id)
{
    const uint16_t count = frames_needed(t.payload_len);
    // All frames or none: a partly queued transfer could never be put together.
    if (free_blocks(ins->allocator) < count) {
        return CANARD_ERROR_OUT_OF_MEMORY;
    }
    const uint8_t tid = transfer_id & CANARD_TRANSFER_ID_MASK;
    uint16_t crc = 0;
    if (count > 1) {
        // The signature goes into the CRC ahead of the payload, so a receiver that holds another
        // definition of the type gets a mismatch.
        crc = crcAdd(crcOfSignature(t.data_type_signature), t.payload, t.payload_len);
    }
    // The stream of a multi-frame transfer is the CRC, low byte first, then the payload.
    const uint32_t stream_len = count > 1 ? uint32_t(t.payload_len) + 2 : t.payload_len;
    uint32_t offset = 0;
    uint8_t toggle = 0;
    for (uint16_t n = 0; n < count; n++) {
        const uint16_t index = allocate(ins->allocator);
        if (index == NO_BLOCK) {
            return CANARD_ERROR_OUT_OF_MEMORY;  // another thread took the blocks meanwhile
        }
        CanardCANFrame &f = block<TxItem>(ins, index)->frame;
        f.id = can_id | CANARD_CAN_FRAME_EFF;
        f.deadline_usec = t.deadline_usec;
        f.iface_mask = t.iface_mask;
        uint8_t len = 0;
        // For 8 payload bytes the first frame takes the two CRC bytes and payload bytes 0 to 4,
        // the second takes bytes 5 to 7.
        while (len < SINGLE_FRAME_PAYLOAD && offset < stream_len) {
            if (count > 1 && offset < 2) {
                f.data[len++] = uint8_t(crc >> (8 * offset));
            } else {
                f.data[len++] = t.payload[count > 1 ? offset - 2 : offset];
            }
            offset++;
        }
        // The toggle is 0 in the first frame and alternates after that. With transfer id 3, a
        // two-frame transfer has the tails 0x83 and 0x63, and a single frame has 0xC3.
        uint8_t tail = uint8_t(tid | (toggle ? TAIL_TOGGLE : 0));
        if (n == 0) {
            tail |= TAIL_START;
        }
        if (n + 1 == count) {
            tail |= TAIL_END;
        }
        f.data[len++] = tail;
        f.data_len = len;
        toggle ^= 1;
        push_tx(ins, index);
    }
    return int16_t(count);
}

int16_t check_transfer(const CanardTxTransfer *t)
{
    // A null payload is accepted only with length zero. An empty interface mask is refused because
    // the clean-up would drop such a frame unsent.
    if (t == nullptr || t->inout_transfer_id == nullptr || t->priority > CANARD_TRANSFER_PRIORITY_LOWEST ||
        (t->payload == nullptr && t->payload_len > 0) || t->iface_mask == 0) {
        return CANARD_ERROR_INVALID_ARGUMENT;
    }
    return CANARD_OK;
}

// ---- receive ---------------------------------------------------------------------------

uint32_t make_descriptor(uint16_t data_type_id, CanardTransferType type, uint8_t source, uint8_t destination)
{
    // The fields fill 32 bits without overlap: 16 for the data type, 2 for the kind, 7 for the
    // source and 7 for the destination. Equal descriptors therefore mean the same stream of
    // transfers.
    return uint32_t(data_type_id) | (uint32_t(type) << 16) | (uint32_t(source) << 18) |
           (uint32_t(destination) << 25);
}

void release_buffers(CanardInstance *ins, RxState *state)
{
    uint16_t index = state->buffer;
    while (index != NO_BLOCK) {
        // Read before release(), which overwrites the link.
        const uint16_t next = block<RxBuffer>(ins, index)->next;
        release(ins->allocator, index);
        index = next;
    }
    state->buffer = NO_BLOCK;
    state->payload_len = 0;
}

// Searches the list for the descriptor and adds a new state at its head if there is none. Returns
// null when the pool has no block left.
RxState *find_or_create_state(CanardInstance *ins, uint32_t descriptor)
{
    for (uint16_t index = ins->rx_states; index != NO_BLOCK;) {
        RxState *state = block<RxState>(ins, index);
        if (state->descriptor == descriptor) {
            return state;
        }
        index = state->next;
    }
    const uint16_t index = allocate(ins->allocator);
    if (index == NO_BLOCK) {
        return nullptr;
    }
    // The block comes zeroed, so only the fields that must not start at zero are set here. The
    // fresh mark makes receive_into_state() take the transfer id and interface from the first
    // frame.
    RxState *state = block<RxState>(ins, index);
    state->descriptor = descriptor;
    state->buffer = NO_BLOCK;
    state->fresh = 1;
    PoolLock lock(ins->allocator);
    state->next = ins->rx_states;
    ins->rx_states = index;
    return state;
}

// Appends payload bytes; false when the pool or the size limit runs out.
bool append(CanardInstance *ins, RxState *state, const uint8_t *data, uint8_t len)
{
    // The limit is also the size of rx_scratch, so gather() cannot write past its end.
    if (uint32_t(state->payload_len) + len > CANARD_MAX_RX_PAYLOAD) {
        return false;
    }
    // The CRC is carried from frame to frame, so the whole payload need not be read again at the
    // end. A later failure in this method does no harm to it, as the caller then gives up the
    // transfer.
    state->calculated_crc = crcAdd(state->calculated_crc, data, len);
    uint8_t i = 0;
    while (i < len && state->payload_len < RX_HEAD_BYTES) {
        state->head[state->payload_len++] = data[i++];
    }
    if (i == len) {
        return true;
    }
    // The link that leads to the block holding the next byte.
    uint16_t *link = &state->buffer;
    // The head is full at this point, so the subtraction cannot go below zero. With 38 bytes
    // stored, (38 - 8) / 30 is 1, and the link is the one inside the first block, which is still
    // empty and gets a new block below.
    for (size_t skip = (state->payload_len - RX_HEAD_BYTES) / BUFFER_BYTES; skip > 0; skip--) {
        link = &block<RxBuffer>(ins, *link)->next;
    }
    while (i < len) {
        const size_t offset = (state->payload_len - RX_HEAD_BYTES) % BUFFER_BYTES;
        if (*link == NO_BLOCK) {
            const uint16_t fresh = allocate(ins->allocator);
            if (fresh == NO_BLOCK) {
                return false;
            }
            block<RxBuffer>(ins, fresh)->next = NO_BLOCK;
            *link = fresh;
        }
        RxBuffer *b = block<RxBuffer>(ins, *link);
        b->data[offset] = data[i++];
        state->payload_len++;
        // The block is full, so the next byte goes through its link; a new block is taken there
        // only if another byte follows.
        if (offset + 1 == BUFFER_BYTES) {
            link = &b->next;
        }
    }
    return true;
}

// Copies a state's payload into the instance's scratch buffer.
void gather(CanardInstance *ins, const RxState *state)
{
    uint16_t len = state->payload_len;
    const uint16_t head = len < RX_HEAD_BYTES ? len : uint16_t(RX_HEAD_BYTES);
    memcpy(ins->rx_scratch, state->head, head);
    uint8_t *out = ins->rx_scratch + head;
    len = uint16_t(len - head);
    for (uint16_t index = state->buffer; index != NO_BLOCK && len > 0;) {
        const RxBuffer *b = block<RxBuffer>(ins, index);
        const uint16_t n = len < BUFFER_BYTES ? len : uint16_t(BUFFER_BYTES);
        memcpy(out, b->data, n);
        out += n;
        len = uint16_t(len - n);
        index = b->next;
    }
}

// The state is ready for the next transfer of its descriptor.
void finish_transfer(CanardInstance *ins, RxState *state)
{
    // Also sets the payload length to zero, so callers that still need the length copy it first.
    release_buffers(ins, state);
    // Counts modulo 32, so 31 is followed by 0.
    state->transfer_id = (state->transfer_id + 1) & CANARD_TRANSFER_ID_MASK;
    state->toggle = 0;
    state->in_progress = 0;
}

// Hands a transfer to the program during this call. The payload is not copied: it points into the
// received frame or into rx_scratch.
void deliver(CanardInstance *ins, const uint8_t *payload, uint16_t len, uint64_t timestamp, uint16_t data_type_id,
             CanardTransferType type, uint8_t transfer_id, uint8_t priority, uint8_t source)
{
    CanardRxTransfer transfer{};
    transfer.timestamp_usec = timestamp;
    transfer.payload = payload;
    transfer.payload_len = len;
    transfer.data_type_id = data_type_id;
    transfer.transfer_type = type;
    transfer.transfer_id = transfer_id;
    transfer.priority = priority;
    transfer.source_node_id = source;
    ins->on_reception(ins, &transfer);
}

struct FrameInfo {
    CanardTransferType type;
    uint16_t data_type_id;
    uint8_t source;
    uint8_t destination;
    uint8_t priority;
    bool start;
    bool end;
    uint8_t toggle;
    uint8_t transfer_id;
    const uint8_t *data;  // without the tail byte
    uint8_t len;
};

// Splits the identifier and the tail byte into fields. The frame must have at least one data byte,
// which canardHandleRxFrame() checks beforehand. For broadcasts the destination stays 0 from the
// initialisation.
FrameInfo parse_frame(const CanardCANFrame &frame)
{
    FrameInfo info{};
    const uint32_t id = frame.id & CANARD_CAN_EXT_ID_MASK;
    const uint8_t tail = frame.data[frame.data_len - 1];
    info.priority = canardPriority(id);
    info.source = canardSourceNodeID(id);
    info.data_type_id = canardDataTypeID(id);
    if (canardIsService(id)) {
        // In a service identifier bit 15 tells a request from a response, and bits 8 to 14 hold
        // the destination node.
        info.type = ((id >> 15) & 1) != 0 ? CanardTransferTypeRequest : CanardTransferTypeResponse;
        info.destination = uint8_t((id >> 8) & 0x7F);
    } else {
        info.type = CanardTransferTypeBroadcast;
    }
    info.start = (tail & TAIL_START) != 0;
    info.end = (tail & TAIL_END) != 0;
    info.toggle = (tail & TAIL_TOGGLE) != 0 ? 1 : 0;
    info.transfer_id = tail & CANARD_TRANSFER_ID_MASK;
    info.data = frame.data;
    info.len = uint8_t(frame.data_len - 1);
    return info;
}

// The state machine of one descriptor for one frame.
int16_t receive_into_state(CanardInstance *ins, RxState *state, const FrameInfo &f, uint8_t iface_id,
                           uint64_t timestamp, uint64_t signature)
{
    // The first comparison keeps the unsigned subtraction from wrapping to a huge age when a frame
    // has an earlier time than the state.
    const bool timed_out = !state->fresh && timestamp > state->timestamp_usec &&
                           timestamp - state->timestamp_usec > CANARD_TRANSFER_TIMEOUT_USEC;
    // A state keeps to the interface it started on until the timeout has passed, so copies
    // arriving on a second bus are not delivered again.
    if (!state->fresh && !timed_out && state->iface_id != (iface_id & 3)) {
        return CANARD_ERROR_RX_UNEXPECTED_TID;  // the same transfer on a redundant interface
    }
    // How far the frame lies behind the expected id, modulo 32: 0 is the expected transfer and 1
    // the one before it, a repeat. If 5 is expected, a start frame with 7 gives 30 and restarts
    // the state, while one with 4 gives 1 and is refused below.
    const uint8_t behind = (state->transfer_id - f.transfer_id) & CANARD_TRANSFER_ID_MASK;
    if (state->fresh || timed_out || (f.start && behind > 1)) {
        release_buffers(ins, state);
        state->fresh = 0;
        state->transfer_id = f.transfer_id;
        state->toggle = 0;
        state->in_progress = 0;
        state->iface_id = iface_id & 3;
        state->timestamp_usec = timestamp;
        if (!f.start) {
            // Joined in the middle of a transfer, which cannot be rebuilt. Expecting the following
            // id makes the remaining frames fail the id check: after a middle frame of transfer 5
            // the state waits for 6.
            state->transfer_id = (f.transfer_id + 1) & CANARD_TRANSFER_ID_MASK;
            return CANARD_ERROR_RX_MISSED_START;
        }
    }
    if (f.transfer_id != state->transfer_id) {
        return CANARD_ERROR_RX_UNEXPECTED_TID;
    }
    if (!f.start && !state->in_progress) {
        return CANARD_ERROR_RX_MISSED_START;
    }
    // A repeated frame carries the previous toggle and is dropped here without touching the state,
    // so the transfer can go on with the next proper frame.
    if (f.toggle != state->toggle) {
        return CANARD_ERROR_RX_WRONG_TOGGLE;
    }
    if (f.start) {
        // A start frame begins the payload anew, so bytes left from an unfinished transfer must go
        // first.
        release_buffers(ins, state);
        state->timestamp_usec = timestamp;
    }
    if (f.start && f.end) {
        state->transfer_id = (state->transfer_id + 1) & CANARD_TRANSFER_ID_MASK;
        // The payload is passed straight from the received frame, and the state is not used after
        // the callback.
        deliver(ins, f.data, f.len, timestamp, f.data_type_id, f.type, f.transfer_id, f.priority, f.source);
        return CANARD_OK;
    }
    const uint8_t *data = f.data;
    uint8_t len = f.len;
    if (f.start) {
        // The first of several frames must hold the two CRC bytes and at least one payload byte.
        // Giving up advances the expected id, so the rest of this transfer is refused.
        if (len < 3) {
            finish_transfer(ins, state);
            return CANARD_ERROR_RX_SHORT_FRAME;
        }
        state->payload_crc = uint16_t(data[0] | (data[1] << 8));
        state->calculated_crc = crcOfSignature(signature);
        state->in_progress = 1;
        data += 2;
        len = uint8_t(len - 2);
    }
    if (!append(ins, state, data, len)) {
        finish_transfer(ins, state);
        return CANARD_ERROR_OUT_OF_MEMORY;
    }
    if (!f.end) {
        state->toggle ^= 1;
        return CANARD_OK;
    }
    int16_t result = CANARD_ERROR_RX_BAD_CRC;
    if (state->calculated_crc == state->payload_crc) {
        // Must come before finish_transfer(), which gives the buffer blocks back.
        gather(ins, state);
        result = CANARD_OK;
    }
    // Copied because finish_transfer() clears the length. The state is finished before the
    // callback runs, so the callback finds the blocks already back in the pool.
    const uint16_t payload_len = state->payload_len;
    const uint64_t started = state->timestamp_usec;
    finish_transfer(ins, state);
    if (result == CANARD_OK) {
        deliver(ins, ins->rx_scratch, payload_len, started, f.data_type_id, f.type, f.transfer_id, f.priority,
                f.source);
    }
    return result;
}

}  // namespace

// ---- CRC -------------------------------------------------------------------------------

uint16_t crcAdd(uint16_t crc, const uint8_t *bytes, size_t len)
{
    // Works bit by bit without a table. Calling it on consecutive pieces gives the same result as
    // one call on the whole, which append() relies on.
    for (size_t i = 0; i < len; i++) {
        crc ^= uint16_t(bytes[i] << 8);
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint16_t crcOfSignature(uint64_t data_type_signature)
{
    uint8_t bytes[8];
    for (uint8_t i = 0; i < 8; i++) {
        // Taken out by shifting, so the byte order does not depend on the processor.
        bytes[i] = uint8_t(data_type_signature >> (8 * i));
    }
    return crcAdd(0xFFFF, bytes, sizeof(bytes));
}

uint16_t canardDataTypeID(uint32_t id)
{
    if (canardIsService(id)) {
        return uint16_t((id >> 16) & 0xFF);
    }
    if (canardSourceNodeID(id) == CANARD_BROADCAST_NODE_ID) {
        // In an anonymous identifier the bits above these two belong to the discriminator, not to
        // the data type.
        return uint16_t((id >> 8) & 0x3);
    }
    return uint16_t((id >> 8) & 0xFFFF);
}

// ---- instance --------------------------------------------------------------------------

void canardInit(CanardInstance *ins, void *mem_arena, size_t mem_arena_size, CanardOnTransferReception on_reception,
                CanardShouldAcceptTransfer should_accept, void *user_reference)
{
    ins->node_id = CANARD_BROADCAST_NODE_ID;
    ins->should_accept = should_accept;
    ins->on_reception = on_reception;
    ins->user_reference = user_reference;
    ins->rx_states = NO_BLOCK;
    ins->tx_queue = NO_BLOCK;

    CanardPoolAllocator &pool = ins->allocator;
    uint8_t *start = static_cast<uint8_t *>(mem_arena);
    // Bytes to skip up to the next multiple of 8, needed for the 64-bit times in the blocks. An
    // address ending in 3 skips 5, and an aligned one skips none. As 32 is a multiple of 8, all
    // later blocks are aligned too.
    const size_t misalignment = (8 - (reinterpret_cast<uintptr_t>(start) & 7)) & 7;
    size_t blocks = 0;
    if (start != nullptr && mem_arena_size > misalignment) {
        // Bytes that do not fill a block are left unused: 1000 bytes with 4 skipped give 996 / 32
        // = 31 blocks.
        blocks = (mem_arena_size - misalignment) / CANARD_MEM_BLOCK_SIZE;
    }
    if (blocks > NO_BLOCK) {
        // The highest index is then 0xFFFE, which keeps NO_BLOCK apart from real blocks.
        blocks = NO_BLOCK;
    }
    PoolLock lock(pool);
    pool.blocks = start + misalignment;
    pool.capacity = uint16_t(blocks);
    pool.current_usage = 0;
    pool.peak_usage = 0;
    pool.free_head = blocks > 0 ? 0 : NO_BLOCK;
    // Links the free blocks in order; three blocks give 0, 1, 2 and then NO_BLOCK.
    for (size_t i = 0; i < blocks; i++) {
        const uint16_t next = i + 1 < blocks ? uint16_t(i + 1) : NO_BLOCK;
        memcpy(block_at(pool, uint16_t(i)), &next, sizeof(next));
    }
}

void *canardGetUserReference(const CanardInstance *ins)
{
    return ins->user_reference;
}

void canardSetLocalNodeID(CanardInstance *ins, uint8_t self_node_id)
{
    // A value above 127 is ignored and the former id stays, since the identifier has 7 bits for
    // it.
    if (self_node_id <= CANARD_MAX_NODE_ID) {
        ins->node_id = self_node_id;
    }
}

uint8_t canardGetLocalNodeID(const CanardInstance *ins)
{
    return ins->node_id;
}

int16_t canardBroadcastObj(CanardInstance *ins, const CanardTxTransfer *transfer)
{
    const int16_t check = check_transfer(transfer);
    if (check != CANARD_OK) {
        return check;
    }
    const CanardTxTransfer &t = *transfer;
    uint32_t can_id = uint32_t(t.priority) << 24;
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) {
        // Receivers cannot tell anonymous senders apart and so cannot put several of their frames
        // together.
        if (t.payload_len > SINGLE_FRAME_PAYLOAD) {
            return CANARD_ERROR_NODE_ID_NOT_SET;
        }
        if (t.data_type_id > 3) {
            return CANARD_ERROR_INVALID_ARGUMENT;
        }
        // Different payloads get different identifiers, so that two anonymous nodes
        // sending at once do not collide with equal identifiers and different data.
        const uint16_t discriminator = crcAdd(0xFFFF, t.payload, t.payload_len) & ANONYMOUS_DISCRIMINATOR_MASK;
        // The discriminator takes bits 10 to 23 and the type bits 8 and 9. The low byte stays 0,
        // which marks a broadcast from source 0.
        can_id |= (uint32_t(discriminator) << 10) | (uint32_t(t.data_type_id) << 8);
    } else {
        // Priority 16, type 341 and node 10 give 0x1001550A.
        can_id |= (uint32_t(t.data_type_id) << 8) | ins->node_id;
    }
    const int16_t result = enqueue(ins, can_id, t, *t.inout_transfer_id);
    // The counter moves on only when frames were queued; after an error it keeps its value.
    if (result > 0) {
        *t.inout_transfer_id = (*t.inout_transfer_id + 1) & CANARD_TRANSFER_ID_MASK;
    }
    return result;
}

int16_t canardRequestOrRespondObj(CanardInstance *ins, uint8_t destination_node_id, const CanardTxTransfer *transfer)
{
    const int16_t check = check_transfer(transfer);
    if (check != CANARD_OK) {
        return check;
    }
    const CanardTxTransfer &t = *transfer;
    const bool request = t.transfer_type == CanardTransferTypeRequest;
    // Service ids have 8 bits in the identifier, and a service needs one real node as its
    // destination, so 0 is refused.
    if ((!request && t.transfer_type != CanardTransferTypeResponse) || t.data_type_id > 0xFF ||
        destination_node_id < CANARD_MIN_NODE_ID || destination_node_id > CANARD_MAX_NODE_ID) {
        return CANARD_ERROR_INVALID_ARGUMENT;
    }
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) {
        return CANARD_ERROR_NODE_ID_NOT_SET;
    }
    // The 0x80 bit marks a service. A request of priority 16 for type 1 from node 10 to node 42
    // gives 0x1001AA8A.
    const uint32_t can_id = (uint32_t(t.priority) << 24) | (uint32_t(t.data_type_id) << 16) |
                            (request ? 1U << 15 : 0U) | (uint32_t(destination_node_id) << 8) | 0x80U | ins->node_id;
    const int16_t result = enqueue(ins, can_id, t, *t.inout_transfer_id);
    // A response leaves the id alone, because it has to match the request it answers.
    if (result > 0 && request) {
        *t.inout_transfer_id = (*t.inout_transfer_id + 1) & CANARD_TRANSFER_ID_MASK;
    }
    return result;
}

CanardCANFrame *canardPeekTxQueue(const CanardInstance *ins)
{
    if (ins->tx_queue == NO_BLOCK) {
        return nullptr;
    }
    return &block<TxItem>(ins, ins->tx_queue)->frame;
}

// Takes a frame that is still in the queue, so a caller that removes frames while walking must get
// the next one first.
CanardCANFrame *canardNextTxFrame(const CanardInstance *ins, const CanardCANFrame *frame)
{
    const uint16_t next = tx_item_of(frame)->next;
    return next == NO_BLOCK ? nullptr : &block<TxItem>(ins, next)->frame;
}

void canardPopTxQueue(CanardInstance *ins)
{
    PoolLock lock(ins->allocator);
    const uint16_t head = ins->tx_queue;
    if (head != NO_BLOCK) {
        // The link is read before release() overwrites it.
        ins->tx_queue = block<TxItem>(ins, head)->next;
        release(ins->allocator, head);
    }
}

uint16_t canardTxQueueLength(const CanardInstance *ins)
{
    uint16_t n = 0;
    for (const CanardCANFrame *f = canardPeekTxQueue(ins); f != nullptr; f = canardNextTxFrame(ins, f)) {
        n++;
    }
    return n;
}

// Rejects frames by their cheap properties first and takes a reception state only for a transfer
// the program wants, so unwanted traffic uses no pool blocks.
int16_t canardHandleRxFrame(CanardInstance *ins, const CanardCANFrame *frame, uint64_t timestamp_usec)
{
    if ((frame->id & CANARD_CAN_FRAME_EFF) == 0 || (frame->id & (CANARD_CAN_FRAME_RTR | CANARD_CAN_FRAME_ERR)) != 0 ||
        frame->data_len < 1 || frame->data_len > CANARD_CAN_FRAME_MAX_DATA_LEN) {
        return CANARD_ERROR_RX_INCOMPATIBLE_PACKET;
    }
    const FrameInfo f = parse_frame(*frame);
    const bool anonymous = f.type == CanardTransferTypeBroadcast && f.source == CANARD_BROADCAST_NODE_ID;
    if (anonymous && !(f.start && f.end)) {
        return CANARD_ERROR_RX_INCOMPATIBLE_PACKET;  // anonymous transfers are single frames
    }
    if (f.type != CanardTransferTypeBroadcast) {
        if (f.source == CANARD_BROADCAST_NODE_ID) {
            return CANARD_ERROR_RX_INCOMPATIBLE_PACKET;
        }
        if (f.destination != ins->node_id) {
            return CANARD_ERROR_RX_WRONG_ADDRESS;
        }
    }
    uint64_t signature = 0;
    // Asked for each frame that gets this far, not only the first of a transfer. The signature it
    // gives is used when a multi-frame transfer starts.
    if (!ins->should_accept(ins, &signature, f.data_type_id, f.type, f.source)) {
        return CANARD_ERROR_RX_NOT_WANTED;
    }
    // Anonymous nodes share source 0, so a common state would mix up their transfer ids. These
    // frames are delivered without one, and repeats are not filtered out.
    if (anonymous) {
        deliver(ins, f.data, f.len, timestamp_usec, f.data_type_id, f.type, f.transfer_id, f.priority, f.source);
        return CANARD_OK;
    }
    RxState *state = find_or_create_state(ins, make_descriptor(f.data_type_id, f.type, f.source, f.destination));
    if (state == nullptr) {
        return CANARD_ERROR_OUT_OF_MEMORY;
    }
    return receive_into_state(ins, state, f, frame->iface_id, timestamp_usec, signature);
}

void canardCleanupStaleTransfers(CanardInstance *ins, uint64_t current_time_usec)
{
    PoolLock lock(ins->allocator);
    // Walks by the link that leads to each item, so the first item is unlinked in the same way as
    // a later one.
    for (uint16_t *link = &ins->tx_queue; *link != NO_BLOCK;) {
        TxItem *item = block<TxItem>(ins, *link);
        // A frame whose deadline equals the current time still stays.
        if (item->frame.iface_mask == 0 || item->frame.deadline_usec < current_time_usec) {
            const uint16_t gone = *link;
            *link = item->next;
            release(ins->allocator, gone);
        } else {
            link = &item->next;
        }
    }
    for (uint16_t *link = &ins->rx_states; *link != NO_BLOCK;) {
        RxState *state = block<RxState>(ins, *link);
        // The time is the one set by the last start or restart, not by later frames. States with a
        // time ahead of the current one are kept, as the subtraction would wrap.
        if (current_time_usec > state->timestamp_usec &&
            current_time_usec - state->timestamp_usec > CANARD_TRANSFER_TIMEOUT_USEC) {
            const uint16_t gone = *link;
            *link = state->next;
            // The buffer chain hangs on the state, so it must be freed before the state's own
            // block.
            release_buffers(ins, state);
            release(ins->allocator, gone);
        } else {
            link = &state->next;
        }
    }
}

CanardPoolAllocatorStatistics canardGetPoolAllocatorStatistics(CanardInstance *ins)
{
    // Under one lock the three figures belong to the same moment.
    PoolLock lock(ins->allocator);
    CanardPoolAllocatorStatistics stats;
    stats.capacity_blocks = ins->allocator.capacity;
    stats.current_usage_blocks = ins->allocator.current_usage;
    stats.peak_usage_blocks = ins->allocator.peak_usage;
    return stats;
}
