// Low-level tools of the link: register access to any SPI or I2C device, the servo and
// relay commands, and a serial port of the board used from the ground station.
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "board/hal/scheduler.h"
#include "board/hal/semaphores.h"
#include "board/hal/spi_device.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "board/hal/util.h"
#include "gcs/float_to_integer.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"
#include "io/relay/servo_relay_events.h"
#include "sensors/gps/gps.h"

namespace {

// DEVICE_OP results.
enum class DeviceOpResult : uint8_t {
    // The numbers go out unchanged in the result byte of both DEVICE_OP replies, so they are part
    // of what the ground station reads: add new results at the end and do not renumber.
    OK = 0,
    BAD_BUS_TYPE = 1,
    NO_DEVICE = 2,
    BUSY = 3,
    FAILED = 4,
    BAD_COUNT = 5,
};
constexpr uint8_t DEVICE_OP_BUSTYPE_I2C = 0;
constexpr uint8_t DEVICE_OP_BUSTYPE_SPI = 1;
// Bounds the transfer of one request and sizes the read handler's stack buffer; run_device_op
// turns a larger count away before any byte moves.
constexpr uint8_t DEVICE_OP_MAX_COUNT = 128;
// As regstart this value means "no register": the bytes are then exchanged as one bare transfer.
// Register 255 therefore cannot be the start of a register access.
constexpr uint8_t DEVICE_OP_NO_REGISTER = 255;
constexpr uint32_t DEVICE_OP_I2C_CLOCK = 400000;
constexpr uint32_t DEVICE_OP_I2C_TIMEOUT_MS = 4;
constexpr uint32_t DEVICE_OP_SEMAPHORE_MS = 10;

// SERIAL_CONTROL flags and devices.
constexpr uint8_t SERIAL_CONTROL_FLAG_REPLY = 1;
constexpr uint8_t SERIAL_CONTROL_FLAG_RESPOND = 2;
constexpr uint8_t SERIAL_CONTROL_FLAG_EXCLUSIVE = 4;
constexpr uint8_t SERIAL_CONTROL_FLAG_BLOCKING = 8;
constexpr uint8_t SERIAL_CONTROL_FLAG_MULTI = 16;
constexpr uint8_t SERIAL_CONTROL_DEV_TELEM1 = 0;
constexpr uint8_t SERIAL_CONTROL_DEV_TELEM2 = 1;
constexpr uint8_t SERIAL_CONTROL_DEV_GPS1 = 2;
constexpr uint8_t SERIAL_CONTROL_DEV_GPS2 = 3;
constexpr uint8_t SERIAL_CONTROL_DEV_SHELL = 10;
constexpr uint8_t SERIAL_CONTROL_SERIAL0 = 100;
constexpr uint8_t SERIAL_CONTROL_SERIAL9 = 109;
// The board's serial ports of the two GPS receivers.
constexpr uint8_t GPS1_SERIAL_PORT = 3;
constexpr uint8_t GPS2_SERIAL_PORT = 4;
constexpr uint8_t SERIAL_CONTROL_DATA_LEN = 70;
// Room a reply needs beyond the channel's overhead: the message without its data is 9
// bytes, its data 70.
constexpr uint16_t SERIAL_CONTROL_REPLY_ROOM = 79;
constexpr uint32_t SERIAL_CONTROL_BLOCKING_WAIT_MS = 5;
// While armed the main thread must keep its loop: every wait of one message is cut to this.
constexpr uint32_t SERIAL_CONTROL_ARMED_WAIT_MS = 3;

// Looks the device up by bus number and address for I2C, by name alone for SPI. `result` is
// written on failure only, so the caller has to set it to OK first. An empty pointer comes back
// for an unknown bus type as well as for a missing device, and `result` tells the two apart.
NV_HAL::OwnPtr<NV_HAL::Device> device_op_device(uint8_t bustype, uint8_t bus, uint8_t address,
                                                const char (&busname)[40], DeviceOpResult &result)
{
    NV_HAL::OwnPtr<NV_HAL::Device> dev;
    if (bustype == DEVICE_OP_BUSTYPE_I2C) {
        if (hal.i2c != nullptr) {
            dev = hal.i2c->get_device(bus, address, DEVICE_OP_I2C_CLOCK, false, DEVICE_OP_I2C_TIMEOUT_MS);
        }
    } else if (bustype == DEVICE_OP_BUSTYPE_SPI) {
        // A name that fills all 40 characters of the message field has no terminator, so it is
        // copied into 41 bytes and closed by hand before it is used as a C string.
        char name[sizeof(busname) + 1];
        memcpy(name, busname, sizeof(busname));
        name[sizeof(busname)] = '\0';
        if (hal.spi != nullptr) {
            dev = hal.spi->get_device(name);
        }
    } else {
        result = DeviceOpResult::BAD_BUS_TYPE;
        return nullptr;
    }
    // Also reached when the board has no I2C or SPI manager: `dev` was then left empty and the
    // request ends as NO_DEVICE.
    if (!dev) {
        result = DeviceOpResult::NO_DEVICE;
    }
    return dev;
}

// The device's bus for the time of one operation; false when another user holds it.
class DeviceBus {
public:
    // Waits up to 10 ms for the bus. The constructor cannot return a failure, so the caller must
    // check `taken` before it touches the device; a device without a semaphore counts as not
    // taken.
    explicit DeviceBus(NV_HAL::Device &dev) : sem(dev.get_semaphore())
    {
        taken = sem != nullptr && sem->take(DEVICE_OP_SEMAPHORE_MS);
    }
    ~DeviceBus()
    {
        // Gives back just what this object took: after a failed take the semaphore belongs to
        // someone else, or there is none.
        if (taken) {
            sem->give();
        }
    }
    // A copy would give the same semaphore back a second time when it is destroyed.
    DeviceBus(const DeviceBus &) = delete;
    DeviceBus &operator=(const DeviceBus &) = delete;
    bool taken = false;

private:
    NV_HAL::Semaphore *sem;
};

// Finds the device of a request, checks its count and runs `op` on the device while
// holding its bus; the request's result.
template <typename Op>
DeviceOpResult run_device_op(uint8_t bustype, uint8_t bus, uint8_t address, const char (&busname)[40],
                             uint8_t count, Op op)
{
    // Starts as OK because device_op_device leaves it alone on success; if the lookup fails, it
    // holds the reason that is returned below.
    DeviceOpResult result = DeviceOpResult::OK;
    NV_HAL::OwnPtr<NV_HAL::Device> dev = device_op_device(bustype, bus, address, busname, result);
    if (!dev) {
        return result;
    }
    // Has to come before `op`, which trusts the count: the read handler's buffer holds 128 bytes,
    // so a count of 129 would run past its end. The device lookup comes first, so a request with
    // both a missing device and a bad count reports the device.
    if (count > DEVICE_OP_MAX_COUNT) {
        return DeviceOpResult::BAD_COUNT;
    }
    // Declared after `dev`, so it is destroyed before it: the bus is released while the device
    // object that supplied the semaphore still exists.
    DeviceBus held(*dev);
    if (!held.taken) {
        return DeviceOpResult::BUSY;
    }
    return op(*dev) ? DeviceOpResult::OK : DeviceOpResult::FAILED;
}

}  // namespace

// --- Register access -----------------------------------------------------------------

void GCS_MAVLINK_Common::handle_device_op_read(const mavlink_message_t &msg)
{
    mavlink_device_op_read_t packet;
    mavlink_msg_device_op_read_decode(&msg, &packet);
    uint8_t data[DEVICE_OP_MAX_COUNT] = {};
    // Kept in a variable because it decides twice: which transfer runs, and which register number
    // the reply shows.
    const bool plain = packet.regstart == DEVICE_OP_NO_REGISTER;
    const DeviceOpResult result = run_device_op(
        packet.bustype, packet.bus, packet.address, packet.busname, packet.count, [&](NV_HAL::Device &dev) {
            return plain ? dev.transfer_bank(packet.bank, nullptr, 0, data, packet.count)
                         : dev.read_bank_registers(packet.bank, packet.regstart, data, packet.count);
        });
    uint8_t count = packet.count;
    if (result != DeviceOpResult::OK) {
        // A transfer that failed part way may have filled some of the buffer. Clearing both count
        // and data keeps such bytes from reaching the ground station as a reading.
        count = 0;
        memset(data, 0, sizeof(data));
    }
    // A reply goes out for every outcome, with the request's id so that the sender can match it. A
    // transfer without a register is reported with register 0, not with the 255 that asked for it.
    mavlink_msg_device_op_read_reply_send(chan, packet.request_id, uint8_t(result), plain ? 0 : packet.regstart,
                                          count, data, packet.bank);
}

void GCS_MAVLINK_Common::handle_device_op_write(const mavlink_message_t &msg)
{
    mavlink_device_op_write_t packet;
    mavlink_msg_device_op_write_decode(&msg, &packet);
    const DeviceOpResult result = run_device_op(
        packet.bustype, packet.bus, packet.address, packet.busname, packet.count, [&](NV_HAL::Device &dev) {
            if (packet.regstart == DEVICE_OP_NO_REGISTER) {
                return dev.transfer_bank(packet.bank, packet.data, packet.count, nullptr, 0);
            }
            // Registers are written one at a time in rising order, and the first failure ends the
            // loop, leaving the earlier ones written. The register number wraps at 8 bits: from
            // regstart 250, the byte with i = 6 goes to register 0.
            for (uint8_t i = 0; i < packet.count; i++) {
                if (!dev.write_bank_register(packet.bank, uint8_t(packet.regstart + i), packet.data[i])) {
                    return false;
                }
            }
            return true;
        });
    mavlink_msg_device_op_write_reply_send(chan, packet.request_id, uint8_t(result));
}

// --- Servo and relay commands ----------------------------------------------------------

MAV_RESULT GCS_MAVLINK_Common::handle_servorelay_message(const mavlink_command_int_t &packet)
{
    NV_ServoRelayEvents *handler = NV::servorelayevents();
    if (handler == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // All four commands carry the relay or servo number in param1, so it is converted once, ahead
    // of the switch. DENIED means that a parameter did not convert; FAILED, at the end, means that
    // the handler refused the command.
    uint8_t output;
    if (!float_to_integer(packet.param1, output, Fraction::truncate)) {
        return MAV_RESULT_DENIED;
    }
    bool accepted = false;
    switch (packet.command) {
    case 181: {  // DO_SET_RELAY
        uint8_t state;
        if (!float_to_integer(packet.param2, state, Fraction::truncate)) {
            return MAV_RESULT_DENIED;
        }
        accepted = handler->do_set_relay(output, state);
        break;
    }
    case 182: {  // DO_REPEAT_RELAY
        int16_t count;
        // The message gives the period in seconds and the handler takes milliseconds, so param3 of
        // 1.5 becomes 1500.
        uint32_t period_ms;
        if (!float_to_integer(packet.param2, count, Fraction::truncate) ||
            !float_to_integer(packet.param3 * 1000.0f, period_ms, Fraction::truncate)) {
            return MAV_RESULT_DENIED;
        }
        accepted = handler->do_repeat_relay(output, count, period_ms);
        break;
    }
    case 183: {  // DO_SET_SERVO
        uint16_t pwm;
        if (!float_to_integer(packet.param2, pwm, Fraction::truncate)) {
            return MAV_RESULT_DENIED;
        }
        accepted = handler->do_set_servo(output, pwm);
        break;
    }
    // Every command number other than the three above lands here, so the caller must pass on
    // nothing but the four servo and relay commands.
    default: {  // DO_REPEAT_SERVO
        uint16_t pwm;
        int16_t count;
        // Holds 16 bits, against 32 for the relay period: the longest servo period that fits is
        // 65535 ms, about 65.5 s.
        uint16_t period_ms;
        if (!float_to_integer(packet.param2, pwm, Fraction::truncate) ||
            !float_to_integer(packet.param3, count, Fraction::truncate) ||
            !float_to_integer(packet.param4 * 1000.0f, period_ms, Fraction::truncate)) {
            return MAV_RESULT_DENIED;
        }
        accepted = handler->do_repeat_servo(output, pwm, count, period_ms);
        break;
    }
    }
    return accepted ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// --- Serial control --------------------------------------------------------------------

// The port of a SERIAL_CONTROL device, with the port's usual owner (a MAVLink channel or
// the GPS) told whether to leave it to the ground station; null for an unknown device.
NV_HAL::UARTDriver *GCS_MAVLINK_Common::serial_control_port(uint8_t device, bool exclusive)
{
    NV_HAL::UARTDriver *port = nullptr;
    bool mavlink_port = false;
    if (device == SERIAL_CONTROL_DEV_TELEM1 || device == SERIAL_CONTROL_DEV_TELEM2) {
        // Telemetry devices 0 and 1 map to MAVLink channels 1 and 2; channel 0 has no telemetry
        // device number here, though its port can still be named through the SERIAL0 to SERIAL9
        // range.
        GCS_MAVLINK *link = gcs().chan(uint8_t(device + 1));
        port = link != nullptr ? link->get_uart() : nullptr;
        mavlink_port = true;
    } else if (device == SERIAL_CONTROL_DEV_GPS1 || device == SERIAL_CONTROL_DEV_GPS2) {
        port = hal.serial(device == SERIAL_CONTROL_DEV_GPS1 ? GPS1_SERIAL_PORT : GPS2_SERIAL_PORT);
        if (port != nullptr) {
            if (NV_GPS *gps = NV::gps()) {
                // Devices 2 and 3 become GPS instances 0 and 1. The call is made with `exclusive`
                // false too, so a later request without the flag hands the port back to the GPS.
                gps->lock_port(uint8_t(device - SERIAL_CONTROL_DEV_GPS1), exclusive);
            }
        }
    } else if (device >= SERIAL_CONTROL_SERIAL0 && device <= SERIAL_CONTROL_SERIAL9) {
        // Device 100 is serial port 0 and device 109 is port 9. Such a port may or may not carry a
        // MAVLink channel; the loop below finds out.
        port = hal.serial(uint8_t(device - SERIAL_CONTROL_SERIAL0));
        mavlink_port = true;
    }
    if (port == nullptr || !mavlink_port) {
        return port;
    }
    // Compares ports, not channel numbers, so each channel that uses this port is locked, however
    // the port was named. Without the exclusive flag the same loop unlocks them.
    for (uint8_t i = 0; i < gcs().num_gcs(); i++) {
        GCS_MAVLINK *link = gcs().chan(i);
        if (link != nullptr && link->get_uart() == port) {
            link->lock(exclusive);
        }
    }
    return port;
}

void GCS_MAVLINK_Common::handle_serial_control(const mavlink_message_t &msg)
{
    mavlink_serial_control_t packet;
    mavlink_msg_serial_control_decode(&msg, &packet);
    // This flag marks the answers that serial_control_respond sends; taking one as a request would
    // write its data to a port.
    if ((packet.flags & SERIAL_CONTROL_FLAG_REPLY) != 0) {
        return;
    }
    const bool exclusive = (packet.flags & SERIAL_CONTROL_FLAG_EXCLUSIVE) != 0;
    NV_HAL::UARTDriver *port = nullptr;
    NV_HAL::BetterStream *stream = nullptr;
    if (packet.device == SERIAL_CONTROL_DEV_SHELL) {
        stream = hal.util->get_shell_stream();
    } else {
        // Runs before the port is reconfigured below, so under the exclusive flag the usual owner
        // has already been told to stay off when the speed changes. For the shell `port` stays
        // null, which skips flow control, baud rate and the wait for transmit space.
        port = serial_control_port(packet.device, exclusive);
        stream = port;
    }
    if (stream == nullptr) {
        return;
    }
    if (port != nullptr) {
        if (exclusive) {
            port->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        }
        // A baud rate of 0 keeps the port's present speed.
        if (packet.baudrate != 0) {
            port->begin(packet.baudrate);
        }
    }

    const bool armed = hal.util->get_soft_armed();
    const bool blocking = (packet.flags & SERIAL_CONTROL_FLAG_BLOCKING) != 0;
    // The count comes from the message and can exceed the 70 byte data field: a count of 200 is
    // cut to 70.
    const uint8_t count = packet.count < sizeof(packet.data) ? packet.count : uint8_t(sizeof(packet.data));
    const uint8_t *data = packet.data;
    uint8_t remaining = count;
    uint32_t waited_ms = 0;
    // Without the blocking flag this makes one write, and what the stream does not take is
    // dropped. With it, the loop goes on with the rest: 70 bytes against 30 bytes of space go out
    // as 30 first, then 40 remain.
    while (remaining > 0) {
        uint32_t n = remaining;
        if (blocking && port != nullptr) {
            n = port->txspace() < n ? port->txspace() : n;
            if (n == 0) {
                if (armed && waited_ms >= SERIAL_CONTROL_ARMED_WAIT_MS) {
                    break;
                }
                hal.scheduler->delay(SERIAL_CONTROL_BLOCKING_WAIT_MS);
                waited_ms += SERIAL_CONTROL_BLOCKING_WAIT_MS;
                continue;
            }
        }
        const size_t written = stream->write(data, n);
        // A stream that takes nothing ends the loop even in blocking mode, otherwise it would spin
        // here for ever.
        if (!blocking || written == 0) {
            break;
        }
        data += written;
        remaining = uint8_t(remaining - written);
    }

    if ((packet.flags & SERIAL_CONTROL_FLAG_RESPOND) != 0) {
        serial_control_respond(packet.device, packet.timeout, packet.flags, *stream);
    }
}

// Sends what the port received back to the requester: waits up to `timeout_ms` (while
// armed only a few ms) for a full reply, then sends what there is; with the multi flag
// it goes on while there is more.
void GCS_MAVLINK_Common::serial_control_respond(uint8_t device, uint16_t timeout_ms, uint8_t flags,
                                                NV_HAL::BetterStream &stream)
{
    const bool blocking = (flags & SERIAL_CONTROL_FLAG_BLOCKING) != 0;
    const bool armed = hal.util->get_soft_armed();
    uint32_t wait_budget_ms = armed ? SERIAL_CONTROL_ARMED_WAIT_MS : UINT32_MAX;
    // One budget covers all waits of the call: for received bytes, for room to send and between
    // replies. Armed, three calls wait 1 ms each and the fourth returns false. UINT32_MAX stands
    // for no limit and is not counted down.
    const auto wait_1ms = [&wait_budget_ms]() {
        if (wait_budget_ms == 0) {
            return false;
        }
        if (wait_budget_ms != UINT32_MAX) {
            wait_budget_ms--;
        }
        hal.scheduler->delay(1);
        return true;
    };

    for (;;) {
        // `timeout_ms` is not reset between replies, so it limits the waiting for data over the
        // whole multi-reply run. At 0 the loop is skipped and whatever has arrived is sent at
        // once.
        while (timeout_ms > 0 && stream.available() < SERIAL_CONTROL_DATA_LEN && wait_1ms()) {
            timeout_ms--;
        }
        uint8_t data[SERIAL_CONTROL_DATA_LEN] = {};
        const uint32_t available = stream.available();
        const uint16_t n = uint16_t(available < SERIAL_CONTROL_DATA_LEN ? available : SERIAL_CONTROL_DATA_LEN);
        // With nothing received, a blocking request still gets one empty reply, while a
        // non-blocking one gets none.
        if (n == 0 && !blocking) {
            return;
        }
        const uint16_t room = uint16_t(packet_overhead() + SERIAL_CONTROL_REPLY_ROOM);
        while (txspace() < room) {
            out_of_space_to_send();
            if (!blocking || !wait_1ms()) {
                return;
            }
        }
        // The bytes are read once there is room to send them, so giving up in the loop above
        // leaves them in the port for a later request.
        const int32_t got = n > 0 ? stream.read(data, n) : 0;
        const uint8_t len = uint8_t(got > 0 ? got : 0);
        mavlink_msg_serial_control_send(chan, 0, timeout_ms, device, SERIAL_CONTROL_FLAG_REPLY, len, data, 0, 0);
        // An empty reply ends a multi run. With 150 bytes waiting and no more arriving, the
        // replies carry 70, 70 and 10 bytes; then a blocking request gets an empty one and a
        // non-blocking one just stops.
        if ((flags & SERIAL_CONTROL_FLAG_MULTI) == 0 || len == 0) {
            return;
        }
        if (blocking && !wait_1ms()) {
            return;
        }
    }
}
