#include "sim/can/bus.h"

#include <string.h>

#include <algorithm>

namespace sim::can {

namespace {

// Fixed bits after the CRC: CRC delimiter, acknowledge slot and delimiter, end of frame,
// interframe space.
constexpr uint32_t TAIL_BITS = 1 + 1 + 1 + 7 + 3;
// An error frame after the acknowledge slot: error flag, delimiter, interframe space.
constexpr uint32_t ERROR_TAIL_BITS = 6 + 8 + 3;
// Longest start-of-frame to CRC part: 1 + 32 + 6 + 64 + 15 bits.
constexpr uint32_t MAX_HEAD_BITS = 118;

struct BitString {
    uint8_t bit[MAX_HEAD_BITS];
    uint32_t length = 0;
    void push(uint32_t value, uint32_t width)
    {
        for (uint32_t i = width; i > 0; i--) {
            bit[length++] = uint8_t((value >> (i - 1)) & 1U);
        }
    }
};

uint16_t crc15(const BitString &bits)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < bits.length; i++) {
        const bool feedback = (((crc >> 14) & 1U) ^ bits.bit[i]) != 0;
        crc = uint16_t((crc << 1) & 0x7FFF);
        if (feedback) {
            crc ^= 0x4599;
        }
    }
    return crc;
}

// Start of frame to the end of the CRC, before stuffing.
BitString head_bits(const Frame &frame)
{
    BitString bits;
    bits.push(0, 1);  // start of frame
    if (frame.extended) {
        bits.push(frame.id >> 18, 11);
        bits.push(1, 1);  // substitute remote request
        bits.push(1, 1);  // identifier extension
        bits.push(frame.id & 0x3FFFF, 18);
        bits.push(frame.remote ? 1 : 0, 1);
        bits.push(0, 2);  // reserved r1, r0
    } else {
        bits.push(frame.id & 0x7FF, 11);
        bits.push(frame.remote ? 1 : 0, 1);
        bits.push(0, 2);  // identifier extension, reserved r0
    }
    bits.push(frame.dlc, 4);
    if (!frame.remote) {
        for (uint8_t i = 0; i < std::min<uint8_t>(frame.dlc, 8); i++) {
            bits.push(frame.data[i], 8);
        }
    }
    bits.push(crc15(bits), 15);
    return bits;
}

// The head's length on the wire: a complementary bit follows every five equal bits, and a
// stuff bit starts the next run.
uint32_t stuffed_length(const BitString &bits)
{
    uint32_t length = 0;
    uint32_t run = 0;
    uint8_t last = 2;
    for (uint32_t i = 0; i < bits.length; i++) {
        run = bits.bit[i] == last ? run + 1 : 1;
        last = bits.bit[i];
        length++;
        if (run == 5) {
            length++;
            last = uint8_t(!last);
            run = 1;
        }
    }
    return length;
}

}  // namespace

// Arbitration order on the wire: base identifier, then the standard frame's RTR bit or the
// extended frame's substitute bit, the IDE bit, the extended bits and their RTR bit. The
// lower key wins, as a dominant 0 overrides a recessive 1.
uint64_t arbitration_key(const Frame &frame)
{
    if (frame.extended) {
        return (uint64_t(frame.id >> 18) << 21) | (1ULL << 20) | (1ULL << 19) |
               (uint64_t(frame.id & 0x3FFFF) << 1) | (frame.remote ? 1 : 0);
    }
    return (uint64_t(frame.id & 0x7FF) << 21) | (uint64_t(frame.remote ? 1 : 0) << 20);
}

bool Frame::operator==(const Frame &other) const
{
    return id == other.id && extended == other.extended && remote == other.remote && dlc == other.dlc &&
           memcmp(data, other.data, sizeof(data)) == 0;
}

uint32_t frame_bits(const Frame &frame)
{
    return stuffed_length(head_bits(frame)) + TAIL_BITS;
}

uint32_t error_frame_bits(const Frame &frame)
{
    return stuffed_length(head_bits(frame)) + 2 + ERROR_TAIL_BITS;
}

Bus::Bus(Clock &clock, uint32_t bitrate) : clk(clock), rate(bitrate) {}

Bus::~Bus()
{
    if (pending != kNoEvent) {
        clk.events().cancel(pending);
    }
}

void Bus::attach(Node &node)
{
    if (std::find(nodes.begin(), nodes.end(), &node) == nodes.end()) {
        nodes.push_back(&node);
    }
    kick();
}

void Bus::detach(Node &node)
{
    nodes.erase(std::remove(nodes.begin(), nodes.end(), &node), nodes.end());
    if (sender == &node) {
        sender = nullptr;
    }
}

void Bus::kick()
{
    if (busy) {
        return;
    }
    busy = true;
    pending = clk.post_in(0, arbitration_event, this);
}

uint64_t Bus::bits_to_us(uint64_t bits) const
{
    return (bits * 1000000ULL + rate - 1) / rate;
}

void Bus::arbitration_event(void *bus)
{
    static_cast<Bus *>(bus)->arbitrate();
}

void Bus::end_of_frame_event(void *bus)
{
    static_cast<Bus *>(bus)->end_of_frame();
}

bool Bus::acknowledged_by_other(const Node *from) const
{
    for (const Node *node : nodes) {
        if (node != from && node->bitrate() == rate && node->acknowledges()) {
            return true;
        }
    }
    return false;
}

void Bus::arbitrate()
{
    pending = kNoEvent;
    sender = nullptr;
    uint64_t best_key = 0;
    for (Node *node : nodes) {
        Frame offer;
        if (node->bitrate() == 0 || !node->next_frame(offer)) {
            continue;
        }
        // A node at another bit rate cannot take part in arbitration: whatever it sends
        // breaks the frame.
        const bool out_of_step = node->bitrate() != rate;
        const uint64_t key = out_of_step ? 0 : arbitration_key(offer) + 1;
        if (sender == nullptr || key < best_key) {
            sender = node;
            best_key = key;
            frame_on_wire = offer;
        }
    }
    if (sender == nullptr) {
        busy = false;
        return;
    }
    uint32_t bits;
    if (best_key == 0 || disturbances > 0) {
        if (best_key != 0) {
            disturbances--;
        }
        outcome = TxResult::bit_error;
        bits = error_frame_bits(frame_on_wire);
    } else if (!acknowledged_by_other(sender)) {
        outcome = TxResult::no_ack;
        bits = error_frame_bits(frame_on_wire);
    } else {
        outcome = TxResult::ok;
        bits = frame_bits(frame_on_wire);
    }
    pending = clk.post_in(bits_to_us(bits), end_of_frame_event, this);
}

void Bus::end_of_frame()
{
    pending = kNoEvent;
    // Callbacks may attach or detach nodes.
    const std::vector<Node *> present = nodes;
    Node *from = sender;
    if (from != nullptr) {
        from->transmitted(outcome);
    }
    for (Node *node : present) {
        if (node == from || node->bitrate() == 0) {
            continue;
        }
        if (node->bitrate() != rate) {
            node->receive_error(RxError::form);
        } else if (outcome == TxResult::ok) {
            node->received(frame_on_wire);
        } else {
            node->receive_error(outcome == TxResult::no_ack ? RxError::form : RxError::stuff);
        }
    }
    if (outcome == TxResult::ok) {
        completed++;
    } else {
        errors++;
    }
    arbitrate();
}

}  // namespace sim::can
