// DroneCAN devices on the virtual bus, each a node of its own (DroneCanPeer):
// - an ESC that takes its value of every RawCommand, hands it to its motor and sends
//   esc.Status at 20 Hz with what its source measures; without a command for 500 ms it
//   stops its motor;
// - an actuator node that takes ArrayCommands and sends actuator.Status of every actuator
//   it was commanded, at 10 Hz;
// - a light and buzzer node that records every LightsCommand and BeepCommand;
// - a safety button that sends Button presses;
// - an allocatee: a node without an id that asks an allocator for one, with random
//   request periods and follow-up delays from a seed, and takes the id it is given.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "sim/can/dronecan_peer.h"

namespace sim::can {

class DroneCanEsc : public DroneCanPeer {
public:
    struct Measurement {
        double rpm = 0;
        double voltage = 0;
        double current_a = 0;
        double temperature_k = 0;
    };
    using Source = std::function<Measurement(int esc)>;
    // The ESC's motor: its command, -8191..8191 (0 stops it).
    using MotorDrive = std::function<void(int esc, int16_t command)>;

    static constexpr uint64_t STATUS_PERIOD_US = 50000;
    static constexpr uint64_t COMMAND_TIMEOUT_US = 500000;

    DroneCanEsc(Bus &bus, uint8_t node_id, const UniqueId &unique_id, int esc_index, Source source, MotorDrive drive);

    int16_t command() const { return command_; }
    uint32_t commands() const { return commands_; }
    // The esc_index of its status reports (its own index unless changed).
    void set_reported_index(uint8_t index) { reported_index_ = index; }

protected:
    void tick(uint64_t now_us) override;
    void on_transfer(const DroneCanTransfer &transfer) override;

private:
    int esc_;
    uint8_t reported_index_;
    Source source_;
    MotorDrive drive_;
    int16_t command_ = 0;
    uint32_t commands_ = 0;
    uint64_t last_command_us_ = 0;
    uint64_t next_status_us_ = 0;
    bool stopped_ = true;
};

class DroneCanActuatorNode : public DroneCanPeer {
public:
    static constexpr uint64_t STATUS_PERIOD_US = 100000;

    DroneCanActuatorNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id);

    // The last command of each actuator id.
    const std::map<uint8_t, uavcan_equipment_actuator_Command> &commands() const { return commands_; }

protected:
    void tick(uint64_t now_us) override;
    void on_transfer(const DroneCanTransfer &transfer) override;

private:
    std::map<uint8_t, uavcan_equipment_actuator_Command> commands_;
    uint64_t next_status_us_ = 0;
};

class DroneCanIndicationNode : public DroneCanPeer {
public:
    DroneCanIndicationNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id);

    const std::vector<uavcan_equipment_indication_LightsCommand> &lights() const { return lights_; }
    const std::vector<uavcan_equipment_indication_BeepCommand> &beeps() const { return beeps_; }

protected:
    void on_transfer(const DroneCanTransfer &transfer) override;

private:
    std::vector<uavcan_equipment_indication_LightsCommand> lights_;
    std::vector<uavcan_equipment_indication_BeepCommand> beeps_;
};

class DroneCanSafetyButton : public DroneCanPeer {
public:
    DroneCanSafetyButton(Bus &bus, uint8_t node_id, const UniqueId &unique_id);

    // One message of a press held for `press_time` tenths of a second.
    void press(uint8_t press_time);
};

class DroneCanAllocatee : public DroneCanPeer {
public:
    static constexpr uint64_t MIN_REQUEST_PERIOD_US = 600000;
    static constexpr uint64_t MAX_REQUEST_PERIOD_US = 1000000;
    static constexpr uint64_t MAX_FOLLOWUP_DELAY_US = 400000;

    DroneCanAllocatee(Bus &bus, const UniqueId &unique_id, uint8_t preferred_id, uint32_t seed);

    // The id it was given; 0 while it has none.
    uint8_t allocated_id() const { return node_id(); }
    // The allocation requests it sent, by their unique-id bytes.
    const std::vector<uint8_t> &request_sizes() const { return request_sizes_; }
    // Starts over without an id, as after a reset.
    void restart();

protected:
    void tick(uint64_t now_us) override;
    void on_transfer(const DroneCanTransfer &transfer) override;

private:
    void send_request(bool first, uint8_t offset);
    uint64_t random_us(uint64_t lo, uint64_t hi);

    uint8_t preferred_;
    std::mt19937 rng_;
    uint64_t request_at_us_ = 0;
    uint64_t followup_at_us_ = 0;
    uint8_t followup_offset_ = 0;
    std::vector<uint8_t> request_sizes_;
};

}  // namespace sim::can
