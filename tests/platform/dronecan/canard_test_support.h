// A transport instance for tests: it accepts the types it is told to, records every
// transfer it completes, and shows its transmit queue as a list. The pool lock hooks of
// the tests count how deep they are held, so that an unbalanced take shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <vector>

#include "platform/dronecan/canard.h"

// Frames compare by identifier and data.
bool operator==(const CanardCANFrame &a, const CanardCANFrame &b);
void PrintTo(const CanardCANFrame &f, std::ostream *os);

namespace canard_test {

using Bytes = std::vector<uint8_t>;

struct Received {
    uint64_t timestamp_usec;
    uint16_t data_type_id;
    CanardTransferType transfer_type;
    uint8_t transfer_id;
    uint8_t priority;
    uint8_t source_node_id;
    Bytes payload;
};

class Node {
public:
    explicit Node(uint8_t node_id, size_t arena_size = 16384);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    void accept(uint16_t data_type_id, CanardTransferType type, uint64_t signature);

    int16_t broadcast(uint64_t signature, uint16_t data_type_id, uint8_t *tid, uint8_t priority, const Bytes &payload);
    int16_t request(uint8_t destination, uint64_t signature, uint16_t data_type_id, uint8_t *tid, uint8_t priority,
                    const Bytes &payload);
    int16_t respond(uint8_t destination, uint64_t signature, uint16_t data_type_id, uint8_t tid, uint8_t priority,
                    const Bytes &payload);
    int16_t receive(const CanardCANFrame &frame, uint64_t timestamp_usec);

    // The transmit queue from its head.
    std::vector<CanardCANFrame> queue() const;

    CanardInstance ins;
    std::vector<Received> received;
    uint8_t broadcast_mask = 1;
    uint64_t deadline_usec = 1000000;

private:
    struct Accepted {
        uint16_t data_type_id;
        CanardTransferType type;
        uint64_t signature;
    };
    static bool should_accept(const CanardInstance *ins, uint64_t *signature, uint16_t data_type_id,
                              CanardTransferType type, uint8_t source);
    static void on_reception(CanardInstance *ins, CanardRxTransfer *transfer);
    CanardTxTransfer transfer(CanardTransferType type, uint64_t signature, uint16_t data_type_id, uint8_t *tid,
                              uint8_t priority, const Bytes &payload) const;

    std::vector<uint8_t> arena;
    std::vector<Accepted> accepted;
};

// An extended frame with these data bytes.
CanardCANFrame frame(uint32_t id, const Bytes &data);
Bytes frame_bytes(const CanardCANFrame &f);


}  // namespace canard_test
