// A virtual CAN bus: the nodes attached to it arbitrate for the bus as on the wire, each
// frame occupies the bus for its exact length in bits (stuff bits included) at the bus's
// bit rate, and the outcome (received, not acknowledged, destroyed by a disturbance) is
// told to every node when the frame ends.
//
// Everything runs on the simulated clock: the bus posts its events to the clock's queue,
// so node callbacks run in interrupt context at their simulated times.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sim/clock/clock.h"

namespace sim::can {

struct Frame {
    uint32_t id = 0;  // 11 or 29 bits
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;  // 0-8
    uint8_t data[8] = {};

    bool operator==(const Frame &other) const;
};

// Bits a frame occupies on the bus: start of frame to the end of the interframe space,
// with the stuff bits of its start-of-frame to CRC part.
uint32_t frame_bits(const Frame &frame);
// The frame's place in arbitration: the lower key wins the bus.
uint64_t arbitration_key(const Frame &frame);

// Bits a frame occupies when it ends in an error frame after its acknowledge slot.
uint32_t error_frame_bits(const Frame &frame);

// How a node's own frame ended.
enum class TxResult : uint8_t {
    ok,
    no_ack,     // nobody acknowledged it
    bit_error,  // destroyed on the wire
};

// What a receiver saw go wrong with another node's frame.
enum class RxError : uint8_t {
    form,   // the transmitter's error flag at the acknowledge delimiter
    stuff,  // a disturbance broke the bit stuffing
};

class Node {
public:
    virtual ~Node() = default;
    // The bit rate the node runs at; 0 while it is off the bus (not started, initialising,
    // bus-off).
    virtual uint32_t bitrate() const = 0;
    // Whether it drives the acknowledge slot of frames it receives (false while silent).
    virtual bool acknowledges() const = 0;
    // The frame it offers for the next arbitration; false when it has none.
    virtual bool next_frame(Frame &frame) = 0;
    // Its offered frame won arbitration and ended with `result`.
    virtual void transmitted(TxResult result) = 0;
    // Another node's frame ended without error.
    virtual void received(const Frame &frame) = 0;
    virtual void receive_error(RxError error) = 0;
};

class Bus {
public:
    Bus(Clock &clock, uint32_t bitrate);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    void attach(Node &node);
    void detach(Node &node);

    // A node has a new frame or has come onto the bus: arbitration starts at once when
    // the bus is idle.
    void kick();

    // The next `frames` frames on the bus are destroyed by a disturbance.
    void disturb(uint32_t frames) { disturbances += frames; }

    uint32_t bitrate() const { return rate; }
    // Microseconds for `bits` bits at the bus's bit rate, rounded up.
    uint64_t bits_to_us(uint64_t bits) const;
    bool idle() const { return !busy; }
    // The node whose frame is on the wire now, null when none.
    const Node *transmitting() const { return pending != kNoEvent && busy ? sender : nullptr; }
    Clock &clock() { return clk; }

    uint32_t frames_ok() const { return completed; }
    uint32_t error_frames() const { return errors; }

private:
    static void arbitration_event(void *bus);
    static void end_of_frame_event(void *bus);
    void arbitrate();
    void end_of_frame();
    bool acknowledged_by_other(const Node *sender) const;

    Clock &clk;
    uint32_t rate;
    std::vector<Node *> nodes;
    bool busy = false;            // a frame is on the wire, or arbitration is due
    Node *sender = nullptr;       // the node whose frame is on the wire
    Frame frame_on_wire;
    TxResult outcome = TxResult::ok;
    EventId pending = kNoEvent;
    uint32_t disturbances = 0;
    uint32_t completed = 0;
    uint32_t errors = 0;
};

}  // namespace sim::can
