/*
 * Implements the transport and the standard services of a simulated DroneCAN node. Outgoing
 * transfers are cut into extended frames and put in a queue, from which the bus takes the front
 * frame at arbitration and which shrinks only when that frame has ended well. Incoming frames are
 * collected per transfer in rx_, checked, recorded and handed to deliver, which answers requests
 * and then calls the device's on_transfer. A self-renewing clock event drives the periodic node
 * status and the device's tick. Clock events and the bus hold raw pointers to the peer, so its
 * destructor has to withdraw them.
 */
#include "sim/can/dronecan_peer.h"

#include <string.h>

#include <algorithm>

#include "core/crc/crc.h"

namespace sim::can {

namespace {

// The last data byte of each frame holds these three flags and the 5-bit transfer id, which leaves
// 7 of the 8 bytes for payload.
constexpr uint8_t TAIL_START = 0x80;
constexpr uint8_t TAIL_END = 0x40;
constexpr uint8_t TAIL_TOGGLE = 0x20;
constexpr uint8_t TRANSFER_ID_MASK = 0x1F;
constexpr uint8_t FRAME_PAYLOAD = 7;

// The signature is not sent on the bus. Both ends must know it, as it goes into the CRC of a
// multi-frame transfer.
struct KnownType {
    TransferKind kind;
    uint16_t id;
    uint64_t signature;
};

template <typename T>
constexpr KnownType message()
{
    return {TransferKind::message, T::ID, T::SIGNATURE};
}
template <typename Req>
constexpr KnownType service_request()
{
    return {TransferKind::request, Req::ID, Req::SIGNATURE};
}
template <typename Resp>
constexpr KnownType service_response()
{
    return {TransferKind::response, Resp::ID, Resp::SIGNATURE};
}

// This list is also the receive filter: received() drops a transfer whose kind and id are not
// here, even a single-frame one that needs no CRC. A device that handles a new type needs an entry
// here. Requests and responses have their own entries because the lookup compares the kind too.
const KnownType KNOWN_TYPES[] = {
    message<uavcan_protocol_NodeStatus>(),
    message<dronecan_protocol_Stats>(),
    message<dronecan_protocol_CanStats>(),
    message<uavcan_equipment_esc_RawCommand>(),
    message<uavcan_equipment_esc_Status>(),
    message<uavcan_equipment_actuator_ArrayCommand>(),
    message<uavcan_equipment_actuator_Status>(),
    message<uavcan_equipment_hardpoint_Command>(),
    message<uavcan_equipment_safety_ArmingStatus>(),
    message<uavcan_equipment_indication_LightsCommand>(),
    message<uavcan_equipment_indication_BeepCommand>(),
    message<uavcan_equipment_gnss_RTCMStream>(),
    message<uavcan_protocol_debug_LogMessage>(),
    message<uavcan_protocol_dynamic_node_id_Allocation>(),
    message<norvane_indication_SafetyState>(),
    message<norvane_indication_Button>(),
    message<norvane_indication_NotifyState>(),
    service_request<uavcan_protocol_GetNodeInfoRequest>(),
    service_response<uavcan_protocol_GetNodeInfoResponse>(),
    service_request<uavcan_protocol_param_GetSetRequest>(),
    service_response<uavcan_protocol_param_GetSetResponse>(),
    service_request<uavcan_protocol_param_ExecuteOpcodeRequest>(),
    service_response<uavcan_protocol_param_ExecuteOpcodeResponse>(),
    service_request<uavcan_protocol_RestartNodeRequest>(),
    service_response<uavcan_protocol_RestartNodeResponse>(),
    service_request<mppt_OutputEnableRequest>(),
    service_response<mppt_OutputEnableResponse>(),
};

// Runs the signature, low byte first, through the CRC and uses the result as the seed for the
// payload. Ends that disagree on a type's definition thus get different CRCs for the same bytes.
uint16_t transfer_crc(uint64_t signature, const uint8_t *data, size_t len)
{
    uint8_t sig[8];
    for (int i = 0; i < 8; i++) {
        sig[i] = uint8_t(signature >> (8 * i));
    }
    return crc16_ccitt(data, len, crc16_ccitt(sig, sizeof(sig), 0xFFFF));
}

}  // namespace

// Returns 0 for an unlisted type, which received() takes as unknown, so no listed type may have
// signature 0.
uint64_t known_signature(TransferKind kind, uint16_t data_type_id)
{
    for (const KnownType &t : KNOWN_TYPES) {
        if (t.kind == kind && t.id == data_type_id) {
            return t.signature;
        }
    }
    return 0;
}

DroneCanPeer::DroneCanPeer(Bus &bus, uint8_t node_id, const UniqueId &unique_id, std::string name)
    : bus_(bus), node_id_(node_id), unique_id_(unique_id), name_(std::move(name))
{
    // Uptime is counted from here until a restart request moves it. The first status comes after 1
    // to 50 ticks: node 53 sends it after 1 + 53 % 50 = 4.
    start_us_ = bus_.clock().now();
    // Each node keeps its own phase of the one-second status.
    next_status_us_ = start_us_ + TICK_US * (1 + node_id % 50);
    // Attaching only posts an arbitration event, and the first tick is posted as well, so neither
    // calls a virtual method while the derived device is still being constructed.
    bus_.attach(*this);
    tick_id_ = bus_.clock().post_in(TICK_US, tick_event, this);
}

// The pending tick points to this object and the delayed answers to its entries, so they are
// cancelled before the members go. Detaching also clears the bus's sender if this node's frame is
// on the wire.
DroneCanPeer::~DroneCanPeer()
{
    bus_.clock().events().cancel(tick_id_);
    for (EventId id : delayed_events_) {
        bus_.clock().events().cancel(id);
    }
    bus_.detach(*this);
}

void DroneCanPeer::tick_event(void *self)
{
    static_cast<DroneCanPeer *>(self)->on_tick();
}

void DroneCanPeer::on_tick()
{
    const uint64_t t = now();
    // A silent node, or one without an id, sends no status, but its tick below still runs; the
    // allocatee needs that to ask for an id.
    if (!silent_ && node_id_ != 0 && t >= next_status_us_) {
        next_status_us_ = t + NODE_STATUS_PERIOD_US;
        uavcan_protocol_NodeStatus status{};
        status.uptime_sec = uint32_t((t - start_us_) / 1000000);
        status.health = health_;
        status.mode = uavcan_protocol_NodeStatus::MODE_OPERATIONAL;
        broadcast(status);
    }
    tick(t);
    // Each tick posts the next one, so leaving this method early would stop the node's periodic
    // work for good.
    tick_id_ = bus_.clock().post_in(TICK_US, tick_event, this);
}

void DroneCanPeer::send_log(uint8_t level, const std::string &text)
{
    uavcan_protocol_debug_LogMessage msg{};
    msg.level.value = level;
    // Text longer than the message's field is cut off, not split over several messages.
    msg.text.len = uint8_t(std::min(text.size(), sizeof(msg.text.data)));
    memcpy(msg.text.data, text.data(), msg.text.len);
    broadcast(msg);
}

// --- Sending ------------------------------------------------------------------------

void DroneCanPeer::send(TransferKind kind, uint16_t data_type_id, uint64_t signature, uint8_t destination,
                        uint8_t priority, const std::vector<uint8_t> &payload, const uint8_t *response_tid)
{
    // Without an id there is no source address to put in the frame; such a node can only use
    // broadcast_anonymous.
    if (silent_ || node_id_ == 0) {
        return;
    }
    // Priority sits in the top bits, so a lower number wins arbitration. Messages have the 16-bit
    // type in bits 8-23 and the source in bits 0-6, with bit 7 clear.
    uint32_t id = uint32_t(priority & 0x1F) << 24;
    if (kind == TransferKind::message) {
        id |= uint32_t(data_type_id) << 8 | node_id_;
    } else {
        // Services set bit 7 and hold an 8-bit type in bits 16-23, the request flag in bit 15 and
        // the destination in bits 8-14. A request of type 1 from node 127 to node 10 at priority
        // 30 gets id 0x1E018AFF.
        id |= uint32_t(data_type_id & 0xFF) << 16 | (kind == TransferKind::request ? 1U << 15 : 0) |
              uint32_t(destination & 0x7F) << 8 | 0x80 | node_id_;
    }
    uint8_t tid;
    // A response repeats the request's transfer id so that the requester can match the two. Other
    // transfers count per kind, type and destination, from 31 back to 0.
    if (response_tid != nullptr) {
        tid = *response_tid;
    } else {
        uint8_t &counter = transfer_ids_[{uint8_t(kind), data_type_id, destination}];
        tid = counter;
        counter = uint8_t((counter + 1) & TRANSFER_ID_MASK);
    }
    std::vector<uint8_t> bytes;
    // Only a payload that needs several frames gets a CRC, low byte first, ahead of the data. 7
    // bytes go out as one frame without it; 8 bytes become 10 and take two frames.
    if (payload.size() > FRAME_PAYLOAD) {
        const uint16_t crc = transfer_crc(signature, payload.data(), payload.size());
        bytes.push_back(uint8_t(crc));
        bytes.push_back(uint8_t(crc >> 8));
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bool toggle = false;
    size_t at = 0;
    // Runs at least once, so an empty payload still sends a frame with just the tail byte. A
    // payload of 15 bytes becomes 17 with the CRC and goes out as 7, 7 and 3, with tail flags
    // start, toggle and end.
    do {
        const size_t n = std::min<size_t>(FRAME_PAYLOAD, bytes.size() - at);
        Frame f;
        f.id = id;
        f.extended = true;
        if (n > 0) {
            memcpy(f.data, bytes.data() + at, n);
        }
        uint8_t tail = uint8_t(tid & TRANSFER_ID_MASK);
        tail |= at == 0 ? TAIL_START : 0;
        tail |= at + n == bytes.size() ? TAIL_END : 0;
        tail |= toggle ? TAIL_TOGGLE : 0;
        f.data[n] = tail;
        f.dlc = uint8_t(n + 1);
        queue_.push_back(f);
        toggle = !toggle;
        at += n;
    } while (at < bytes.size());
    bus_.kick();
}

void DroneCanPeer::broadcast_anonymous(uint16_t data_type_id, uint64_t signature, const std::vector<uint8_t> &payload,
                                       uint8_t priority)
{
    // A longer payload is dropped, since an anonymous transfer has to fit in one frame: several
    // senders share source 0, and their frames could not be told apart for reassembly.
    if (silent_ || payload.size() > FRAME_PAYLOAD) {
        return;
    }
    // These 14 bits, derived from the payload, stand in for the missing source address. Nodes that
    // send different data at the same moment then mostly have different CAN ids, and arbitration
    // can separate them. Only the type's two low bits fit beside them, which is why received()
    // reads just two for source 0.
    const uint16_t discriminator = transfer_crc(signature, payload.data(), payload.size()) & 0x3FFF;
    Frame f;
    f.id = uint32_t(priority & 0x1F) << 24 | uint32_t(discriminator) << 10 | uint32_t(data_type_id & 0x3) << 8;
    f.extended = true;
    memcpy(f.data, payload.data(), payload.size());
    uint8_t &counter = transfer_ids_[{uint8_t(TransferKind::message), data_type_id, 0}];
    f.data[payload.size()] = uint8_t(TAIL_START | TAIL_END | (counter & TRANSFER_ID_MASK));
    counter = uint8_t((counter + 1) & TRANSFER_ID_MASK);
    f.dlc = uint8_t(payload.size() + 1);
    queue_.push_back(f);
    bus_.kick();
}

bool DroneCanPeer::next_frame(Frame &frame)
{
    if (queue_.empty()) {
        return false;
    }
    // The frame is copied and stays queued, because the offer may lose arbitration or end in an
    // error.
    frame = queue_.front();
    return true;
}

void DroneCanPeer::transmitted(TxResult result)
{
    // After an error the frame stays in front and is offered again, which gives automatic
    // retransmission and keeps a transfer's frames in order. The queue may have been emptied while
    // the frame was on the wire, hence the second test.
    if (result == TxResult::ok && !queue_.empty()) {
        queue_.pop_front();
    }
}

// --- Receiving ----------------------------------------------------------------------

void DroneCanPeer::received(const Frame &frame)
{
    // Without data there is no tail byte to read below.
    if (!frame.extended || frame.dlc == 0) {
        return;
    }
    DroneCanTransfer t;
    t.time_us = now();
    t.priority = uint8_t((frame.id >> 24) & 0x1F);
    t.source = uint8_t(frame.id & 0x7F);
    if ((frame.id & 0x80) != 0) {
        t.kind = (frame.id & (1U << 15)) != 0 ? TransferKind::request : TransferKind::response;
        t.data_type_id = uint16_t((frame.id >> 16) & 0xFF);
        t.destination = uint8_t((frame.id >> 8) & 0x7F);
        // Services for other nodes go no further, so they are neither recorded nor answered.
        // Messages have no destination and always pass.
        if (node_id_ == 0 || t.destination != node_id_) {
            return;
        }
    } else {
        t.data_type_id = t.source == 0 ? uint16_t((frame.id >> 8) & 0x3) : uint16_t((frame.id >> 8) & 0xFFFF);
    }
    const uint64_t signature = known_signature(t.kind, t.data_type_id);
    if (signature == 0) {
        return;
    }
    const uint8_t tail = frame.data[frame.dlc - 1];
    const uint8_t tid = tail & TRANSFER_ID_MASK;
    const bool start = (tail & TAIL_START) != 0;
    const bool end = (tail & TAIL_END) != 0;
    const bool toggle = (tail & TAIL_TOGGLE) != 0;
    // One state per kind, type, source and destination, so transfers from different nodes may
    // interleave frame by frame without mixing.
    RxState &st = rx_[RxKey{uint8_t(t.kind), t.data_type_id, t.source, t.destination}];
    // A start frame discards whatever was unfinished in this state. Any other frame must continue
    // an active transfer with the same id, so one whose start was missed is ignored to its end.
    if (start) {
        st.payload.clear();
        st.transfer_id = tid;
        st.toggle = false;
        st.active = true;
    } else if (!st.active || tid != st.transfer_id) {
        return;
    }
    // The toggle bit alternates from 0, so a mismatch shows a repeated or missing frame. The
    // transfer is abandoned, and its remaining frames are ignored until a new start.
    if (toggle != st.toggle) {
        st.active = false;
        return;
    }
    st.payload.insert(st.payload.end(), frame.data, frame.data + frame.dlc - 1);
    st.toggle = !st.toggle;
    if (!end) {
        return;
    }
    st.active = false;
    t.transfer_id = tid;
    // Start and end in the same frame mean a single-frame transfer, which has no CRC; otherwise
    // the first two collected bytes are the CRC, low byte first.
    if (start) {
        t.payload = st.payload;
    } else {
        // Both CRC bytes must be there before they are read.
        if (st.payload.size() < 2) {
            return;
        }
        const uint16_t crc = uint16_t(st.payload[0] | (st.payload[1] << 8));
        t.payload.assign(st.payload.begin() + 2, st.payload.end());
        if (transfer_crc(signature, t.payload.data(), t.payload.size()) != crc) {
            return;
        }
    }
    deliver(std::move(t));
}

void DroneCanPeer::deliver(DroneCanTransfer transfer)
{
    // Records what arrived even when the node is silent and will not answer.
    heard_.push_back(transfer);
    if (transfer.kind == TransferKind::request && !silent_) {
        if (answer_delay_us_ == 0) {
            answer(transfer);
        } else {
            // The event gets the address of this entry, so delayed_ must keep its elements in
            // place while more are added, and an entry must outlive its event.
            delayed_.push_back(Delayed{this, transfer, false});
            delayed_events_.push_back(bus_.clock().post_in(answer_delay_us_, delayed_event, &delayed_.back()));
        }
    }
    // With no delay set, the answer is already queued by the time the device sees the request.
    on_transfer(heard_.back());
}

void DroneCanPeer::delayed_event(void *delayed)
{
    Delayed *d = static_cast<Delayed *>(delayed);
    d->done = true;
    d->peer->answer(d->request);
}

// A request that does not decode, or a type not handled here, gets no response at all, so the
// requester has to time out.
void DroneCanPeer::answer(const DroneCanTransfer &req)
{
    switch (req.data_type_id) {
    case uavcan_protocol_GetNodeInfoRequest::ID:
        answer_node_info(req);
        break;
    case uavcan_protocol_param_GetSetRequest::ID:
        answer_get_set(req);
        break;
    case uavcan_protocol_param_ExecuteOpcodeRequest::ID: {
        uavcan_protocol_param_ExecuteOpcodeRequest r;
        if (req.decode(r)) {
            // Only the save opcode is counted, but any opcode is answered with ok and nothing else
            // is changed.
            saves_ += r.opcode == uavcan_protocol_param_ExecuteOpcodeRequest::OPCODE_SAVE ? 1 : 0;
            uavcan_protocol_param_ExecuteOpcodeResponse ok{};
            ok.ok = true;
            respond(req, ok);
        }
        break;
    }
    case uavcan_protocol_RestartNodeRequest::ID: {
        uavcan_protocol_RestartNodeRequest r;
        if (req.decode(r)) {
            const bool ok = r.magic_number == uavcan_protocol_RestartNodeRequest::MAGIC_NUMBER;
            uavcan_protocol_RestartNodeResponse resp{};
            resp.ok = ok;
            respond(req, resp);
            // A wrong magic number is answered with ok false and has no effect. A restart only
            // raises the count and sets the uptime back; the node id, parameters and queued frames
            // stay, so the response still goes out.
            if (ok) {
                restarts_++;
                start_us_ = now();
            }
        }
        break;
    }
    default:
        break;
    }
}

void DroneCanPeer::answer_node_info(const DroneCanTransfer &req)
{
    uavcan_protocol_GetNodeInfoResponse info{};
    info.status.uptime_sec = uint32_t((now() - start_us_) / 1000000);
    info.status.health = health_;
    info.software_version.major = 2;
    info.software_version.minor = 3;
    info.software_version.optional_field_flags = 1;
    info.software_version.vcs_commit = 0x1234ABCD;
    info.hardware_version.major = 1;
    memcpy(info.hardware_version.unique_id, unique_id_.data(), unique_id_.size());
    // A name longer than the field is cut to fit.
    info.name.len = uint8_t(std::min(name_.size(), sizeof(info.name.data)));
    memcpy(info.name.data, name_.data(), info.name.len);
    respond(req, info);
}

void DroneCanPeer::answer_get_set(const DroneCanTransfer &req)
{
    uavcan_protocol_param_GetSetRequest r;
    if (!req.decode(r)) {
        return;
    }
    // The name field has no terminator, so its length has to be given.
    const std::string name(reinterpret_cast<const char *>(r.name.data), r.name.len);
    uavcan_protocol_param_GetSetResponse resp{};
    const auto it = params_.find(name);
    const auto real = real_params_.find(name);
    // Real parameters are looked up first and hide an integer one of the same name. They are
    // read-only here: a value in the request is not stored, and the reply shows the current one.
    if (real != real_params_.end()) {
        resp.value.union_tag = uavcan_protocol_param_Value::TAG_real_value;
        resp.value.real_value = real->second;
        resp.name.len = r.name.len;
        memcpy(resp.name.data, r.name.data, r.name.len);
    } else if (it != params_.end()) {
        // Only an integer value is a write; any other tag, such as an empty one, just reads. The
        // reply is filled in after the write, so it shows the value now held.
        if (r.value.union_tag == uavcan_protocol_param_Value::TAG_integer_value) {
            it->second = r.value.integer_value;
        }
        resp.value.union_tag = uavcan_protocol_param_Value::TAG_integer_value;
        resp.value.integer_value = it->second;
        resp.name.len = r.name.len;
        memcpy(resp.name.data, r.name.data, r.name.len);
    }
    // An unknown name also gets a response, with the name and value left empty, which tells the
    // requester that there is no such parameter.
    respond(req, resp);
}

}  // namespace sim::can
