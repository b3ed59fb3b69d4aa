/*
 * Plays a set of CAN ESCs and servos behind a single bus node. A clock event that reposts itself
 * queues status frames for the devices that are present and not silent, and the bus drains that
 * queue through next_frame and transmitted. In the other direction, received records each frame
 * and routes commands by device type to a handler, which changes the per-device state that later
 * status frames report. Accepted ESC packets also reach the motor drive callback.
 */
#include "sim/can/piccolo_devices.h"

#include <string.h>

namespace sim::can {

namespace {

constexpr uint32_t GROUP = 7;
constexpr uint8_t ESC = 0x20;
constexpr uint8_t SERVO = 0x00;
constexpr uint8_t BROADCAST = 0xFF;
// A command slot holding this value leaves its device's last command as it was.
constexpr uint16_t NO_COMMAND = 0x7FFF;

// High byte first, the order get16 reads: 1500 (0x05DC) goes out as 05 DC.
void put16(std::vector<uint8_t> &d, uint16_t v)
{
    d.push_back(uint8_t(v >> 8));
    d.push_back(uint8_t(v));
}

uint16_t get16(const Frame &f, int at)
{
    return uint16_t((f.data[at] << 8) | f.data[at + 1]);
}

}  // namespace

PiccoloDevices::PiccoloDevices(Bus &bus, int escs, int servos, Source source, MotorDrive drive)
    : bus_(bus), escs_(size_t(escs)), servos_(size_t(servos)), source_(std::move(source)), drive_(std::move(drive))
{
    bus_.attach(*this);
    tick_id_ = bus_.clock().post_in(STATUS_PERIOD_US, tick_event, this);
}

PiccoloDevices::~PiccoloDevices()
{
    // The pending event holds a bare pointer to this object, so it has to be cancelled before the
    // object goes; tick keeps tick_id_ at the newest one.
    bus_.clock().events().cancel(tick_id_);
    bus_.detach(*this);
}

void PiccoloDevices::tick_event(void *self)
{
    static_cast<PiccoloDevices *>(self)->tick();
}

void PiccoloDevices::tick()
{
    for (size_t i = 0; i < escs_.size(); i++) {
        if (escs_[i].present && !escs_[i].silent) {
            send_esc_status(int(i));
        }
    }
    for (size_t i = 0; i < servos_.size(); i++) {
        if (servos_[i].present && !servos_[i].silent) {
            send_servo_status(int(i));
        }
    }
    // Counted after the sends, so the first tick sees 0 and sends the slow packets along with the
    // fast ones.
    ticks_++;
    tick_id_ = bus_.clock().post_in(STATUS_PERIOD_US, tick_event, this);
    bus_.kick();
}

void PiccoloDevices::queue_packet(uint8_t device_type, uint8_t packet_id, uint8_t address,
                                  const std::vector<uint8_t> &data)
{
    Frame f;
    // Packet 128 from the ESC at address 1 gives 0x07802001.
    f.id = (GROUP << 24) | (uint32_t(packet_id) << 16) | (uint32_t(device_type) << 8) | address;
    f.extended = true;
    f.dlc = uint8_t(data.size());
    // Precondition: data fits the frame's payload; the packets built below hold four to eight
    // bytes.
    memcpy(f.data, data.data(), data.size());
    queue_.push_back(f);
}

void PiccoloDevices::send_esc_status(int i)
{
    const Esc &e = escs_[size_t(i)];
    // Without a source the ESC still reports, with all measurements at zero.
    const EscMeasurement m = source_ ? source_(i) : EscMeasurement{};
    const uint8_t address = uint8_t(i + 1);
    // In the second byte bit 7 marks a hardware inhibit and bit 6 an ESC that is not enabled, so a
    // fresh ESC reports 0x40.
    std::vector<uint8_t> a{0x80, uint8_t((e.hardware_inhibit ? 0x80 : 0) | (e.enabled ? 0 : 0x40)), 0, 0};
    put16(a, e.command);
    put16(a, uint16_t(m.rpm < 0 ? 0 : (m.rpm > 65535 ? 65535 : m.rpm)));
    queue_packet(ESC, 128, address, a);
    if (ticks_ % 5 == 0) {
        std::vector<uint8_t> b;
        put16(b, uint16_t(m.voltage * 10));
        // Goes through int16_t to keep the sign: -2.5 A becomes -25, sent as 0xFFE7.
        put16(b, uint16_t(int16_t(m.current_a * 10)));
        put16(b, 0);
        b.push_back(uint8_t(int8_t(m.esc_temperature_c)));
        b.push_back(uint8_t(m.motor_temperature_c));
        queue_packet(ESC, 129, address, b);
        // This packet offsets the temperature by 50, so 25 C is sent as 75, while packet 129
        // carries it as a signed 25.
        queue_packet(ESC, 130, address, {0, 0, uint8_t(m.esc_temperature_c + 50), 0, 0, 0, 0});
    }
    if (ticks_ % 100 == 0) {
        queue_packet(ESC, 134, address, {0, 0, 0, 0});
        queue_packet(ESC, 146, address, {1, 2, 3, 4, 0, 5, 0, 6});
        queue_packet(ESC, 144, address, {1, 0, 0, 0x12, 0, 0x34, 0, address});
    }
}

void PiccoloDevices::send_servo_status(int i)
{
    const Device &s = servos_[size_t(i)];
    const uint8_t address = uint8_t(i + 1);
    std::vector<uint8_t> a{uint8_t(s.enabled ? 0x80 : 0), 0, 0, 0};
    put16(a, s.command);
    // The model holds no separate position, so both words carry the last command taken.
    put16(a, s.command);
    queue_packet(SERVO, 96, address, a);
    if (ticks_ % 5 == 0) {
        std::vector<uint8_t> b;
        put16(b, 25);    // 0.25 A
        put16(b, 1200);  // 12 V
        b.push_back(30);
        b.push_back(10);
        put16(b, 0);
        queue_packet(SERVO, 97, address, b);
    }
    if (ticks_ % 100 == 0) {
        queue_packet(SERVO, 114, address, {1, 2, 3, 4, 0, 5, 0, 6});
        queue_packet(SERVO, 112, address, {1, 0, 0, address, 0, 0, 0, 0});
    }
}

// Copies the head without removing it; the frame stays queued until transmitted reports its end.
bool PiccoloDevices::next_frame(Frame &frame)
{
    if (queue_.empty()) {
        return false;
    }
    frame = queue_.front();
    return true;
}

void PiccoloDevices::transmitted(TxResult result)
{
    (void)result;  // a lost status packet is not sent again
    if (!queue_.empty()) {
        queue_.pop_front();
    }
}

void PiccoloDevices::received(const Frame &frame)
{
    // Recorded before the filter below, so heard() also holds frames meant for other groups and
    // device types.
    heard_.push_back(frame);
    if (!frame.extended || (frame.id >> 24) != GROUP) {
        return;
    }
    const uint8_t packet_id = uint8_t(frame.id >> 16);
    const uint8_t device_type = uint8_t(frame.id >> 8);
    const uint8_t address = uint8_t(frame.id);
    if (device_type == ESC) {
        esc_packet(packet_id, address, frame);
    } else if (device_type == SERVO) {
        servo_packet(packet_id, address, frame);
    }
}

void PiccoloDevices::esc_packet(uint8_t packet_id, uint8_t address, const Frame &frame)
{
    for (size_t i = 0; i < escs_.size(); i++) {
        Esc &e = escs_[i];
        const bool to_me = address == BROADCAST || address == i + 1;
        if (!e.present || !to_me) {
            continue;
        }
        if (packet_id == 32 && frame.dlc >= 2 && frame.data[0] == 0xAA && frame.data[1] == 0xC3) {
            e.enabled = false;
        } else if (packet_id == 33 && frame.dlc >= 2 && frame.data[0] == 0xAA && frame.data[1] == 0x3C) {
            // An inhibited ESC stays disabled, yet the drive below is still called, with 0.
            e.enabled = !e.hardware_inhibit;
        } else if (packet_id <= 3 && frame.dlc >= 8 && i / 4 == packet_id) {
            // Packet n carries ESCs 4n to 4n + 3, two bytes each: index 5 reads packet 1 at byte
            // 2.
            const uint16_t value = get16(frame, int(i % 4) * 2);
            if (value == NO_COMMAND) {
                continue;
            }
            // Stored even while the ESC is disabled, so a later enable hands this value to the
            // drive.
            e.command = value;
            e.commands++;
        } else {
            continue;
        }
        // Reached only when a packet was accepted; the other paths leave through continue.
        if (drive_) {
            drive_(int(i), e.enabled ? e.command : 0);
        }
    }
}

void PiccoloDevices::servo_packet(uint8_t packet_id, uint8_t address, const Frame &frame)
{
    for (size_t i = 0; i < servos_.size(); i++) {
        Device &s = servos_[i];
        if (!s.present || !(address == BROADCAST || address == i + 1)) {
            continue;
        }
        if (packet_id == 33) {
            s.enabled = true;
        } else if (packet_id <= 3 && frame.dlc >= 8 && i / 4 == packet_id) {
            const uint16_t value = get16(frame, int(i % 4) * 2);
            // Unlike an ESC, a servo that is not enabled drops the command instead of keeping it
            // for later.
            if (value != NO_COMMAND && s.enabled) {
                s.command = value;
                s.commands++;
            }
        }
    }
}

}  // namespace sim::can
