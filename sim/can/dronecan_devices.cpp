/*
 * Gives each simulated device its behaviour on top of DroneCanPeer, which does the framing, the
 * node status and the standard services. The peer calls on_transfer for a complete incoming
 * transfer and tick at its own fixed period, so handlers mostly store what arrived and tick sends
 * what is due. Deadlines are absolute simulated times compared with the tick's time, so an action
 * happens at the first tick at or after its deadline. The allocatee works the other way round from
 * the rest: it starts with node id 0 and uses anonymous frames until an allocator's reply gives it
 * an id.
 */
#include "sim/can/dronecan_devices.h"

#include <string.h>

#include <algorithm>

namespace sim::can {

// --- ESC ----------------------------------------------------------------------------

DroneCanEsc::DroneCanEsc(Bus &bus, uint8_t node_id, const UniqueId &unique_id, int esc_index, Source source,
                         MotorDrive drive)
    : DroneCanPeer(bus, node_id, unique_id, "sim.esc"),
      esc_(esc_index),
      reported_index_(uint8_t(esc_index)),
      source_(std::move(source)),
      drive_(std::move(drive))
{
}

// Takes this ESC's element of the command array. An array too short to reach it is ignored and
// does not count as a command: index 3 needs at least 4 elements, so with 3 the timeout keeps
// running.
void DroneCanEsc::on_transfer(const DroneCanTransfer &transfer)
{
    uavcan_equipment_esc_RawCommand cmd;
    if (transfer.kind != TransferKind::message || !transfer.decode(cmd) || cmd.cmd.len <= esc_) {
        return;
    }
    command_ = cmd.cmd.data[esc_];
    commands_++;
    last_command_us_ = transfer.time_us;
    // Rearms the timeout in tick, also after it has already stopped the motor, so the next command
    // brings the motor back.
    stopped_ = false;
    if (drive_) {
        drive_(esc_, command_);
    }
}

void DroneCanEsc::tick(uint64_t now_us)
{
    // stopped_ makes the stop a single drive call per loss of commands, and as it starts out true,
    // the motor is not driven before the first command. A gap of exactly 500000 us still passes;
    // the stop needs more.
    if (!stopped_ && now_us - last_command_us_ > COMMAND_TIMEOUT_US) {
        stopped_ = true;
        command_ = 0;
        if (drive_) {
            drive_(esc_, 0);
        }
    }
    if (now_us < next_status_us_) {
        return;
    }
    // Counted from this tick rather than from the missed deadline, so a late tick is not followed
    // by a burst of reports.
    next_status_us_ = now_us + STATUS_PERIOD_US;
    const Measurement m = source_ ? source_(esc_) : Measurement{};
    uavcan_equipment_esc_Status status{};
    status.error_count = 0;
    status.voltage = float(m.voltage);
    status.current = float(m.current_a);
    status.temperature = float(m.temperature_k);
    status.rpm = int32_t(m.rpm);
    // Share of full scale without its sign: 4096 gives 50 and -8191 gives 100. The cap keeps a
    // larger magnitude within 100 before the narrowing to uint8_t.
    status.power_rating_pct = uint8_t(std::min(100.0, std::abs(command_) * 100.0 / 8191.0));
    status.esc_index = reported_index_;
    broadcast(status);
}

// --- Actuators ----------------------------------------------------------------------

DroneCanActuatorNode::DroneCanActuatorNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id)
    : DroneCanPeer(bus, node_id, unique_id, "sim.actuators")
{
}

void DroneCanActuatorNode::on_transfer(const DroneCanTransfer &transfer)
{
    uavcan_equipment_actuator_ArrayCommand cmd;
    if (transfer.kind != TransferKind::message || !transfer.decode(cmd)) {
        return;
    }
    for (uint8_t i = 0; i < cmd.commands.len; i++) {
        // A later entry for the same id replaces the earlier one, within one array too. Entries
        // stay for good, so an actuator goes on being reported after its commands cease.
        commands_[cmd.commands.data[i].actuator_id] = cmd.commands.data[i];
    }
}

void DroneCanActuatorNode::tick(uint64_t now_us)
{
    if (now_us < next_status_us_) {
        return;
    }
    next_status_us_ = now_us + STATUS_PERIOD_US;
    for (const auto &c : commands_) {
        uavcan_equipment_actuator_Status status{};
        status.actuator_id = c.first;
        // Echoes the last commanded value at once, with no travel time; the three fields below are
        // constants.
        status.position = c.second.command_value;
        status.force = 0.5f;
        status.speed = 0.25f;
        status.power_rating_pct = 40;
        broadcast(status);
    }
}

// --- Lights and buzzer --------------------------------------------------------------

DroneCanIndicationNode::DroneCanIndicationNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id)
    : DroneCanPeer(bus, node_id, unique_id, "sim.indication")
{
}

void DroneCanIndicationNode::on_transfer(const DroneCanTransfer &transfer)
{
    uavcan_equipment_indication_LightsCommand lights;
    uavcan_equipment_indication_BeepCommand beep;
    if (transfer.kind != TransferKind::message) {
        return;
    }
    if (transfer.decode(lights)) {
        lights_.push_back(lights);
    } else if (transfer.decode(beep)) {
        beeps_.push_back(beep);
    }
}

// --- Safety button ------------------------------------------------------------------

DroneCanSafetyButton::DroneCanSafetyButton(Bus &bus, uint8_t node_id, const UniqueId &unique_id)
    : DroneCanPeer(bus, node_id, unique_id, "sim.safety")
{
}

void DroneCanSafetyButton::press(uint8_t press_time)
{
    norvane_indication_Button button{};
    button.button = norvane_indication_Button::BUTTON_SAFETY;
    button.press_time = press_time;
    broadcast(button);
}

// --- Allocatee ----------------------------------------------------------------------

DroneCanAllocatee::DroneCanAllocatee(Bus &bus, const UniqueId &unique_id, uint8_t preferred_id, uint32_t seed)
    : DroneCanPeer(bus, 0, unique_id, "sim.allocatee"), preferred_(preferred_id), rng_(seed)
{
    restart();
}

uint64_t DroneCanAllocatee::random_us(uint64_t lo, uint64_t hi)
{
    // Both bounds are included. The draws come from one seeded generator in call order, so an
    // added or removed call shifts all later delays of a run.
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
}

// Id 0 is what makes tick and on_transfer take part in allocation again. The queue is dropped so
// that frames built under the old id do not go out, and the first request waits a full random
// period. The generator is not reseeded, so the delays differ from those of the previous start.
void DroneCanAllocatee::restart()
{
    set_node_id(0);
    drop_queue();
    request_at_us_ = now() + random_us(MIN_REQUEST_PERIOD_US, MAX_REQUEST_PERIOD_US);
    followup_at_us_ = 0;
}

void DroneCanAllocatee::send_request(bool first, uint8_t offset)
{
    uavcan_protocol_dynamic_node_id_Allocation req{};
    req.node_id = preferred_;
    req.first_part_of_unique_id = first;
    // At most six bytes, as they share the 7 payload bytes of a single anonymous frame with the
    // byte that holds the node id and the first-part flag. A 16-byte unique id goes out as 6, 6
    // and 4 bytes at offsets 0, 6 and 12.
    req.unique_id.len = uint8_t(std::min<size_t>(6, unique_id().size() - offset));
    memcpy(req.unique_id.data, unique_id().data() + offset, req.unique_id.len);
    request_sizes_.push_back(req.unique_id.len);
    broadcast_anonymous(uavcan_protocol_dynamic_node_id_Allocation::ID, uavcan_protocol_dynamic_node_id_Allocation::SIGNATURE,
                        encode(req), 30);
}

void DroneCanAllocatee::tick(uint64_t now_us)
{
    if (allocated_id() != 0) {
        return;
    }
    // A deadline of 0 means that no follow-up is due. It is cleared before sending, so each reply
    // of the allocator leads to one follow-up at most.
    if (followup_at_us_ != 0 && now_us >= followup_at_us_) {
        followup_at_us_ = 0;
        send_request(false, followup_offset_);
    }
    if (now_us >= request_at_us_) {
        request_at_us_ = now_us + random_us(MIN_REQUEST_PERIOD_US, MAX_REQUEST_PERIOD_US);
        send_request(true, 0);
    }
}

void DroneCanAllocatee::on_transfer(const DroneCanTransfer &transfer)
{
    uavcan_protocol_dynamic_node_id_Allocation msg;
    if (allocated_id() != 0 || transfer.kind != TransferKind::message || !transfer.decode(msg)) {
        return;
    }
    // Any allocation traffic starts the request period again and ends a pending step.
    request_at_us_ = transfer.time_us + random_us(MIN_REQUEST_PERIOD_US, MAX_REQUEST_PERIOD_US);
    followup_at_us_ = 0;
    // Source 0 marks another allocatee's request, and a differing prefix means that the allocator
    // is serving someone else. Both have already put off this node's own request above, which
    // keeps it out of an exchange in progress.
    if (transfer.source == 0 || msg.unique_id.len > unique_id().size() ||
        memcmp(msg.unique_id.data, unique_id().data(), msg.unique_id.len) != 0) {
        return;
    }
    if (msg.unique_id.len == unique_id().size()) {
        // The whole unique id came back, so this is the final answer. With node id 0 nothing was
        // granted, and the node tries again when the new request period ends.
        if (msg.node_id != 0) {
            set_node_id(msg.node_id);
        }
        return;
    }
    // The length of the confirmed prefix is where the next piece starts: after 6 confirmed bytes
    // the follow-up carries bytes 6 to 11, after 12 the rest.
    followup_offset_ = msg.unique_id.len;
    // The extra microsecond puts the deadline after the reply itself, so it cannot be the 0 that
    // stands for none.
    followup_at_us_ = transfer.time_us + random_us(0, MAX_FOLLOWUP_DELAY_US) + 1;
}

}  // namespace sim::can
