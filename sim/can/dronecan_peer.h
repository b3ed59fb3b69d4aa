// A DroneCAN node on the virtual bus, with a transfer layer of its own (frames, tail
// bytes, transfer CRC, reassembly) and the generated message codecs. Every node sends
// NodeStatus once a second, answers GetNodeInfo, keeps a small table of integer
// parameters that GetSet reads and writes (and real ones it only reads), takes ExecuteOpcode and RestartNode, and
// records every transfer it completes. Devices derive from it and add what they do.
//
// Faults: a health other than OK in NodeStatus, a node that falls silent (it still hears
// but sends nothing), and answers to requests delayed by a set time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dronecan/dronecan_msgs.h"
#include "sim/can/bus.h"

namespace sim::can {

using UniqueId = std::array<uint8_t, 16>;

enum class TransferKind : uint8_t { message, request, response };

struct DroneCanTransfer {
    uint64_t time_us = 0;  // end of its last frame
    TransferKind kind = TransferKind::message;
    uint16_t data_type_id = 0;
    uint8_t source = 0;       // 0: anonymous
    uint8_t destination = 0;  // services only
    uint8_t transfer_id = 0;
    uint8_t priority = 0;
    std::vector<uint8_t> payload;

    // The payload decoded as T; false when it is not a T.
    template <typename T>
    bool decode(T &msg) const
    {
        msg = T{};
        return data_type_id == T::ID && !T::decode(payload.data(), uint16_t(payload.size()), &msg, true);
    }
};

class DroneCanPeer : public Node {
public:
    static constexpr uint64_t NODE_STATUS_PERIOD_US = 1000000;
    static constexpr uint64_t TICK_US = 10000;

    DroneCanPeer(Bus &bus, uint8_t node_id, const UniqueId &unique_id, std::string name);
    ~DroneCanPeer() override;
    DroneCanPeer(const DroneCanPeer &) = delete;
    DroneCanPeer &operator=(const DroneCanPeer &) = delete;

    uint8_t node_id() const { return node_id_; }
    const UniqueId &unique_id() const { return unique_id_; }
    void set_health(uint8_t health) { health_ = health; }
    void set_silent(bool silent) { silent_ = silent; }
    bool silent() const { return silent_; }
    void set_answer_delay_us(uint64_t us) { answer_delay_us_ = us; }

    // Its parameters, by name.
    std::map<std::string, int64_t> &params() { return params_; }
    // Parameters answered as real values (ahead of an integer of the same name).
    std::map<std::string, float> &real_params() { return real_params_; }
    uint32_t saves() const { return saves_; }
    uint32_t restarts() const { return restarts_; }

    template <typename T>
    void broadcast(const T &msg, uint8_t priority = 16)
    {
        send(TransferKind::message, T::ID, T::SIGNATURE, 0, priority, encode(msg), nullptr);
    }
    template <typename T>
    void request(uint8_t destination, const T &msg, uint8_t priority = 16)
    {
        send(TransferKind::request, T::ID, T::SIGNATURE, destination, priority, encode(msg), nullptr);
    }
    void send_log(uint8_t level, const std::string &text);
    // A message of any payload, well formed or not.
    void broadcast_payload(uint16_t data_type_id, uint64_t signature, const std::vector<uint8_t> &payload,
                           uint8_t priority = 16)
    {
        send(TransferKind::message, data_type_id, signature, 0, priority, payload, nullptr);
    }

    // Every transfer it completed: broadcasts and services addressed to it.
    const std::vector<DroneCanTransfer> &heard() const { return heard_; }
    void clear_heard() { heard_.clear(); }
    // The messages of type T it heard, decoded, with their transfers.
    template <typename T>
    std::vector<std::pair<DroneCanTransfer, T>> heard_messages(uint8_t from = 0) const
    {
        std::vector<std::pair<DroneCanTransfer, T>> out;
        for (const DroneCanTransfer &t : heard_) {
            T msg;
            if (t.kind == TransferKind::message && (from == 0 || t.source == from) && t.decode(msg)) {
                out.emplace_back(t, msg);
            }
        }
        return out;
    }

    uint32_t bitrate() const override { return bus_.bitrate(); }
    bool acknowledges() const override { return true; }
    bool next_frame(Frame &frame) override;
    void transmitted(TxResult result) override;
    void received(const Frame &frame) override;
    void receive_error(RxError) override {}

protected:
    // Every TICK_US.
    virtual void tick(uint64_t now_us) { (void)now_us; }
    // Every transfer it completed, after the base's own handling.
    virtual void on_transfer(const DroneCanTransfer &transfer) { (void)transfer; }

    void set_node_id(uint8_t id) { node_id_ = id; }
    // An anonymous single-frame message (for a node without an id).
    void broadcast_anonymous(uint16_t data_type_id, uint64_t signature, const std::vector<uint8_t> &payload,
                             uint8_t priority);
    // Drops its frames not yet sent.
    void drop_queue() { queue_.clear(); }
    Bus &bus() { return bus_; }
    uint64_t now() const { return bus_.clock().now(); }

    template <typename T>
    static std::vector<uint8_t> encode(const T &msg)
    {
        uint8_t buffer[T::MAX_SIZE > 0 ? T::MAX_SIZE : 1];
        const uint32_t len = T::encode(&msg, buffer, true);
        return std::vector<uint8_t>(buffer, buffer + len);
    }
    template <typename T>
    void respond(const DroneCanTransfer &req, const T &msg)
    {
        send(TransferKind::response, T::ID, T::SIGNATURE, req.source, req.priority, encode(msg), &req.transfer_id);
    }

private:
    struct RxState {
        std::vector<uint8_t> payload;
        uint8_t transfer_id = 0;
        bool toggle = false;
        bool active = false;
    };
    using RxKey = std::tuple<uint8_t, uint16_t, uint8_t, uint8_t>;
    struct Delayed {
        DroneCanPeer *peer;
        DroneCanTransfer request;
        bool done;
    };

    static void tick_event(void *self);
    static void delayed_event(void *delayed);
    void on_tick();
    void send(TransferKind kind, uint16_t data_type_id, uint64_t signature, uint8_t destination, uint8_t priority,
              const std::vector<uint8_t> &payload, const uint8_t *response_tid);
    void deliver(DroneCanTransfer transfer);
    void answer(const DroneCanTransfer &request);
    void answer_node_info(const DroneCanTransfer &request);
    void answer_get_set(const DroneCanTransfer &request);

    Bus &bus_;
    uint8_t node_id_;
    UniqueId unique_id_;
    std::string name_;
    uint8_t health_ = 0;
    bool silent_ = false;
    uint64_t answer_delay_us_ = 0;
    uint64_t next_status_us_;
    uint64_t start_us_;
    std::map<std::string, int64_t> params_;
    std::map<std::string, float> real_params_;
    uint32_t saves_ = 0;
    uint32_t restarts_ = 0;
    std::deque<Frame> queue_;
    std::map<std::tuple<uint8_t, uint16_t, uint8_t>, uint8_t> transfer_ids_;
    std::map<RxKey, RxState> rx_;
    std::vector<DroneCanTransfer> heard_;
    std::deque<Delayed> delayed_;
    std::vector<EventId> delayed_events_;
    EventId tick_id_ = kNoEvent;
};

// The data type signature of a type the simulated nodes know, 0 for any other.
uint64_t known_signature(TransferKind kind, uint16_t data_type_id);

}  // namespace sim::can
