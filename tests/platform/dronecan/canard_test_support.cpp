/*
 * Wraps a libcanard instance so that a test can feed it frames and inspect what comes out.
 * Outgoing transfers are built from the call's arguments plus the node's public mask and deadline,
 * then queued by the library. Incoming frames pass through the library, which calls back for a
 * type's signature and again with a finished transfer. These callbacks are static and find their
 * node through the user reference, so a node must stay where it was built.
 */
#include "tests/platform/dronecan/canard_test_support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <iomanip>

namespace {

// One depth for the whole process, shared by its nodes: a take without its give leaves 1, which
// the next node destructor reports.
int held = 0;

}  // namespace

void canard_allocate_sem_take(CanardPoolAllocator *)
{
    held++;
}

void canard_allocate_sem_give(CanardPoolAllocator *)
{
    held--;
}

bool operator==(const CanardCANFrame &a, const CanardCANFrame &b)
{
    // Lengths are compared first, so memcmp sees equal sizes. The id counts with its flag bits;
    // the interface does not count.
    return a.id == b.id && a.data_len == b.data_len && memcmp(a.data, b.data, a.data_len) == 0;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// frame type.
void PrintTo(const CanardCANFrame &f, std::ostream *os)
{
    *os << std::hex << std::setfill('0') << std::setw(8) << (f.id & CANARD_CAN_EXT_ID_MASK) << " ";
    for (uint8_t i = 0; i < f.data_len && i < CANARD_CAN_FRAME_MAX_DATA_LEN; i++) {
        *os << " " << std::setw(2) << int(f.data[i]);
    }
    *os << std::dec;
}

namespace canard_test {

Node::Node(uint8_t node_id, size_t arena_size) : ins(), arena(arena_size)
{
    // The instance works inside the arena's memory, so the vector must not be resized afterwards.
    canardInit(&ins, arena.data(), arena.size(), on_reception, should_accept, this);
    canardSetLocalNodeID(&ins, node_id);
}

Node::~Node()
{
    // EXPECT, because ASSERT returns from the function and cannot be used in a destructor.
    EXPECT_EQ(held, 0);
}

void Node::accept(uint16_t data_type_id, CanardTransferType type, uint64_t signature)
{
    accepted.push_back({data_type_id, type, signature});
}

bool Node::should_accept(const CanardInstance *ins, uint64_t *signature, uint16_t data_type_id,
                         CanardTransferType type, uint8_t)
{
    const Node *self = static_cast<const Node *>(canardGetUserReference(ins));
    for (const Accepted &a : self->accepted) {
        if (a.data_type_id == data_type_id && a.type == type) {
            *signature = a.signature;
            return true;
        }
    }
    return false;
}

void Node::on_reception(CanardInstance *ins, CanardRxTransfer *t)
{
    Node *self = static_cast<Node *>(canardGetUserReference(ins));
    // The payload is copied, so the record does not depend on the library's buffer after the
    // callback.
    self->received.push_back({t->timestamp_usec, t->data_type_id, t->transfer_type, t->transfer_id, t->priority,
                              t->source_node_id, Bytes(t->payload, t->payload + t->payload_len)});
}

CanardTxTransfer Node::transfer(CanardTransferType type, uint64_t signature, uint16_t data_type_id, uint8_t *tid,
                                uint8_t priority, const Bytes &payload) const
{
    CanardTxTransfer t{};
    t.transfer_type = type;
    t.data_type_signature = signature;
    t.data_type_id = data_type_id;
    t.inout_transfer_id = tid;
    t.priority = priority;
    // Only a pointer is stored: the caller's bytes must outlive the use of this transfer.
    t.payload = payload.data();
    t.payload_len = uint16_t(payload.size());
    t.deadline_usec = deadline_usec;
    t.iface_mask = broadcast_mask;
    return t;
}

int16_t Node::broadcast(uint64_t signature, uint16_t data_type_id, uint8_t *tid, uint8_t priority,
                        const Bytes &payload)
{
    const CanardTxTransfer t = transfer(CanardTransferTypeBroadcast, signature, data_type_id, tid, priority, payload);
    return canardBroadcastObj(&ins, &t);
}

int16_t Node::request(uint8_t destination, uint64_t signature, uint16_t data_type_id, uint8_t *tid,
                      uint8_t priority, const Bytes &payload)
{
    const CanardTxTransfer t = transfer(CanardTransferTypeRequest, signature, data_type_id, tid, priority, payload);
    return canardRequestOrRespondObj(&ins, destination, &t);
}

int16_t Node::respond(uint8_t destination, uint64_t signature, uint16_t data_type_id, uint8_t tid,
                      uint8_t priority, const Bytes &payload)
{
    // This points at the parameter's own copy, so the caller's id stays unchanged, unlike in
    // broadcast and request.
    const CanardTxTransfer t = transfer(CanardTransferTypeResponse, signature, data_type_id, &tid, priority, payload);
    return canardRequestOrRespondObj(&ins, destination, &t);
}

int16_t Node::receive(const CanardCANFrame &f, uint64_t timestamp_usec)
{
    return canardHandleRxFrame(&ins, &f, timestamp_usec);
}

std::vector<CanardCANFrame> Node::queue() const
{
    std::vector<CanardCANFrame> frames;
    for (const CanardCANFrame *f = canardPeekTxQueue(&ins); f != nullptr; f = canardNextTxFrame(&ins, f)) {
        frames.push_back(*f);
    }
    return frames;
}

CanardCANFrame frame(uint32_t id, const Bytes &data)
{
    CanardCANFrame f{};
    f.id = id | CANARD_CAN_FRAME_EFF;
    // Longer data is cut to what a frame can hold, which also bounds the memcpy.
    f.data_len = uint8_t(data.size() < CANARD_CAN_FRAME_MAX_DATA_LEN ? data.size() : CANARD_CAN_FRAME_MAX_DATA_LEN);
    memcpy(f.data, data.data(), f.data_len);
    return f;
}

Bytes frame_bytes(const CanardCANFrame &f)
{
    return Bytes(f.data, f.data + f.data_len);
}

}  // namespace canard_test
