#pragma once

// The DroneCAN transport on classic CAN: transfers cut into frames on a transmit queue,
// received frames put together into transfers, both in a memory pool of fixed blocks.
//
// Nothing here waits or takes a lock of its own except the pool: every pool operation
// runs between canard_allocate_sem_take() and canard_allocate_sem_give(), which the
// program defines (the firmware with a recursive semaphore), so that transfers can be
// queued from several threads while another one receives.

#include <stddef.h>
#include <stdint.h>

// Results. Sending returns the number of frames queued (> 0) or an error; reception 0
// for a frame taken (whether or not it completed a transfer) or an error.
constexpr int16_t CANARD_OK = 0;
constexpr int16_t CANARD_ERROR_INVALID_ARGUMENT = -2;
constexpr int16_t CANARD_ERROR_OUT_OF_MEMORY = -3;
constexpr int16_t CANARD_ERROR_NODE_ID_NOT_SET = -4;
constexpr int16_t CANARD_ERROR_RX_INCOMPATIBLE_PACKET = -10;  // not a DroneCAN frame
constexpr int16_t CANARD_ERROR_RX_WRONG_ADDRESS = -11;        // a service for another node
constexpr int16_t CANARD_ERROR_RX_NOT_WANTED = -12;           // no handler for its type
constexpr int16_t CANARD_ERROR_RX_MISSED_START = -13;
constexpr int16_t CANARD_ERROR_RX_WRONG_TOGGLE = -14;
constexpr int16_t CANARD_ERROR_RX_UNEXPECTED_TID = -15;
constexpr int16_t CANARD_ERROR_RX_SHORT_FRAME = -16;
constexpr int16_t CANARD_ERROR_RX_BAD_CRC = -17;

// Identifier flags of a frame, as NV_HAL::CANFrame has them.
constexpr uint32_t CANARD_CAN_FRAME_EFF = 1U << 31;
constexpr uint32_t CANARD_CAN_FRAME_RTR = 1U << 30;
constexpr uint32_t CANARD_CAN_FRAME_ERR = 1U << 29;
constexpr uint32_t CANARD_CAN_EXT_ID_MASK = 0x1FFFFFFFU;

constexpr uint8_t CANARD_BROADCAST_NODE_ID = 0;
constexpr uint8_t CANARD_MIN_NODE_ID = 1;
constexpr uint8_t CANARD_MAX_NODE_ID = 127;
constexpr uint8_t CANARD_TRANSFER_PRIORITY_HIGHEST = 0;
constexpr uint8_t CANARD_TRANSFER_PRIORITY_LOWEST = 31;
constexpr uint8_t CANARD_TRANSFER_ID_MASK = 31;

constexpr uint8_t CANARD_CAN_FRAME_MAX_DATA_LEN = 8;
constexpr size_t CANARD_MEM_BLOCK_SIZE = 32;
// The longest transfer put together; longer ones are dropped as out of memory. Every type
// the firmware knows fits (the largest is 377 bytes).
constexpr uint16_t CANARD_MAX_RX_PAYLOAD = 512;
// A reception state idle this long is forgotten, and a transfer id this old restarts it.
constexpr uint64_t CANARD_TRANSFER_TIMEOUT_USEC = 2000000;

enum CanardTransferType : uint8_t {
    CanardTransferTypeResponse = 0,
    CanardTransferTypeRequest = 1,
    CanardTransferTypeBroadcast = 2,
};

enum CanardRequestResponse : uint8_t {
    CanardResponse = 0,
    CanardRequest = 1,
};

// One frame: received (with the interface it came on) or queued (with the interfaces it
// still has to go out on and the time after which it is no longer worth sending).
struct CanardCANFrame {
    uint32_t id;  // bits 0-28 the identifier, with the flags above
    uint8_t data[CANARD_CAN_FRAME_MAX_DATA_LEN];
    uint8_t data_len;
    uint8_t iface_id;
    uint8_t iface_mask;
    uint64_t deadline_usec;
};

// A transfer to send. The transfer id is the sender's counter for this kind of transfer:
// broadcasts and requests use it and advance it, responses copy the request's.
struct CanardTxTransfer {
    CanardTransferType transfer_type;
    uint64_t data_type_signature;
    uint16_t data_type_id;
    uint8_t *inout_transfer_id;
    uint8_t priority;
    const uint8_t *payload;
    uint16_t payload_len;
    uint64_t deadline_usec;
    uint8_t iface_mask;  // bit i: interface i
};

// A completed transfer; the payload stays valid only during the reception callback.
struct CanardRxTransfer {
    uint64_t timestamp_usec;  // of its first frame
    const uint8_t *payload;
    uint16_t payload_len;
    uint16_t data_type_id;
    CanardTransferType transfer_type;
    uint8_t transfer_id;
    uint8_t priority;
    uint8_t source_node_id;  // 0 for an anonymous message
};

struct CanardInstance;

// Whether the program wants transfers of this type; when it does it gives the type's
// signature, which the transfer CRC covers.
using CanardShouldAcceptTransfer = bool (*)(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                            uint16_t data_type_id, CanardTransferType transfer_type,
                                            uint8_t source_node_id);
using CanardOnTransferReception = void (*)(CanardInstance *ins, CanardRxTransfer *transfer);

// The pool: the arena cut into blocks of CANARD_MEM_BLOCK_SIZE bytes, linked by index.
struct CanardPoolAllocator {
    uint8_t *blocks;
    uint16_t capacity;  // blocks
    uint16_t free_head;
    uint16_t current_usage;
    uint16_t peak_usage;
};

struct CanardPoolAllocatorStatistics {
    uint16_t capacity_blocks;
    uint16_t current_usage_blocks;
    uint16_t peak_usage_blocks;
};

struct CanardInstance {
    uint8_t node_id;
    CanardShouldAcceptTransfer should_accept;
    CanardOnTransferReception on_reception;
    CanardPoolAllocator allocator;
    uint16_t rx_states;  // first reception state, by block index
    uint16_t tx_queue;   // first queued frame, by block index
    void *user_reference;
    uint8_t rx_scratch[CANARD_MAX_RX_PAYLOAD];  // a completed multi-frame payload
};

// The program's lock around the pool (recursive: a pool operation may nest in another).
void canard_allocate_sem_take(CanardPoolAllocator *allocator);
void canard_allocate_sem_give(CanardPoolAllocator *allocator);

// Lays the pool out on the arena (aligned to 8 bytes inside it) and clears the queues.
void canardInit(CanardInstance *ins, void *mem_arena, size_t mem_arena_size,
                CanardOnTransferReception on_reception, CanardShouldAcceptTransfer should_accept,
                void *user_reference);
void *canardGetUserReference(const CanardInstance *ins);
// 1-127; 0 leaves the node anonymous.
void canardSetLocalNodeID(CanardInstance *ins, uint8_t self_node_id);
uint8_t canardGetLocalNodeID(const CanardInstance *ins);

// Queues a broadcast. An anonymous node may only send single-frame messages of data type
// ids 0-3; their identifier carries a discriminator taken from the payload's CRC.
int16_t canardBroadcastObj(CanardInstance *ins, const CanardTxTransfer *transfer);
// Queues a request (advancing the counter) or a response (with the request's id).
int16_t canardRequestOrRespondObj(CanardInstance *ins, uint8_t destination_node_id,
                                  const CanardTxTransfer *transfer);

// The transmit queue in sending order: by identifier (the bus's arbitration order), frames
// of one identifier in the order they were queued. Frames stay until the clean-up
// removes them (empty interface mask, passed deadline) or canardPopTxQueue.
CanardCANFrame *canardPeekTxQueue(const CanardInstance *ins);
CanardCANFrame *canardNextTxFrame(const CanardInstance *ins, const CanardCANFrame *frame);
void canardPopTxQueue(CanardInstance *ins);
uint16_t canardTxQueueLength(const CanardInstance *ins);

// Takes one received frame; completed transfers go to the reception callback before it
// returns.
int16_t canardHandleRxFrame(CanardInstance *ins, const CanardCANFrame *frame, uint64_t timestamp_usec);

// Removes queued frames that have no interface left or whose deadline has passed, and
// reception states that have seen no frame for CANARD_TRANSFER_TIMEOUT_USEC.
void canardCleanupStaleTransfers(CanardInstance *ins, uint64_t current_time_usec);

CanardPoolAllocatorStatistics canardGetPoolAllocatorStatistics(CanardInstance *ins);

// CRC-16-CCITT-FALSE: polynomial 0x1021, no reflection; start from 0xFFFF.
uint16_t crcAdd(uint16_t crc, const uint8_t *bytes, size_t len);
// The transfer CRC's starting value for a data type: its signature, low byte first.
uint16_t crcOfSignature(uint64_t data_type_signature);

// Fields of an identifier.
inline uint8_t canardPriority(uint32_t id) { return uint8_t((id >> 24) & 0x1F); }
inline uint8_t canardSourceNodeID(uint32_t id) { return uint8_t(id & 0x7F); }
inline bool canardIsService(uint32_t id) { return (id & 0x80) != 0; }
// Broadcasts: the 16-bit data type id (for anonymous ones only its low two bits count);
// services: the 8-bit id.
uint16_t canardDataTypeID(uint32_t id);
