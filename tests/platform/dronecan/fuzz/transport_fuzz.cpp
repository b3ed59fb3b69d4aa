// libFuzzer target for the DroneCAN receive side. The first input byte is the node's id;
// the rest is cut into frames (fuzz_frames.h). Every frame goes to reception on a node that
// takes every known type; every completed transfer goes to every decoder of its data
// type id, is sent back out, and every decoded message is encoded again into a buffer of
// exactly its largest size. At the end the clean-up must give the whole pool back.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "dronecan/dronecan_msgs.h"
#include "platform/dronecan/canard.h"
#include "tests/platform/dronecan/fuzz/fuzz_frames.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

int lock_depth = 0;

struct KnownType {
    uint16_t id;
    CanardTransferType type;
    uint64_t signature;
    // Decodes a payload (ASan sees any read past it) and, when it is well formed,
    // encodes the message again into a buffer of exactly the type's largest size.
    void (*check)(const uint8_t *payload, uint16_t len);
};

template <typename T>
void decode_and_encode(const uint8_t *payload, uint16_t len)
{
    for (const bool tail : {true, false}) {
        T *msg = static_cast<T *>(malloc(sizeof(T)));
        if (!T::decode(payload, len, msg, tail)) {
            uint8_t *out = static_cast<uint8_t *>(malloc(T::MAX_SIZE > 0 ? T::MAX_SIZE : 1));
            require(T::encode(msg, out, tail) <= T::MAX_SIZE);
            free(out);
        }
        free(msg);
    }
}

const KnownType KNOWN[] = {
#define DRONECAN_TYPE(T, kind) {T::ID, kind, T::SIGNATURE, decode_and_encode<T>},
#include "dronecan/dronecan_types.inc"
#undef DRONECAN_TYPE
};

bool should_accept(const CanardInstance *, uint64_t *signature, uint16_t id, CanardTransferType type, uint8_t)
{
    for (const KnownType &k : KNOWN) {
        if (k.id == id && k.type == type) {
            *signature = k.signature;
            return true;
        }
    }
    return false;
}

void on_reception(CanardInstance *ins, CanardRxTransfer *transfer)
{
    require(transfer->payload_len <= CANARD_MAX_RX_PAYLOAD);
    for (const KnownType &k : KNOWN) {
        if (k.id == transfer->data_type_id) {
            k.check(transfer->payload, transfer->payload_len);
        }
    }
    // Answer on the transmit side, so that cutting into frames and the queue are fuzzed too.
    uint8_t tid = transfer->transfer_id;
    CanardTxTransfer tx{};
    tx.transfer_type = CanardTransferTypeBroadcast;
    tx.data_type_id = transfer->data_type_id;
    tx.inout_transfer_id = &tid;
    tx.priority = transfer->priority;
    tx.payload = transfer->payload;
    tx.payload_len = transfer->payload_len;
    tx.deadline_usec = transfer->timestamp_usec + 1000000;
    tx.iface_mask = 1;
    canardBroadcastObj(ins, &tx);
}

}  // namespace

void canard_allocate_sem_take(CanardPoolAllocator *)
{
    lock_depth++;
}

void canard_allocate_sem_give(CanardPoolAllocator *)
{
    lock_depth--;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CanardInstance ins;
    alignas(8) static uint8_t arena[4096];
    if (size < 1) {
        return 0;
    }
    canardInit(&ins, arena, sizeof(arena), on_reception, should_accept, nullptr);
    canardSetLocalNodeID(&ins, data[0] & CANARD_MAX_NODE_ID);
    uint64_t now = 1000;
    dronecan_fuzz::FrameReader frames(data, size, 1);
    dronecan_fuzz::InputFrame in;
    while (frames.next(in, now)) {
        canardHandleRxFrame(&ins, &in.frame, now);
        require(lock_depth == 0);
        if ((in.info >> 5) == 7) {
            canardCleanupStaleTransfers(&ins, now);
        }
    }
    canardCleanupStaleTransfers(&ins, now + 10000000);
    require(canardPeekTxQueue(&ins) == nullptr);
    require(canardGetPoolAllocatorStatistics(&ins).current_usage_blocks == 0);
    require(lock_depth == 0);
    return 0;
}
