// PiccoloCAN ESCs and servos on the virtual bus, each answering at its own address
// (ESC i and servo i at address i + 1). Every 10 ms a device sends status A, every 50 ms
// status B (ESCs also status C) and every second its warning/error, firmware and
// address packets. ESCs take the disable, enable and multiple-ESC command packets and
// hand each command to their motor; servos take the enable and multi-position packets
// and move at once. What an ESC measures comes from a source (the world's rotors).
//
// Faults: a device that is missing (neither heard nor answering), an ESC that is
// hardware inhibited (it reports so and never enables), a device that falls silent (it
// still obeys but sends nothing).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "sim/can/bus.h"

namespace sim::can {

class PiccoloDevices : public Node {
public:
    struct EscMeasurement {
        double rpm = 0;
        double voltage = 0;
        double current_a = 0;
        double esc_temperature_c = 0;
        double motor_temperature_c = 0;
    };
    struct Device {
        bool present = true;
        bool silent = false;
        bool enabled = false;
        uint16_t command = 0;     // the last command taken (µs)
        uint32_t commands = 0;    // commands taken
    };
    struct Esc : Device {
        bool hardware_inhibit = false;
    };
    using Source = std::function<EscMeasurement(int esc)>;
    // An ESC's motor: 0 while the ESC is disabled, else the commanded pulse (µs).
    using MotorDrive = std::function<void(int esc, double pulse_us)>;

    static constexpr uint64_t STATUS_PERIOD_US = 10000;

    PiccoloDevices(Bus &bus, int escs, int servos, Source source, MotorDrive drive);
    ~PiccoloDevices() override;
    PiccoloDevices(const PiccoloDevices &) = delete;
    PiccoloDevices &operator=(const PiccoloDevices &) = delete;

    Esc &esc(int i) { return escs_.at(size_t(i)); }
    Device &servo(int i) { return servos_.at(size_t(i)); }
    // Every frame the devices heard.
    const std::vector<Frame> &heard() const { return heard_; }
    void clear_heard() { heard_.clear(); }

    uint32_t bitrate() const override { return bus_.bitrate(); }
    bool acknowledges() const override { return true; }
    bool next_frame(Frame &frame) override;
    void transmitted(TxResult result) override;
    void received(const Frame &frame) override;
    void receive_error(RxError) override {}

private:
    static void tick_event(void *self);
    void tick();
    void queue_packet(uint8_t device_type, uint8_t packet_id, uint8_t address, const std::vector<uint8_t> &data);
    void send_esc_status(int i);
    void send_servo_status(int i);
    void esc_packet(uint8_t packet_id, uint8_t address, const Frame &frame);
    void servo_packet(uint8_t packet_id, uint8_t address, const Frame &frame);

    Bus &bus_;
    std::vector<Esc> escs_;
    std::vector<Device> servos_;
    Source source_;
    MotorDrive drive_;
    std::deque<Frame> queue_;
    std::vector<Frame> heard_;
    uint32_t ticks_ = 0;
    EventId tick_id_ = kNoEvent;
};

}  // namespace sim::can
