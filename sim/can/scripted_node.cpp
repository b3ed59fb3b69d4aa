/*
 * Queues frames at once or from clock events, offers the head of the queue to the bus until it is
 * sent without error, and logs both directions with their times.
 */
#include "sim/can/scripted_node.h"

namespace sim::can {

ScriptedNode::ScriptedNode(Bus &bus) : bus(bus)
{
    bus.attach(*this);
}

ScriptedNode::~ScriptedNode()
{
    // Events that already ran are listed too; cancel just returns false for their stale ids.
    for (EventId id : scheduled_events) {
        bus.clock().events().cancel(id);
    }
    bus.detach(*this);
}

void ScriptedNode::send(const Frame &frame)
{
    queue.push_back(frame);
    bus.kick();
}

void ScriptedNode::send_at(uint64_t time_us, const Frame &frame)
{
    scheduled.push_back(Scheduled{this, frame});
    scheduled_events.push_back(bus.clock().events().post(time_us, scheduled_send, &scheduled.back()));
}

void ScriptedNode::scheduled_send(void *entry)
{
    Scheduled *s = static_cast<Scheduled *>(entry);
    s->node->send(s->frame);
}

void ScriptedNode::set_online(bool on)
{
    online = on;
    if (on) {
        // Frames queued while the node was off the bus may be waiting.
        bus.kick();
    }
}

bool ScriptedNode::next_frame(Frame &frame)
{
    if (queue.empty()) {
        return false;
    }
    frame = queue.front();
    return true;
}

void ScriptedNode::transmitted(TxResult result)
{
    if (result == TxResult::ok) {
        sent_log.push_back(Sent{bus.clock().now(), queue.front()});
        queue.pop_front();
    } else {
        // The frame stays at the head, so next_frame offers it again.
        error_count++;
    }
}

void ScriptedNode::received(const Frame &frame)
{
    received_log.push_back(Received{bus.clock().now(), frame});
    Frame answer;
    if (reply && reply(frame, answer)) {
        send(answer);
    }
}

void ScriptedNode::receive_error(RxError)
{
    error_count++;
}

}  // namespace sim::can
