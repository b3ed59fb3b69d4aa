// A small CAN node for tests and the simulated world: it acknowledges what it hears,
// records every frame it receives with its time, sends frames now or at scripted times,
// and can answer received frames through a reply rule.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "sim/can/bus.h"

namespace sim::can {

class ScriptedNode : public Node {
public:
    struct Received {
        uint64_t time_us;  // end of the frame
        Frame frame;
    };
    struct Sent {
        uint64_t time_us;  // end of the frame
        Frame frame;
    };
    // Given each received frame; returns true with a frame to send in answer.
    using ReplyRule = std::function<bool(const Frame &in, Frame &out)>;

    explicit ScriptedNode(Bus &bus);
    ~ScriptedNode() override;
    ScriptedNode(const ScriptedNode &) = delete;
    ScriptedNode &operator=(const ScriptedNode &) = delete;

    // Queues a frame behind the node's earlier ones.
    void send(const Frame &frame);
    void send_at(uint64_t time_us, const Frame &frame);
    void set_reply(ReplyRule rule) { reply = std::move(rule); }
    // A node that is off the bus neither sends nor acknowledges nor receives.
    void set_online(bool on);
    // A node that listens without acknowledging.
    void set_acknowledge(bool on) { acknowledging = on; }

    const std::vector<Received> &received_frames() const { return received_log; }
    const std::vector<Sent> &sent_frames() const { return sent_log; }
    size_t queued() const { return queue.size(); }
    uint32_t errors_seen() const { return error_count; }

    uint32_t bitrate() const override { return online ? bus.bitrate() : 0; }
    bool acknowledges() const override { return acknowledging; }
    bool next_frame(Frame &frame) override;
    void transmitted(TxResult result) override;
    void received(const Frame &frame) override;
    void receive_error(RxError error) override;

private:
    struct Scheduled {
        ScriptedNode *node;
        Frame frame;
    };
    static void scheduled_send(void *scheduled);

    Bus &bus;
    std::deque<Frame> queue;
    std::deque<Scheduled> scheduled;  // stable addresses for the clock's events
    std::vector<EventId> scheduled_events;
    ReplyRule reply;
    bool online = true;
    bool acknowledging = true;
    std::vector<Received> received_log;
    std::vector<Sent> sent_log;
    uint32_t error_count = 0;
};

}  // namespace sim::can
