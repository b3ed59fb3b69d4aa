/*
 * Matches each configured instance to a driver, keeps the drivers in slots by instance number and
 * answers queries about them by orientation. init() walks the instances in order:
 * detect_instance() tries create_backend(), which ends in the I2C search, then the serial table,
 * and _add_backend() stores the result. From then on update() runs the drivers, each tied to its
 * own entry in state, and the orientation queries pick a driver through find_instance(). A slot
 * below num_instances can be empty, so the loops and queries check for null.
 */
#include "sensors/rangefinder/rangefinder.h"

#include "board/hal/buffer_printer.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/serial_manager/serial_manager.h"
#include "sensors/rangefinder/rangefinder_analog.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "sensors/rangefinder/rangefinder_benewake.h"
#include "sensors/rangefinder/rangefinder_benewake_tfminiplus.h"
#include "sensors/rangefinder/rangefinder_blping.h"
#include "sensors/rangefinder/rangefinder_can_sensors.h"
#include "sensors/rangefinder/rangefinder_hc_sr04.h"
#include "sensors/rangefinder/rangefinder_gyus42v2.h"
#include "sensors/rangefinder/rangefinder_lanbao.h"
#include "sensors/rangefinder/rangefinder_leddarone.h"
#include "sensors/rangefinder/rangefinder_leddarvu8.h"
#include "sensors/rangefinder/rangefinder_lightware_i2c.h"
#include "sensors/rangefinder/rangefinder_lightware_serial.h"
#include "sensors/rangefinder/rangefinder_log_structure.h"
#include "sensors/rangefinder/rangefinder_mavlink.h"
#include "sensors/rangefinder/rangefinder_maxsonar_i2c_xl.h"
#include "sensors/rangefinder/rangefinder_maxsonar_serial_lv.h"
#include "sensors/rangefinder/rangefinder_nmea.h"
#include "sensors/rangefinder/rangefinder_pulsedlight_lrf.h"
#include "sensors/rangefinder/rangefinder_pwm.h"
#include "sensors/rangefinder/rangefinder_teraranger_i2c.h"
#include "sensors/rangefinder/rangefinder_teraranger_serial.h"
#include "sensors/rangefinder/rangefinder_usd1_serial.h"
#include "sensors/rangefinder/rangefinder_vl53l0x.h"
#include "sensors/rangefinder/rangefinder_vl53l1x.h"
#include "sensors/rangefinder/rangefinder_wasp.h"

RangeFinder *RangeFinder::_singleton;
// Static because the constant table var_info holds the address of each element; the entries are
// filled in by init() once a backend with parameters of its own exists.
const NV_Param::GroupInfo *RangeFinder::backend_var_info[RANGEFINDER_MAX_INSTANCES];

namespace {

// Group indexes of the instances' own groups and of their backends' groups.
constexpr uint8_t PARAMS_GROUP_INDEX = 1;
// Instances use indexes 1 to 10 for their own groups and 21 to 30 for their backends' groups, so
// the two ranges must not meet if the number of instances grows.
constexpr uint8_t BACKEND_GROUP_INDEX = 21;

// Gives every driver class a plain function of the same signature, since a constructor's address
// cannot be stored in a table.
template <typename Driver>
NV_RangeFinder_Backend *create(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
{
    return new Driver(state, params);
}

// The drivers of the sensors on a rangefinder serial port.
struct SerialDriver {
    RangeFinder::Type type;
    NV_RangeFinder_Backend *(*create)(RangeFinder::RangeFinder_State &, NV_RangeFinder_Params &);
};
// A type listed here must not also be handled by create_backend() or detect_i2c(): those are tried
// first, and a driver they return keeps this table from being consulted.
const SerialDriver serial_drivers[] = {
    {RangeFinder::Type::LWSER, create<NV_RangeFinder_LightWareSerial>},
    {RangeFinder::Type::USD1_Serial, create<NV_RangeFinder_USD1_Serial>},
    {RangeFinder::Type::LEDDARONE, create<NV_RangeFinder_LeddarOne>},
    {RangeFinder::Type::MBSER, create<NV_RangeFinder_MaxsonarSerialLV>},
    {RangeFinder::Type::NMEA, create<NV_RangeFinder_NMEA>},
    {RangeFinder::Type::WASP, create<NV_RangeFinder_Wasp>},
    {RangeFinder::Type::BenewakeTF02, create<NV_RangeFinder_Benewake_TF02>},
    {RangeFinder::Type::BenewakeTFmini, create<NV_RangeFinder_Benewake_TFMini>},
    {RangeFinder::Type::BLPing, create<NV_RangeFinder_BLPing>},
    {RangeFinder::Type::Lanbao, create<NV_RangeFinder_Lanbao>},
    {RangeFinder::Type::BenewakeTF03, create<NV_RangeFinder_Benewake_TF03>},
    {RangeFinder::Type::LeddarVu8_Serial, create<NV_RangeFinder_LeddarVu8>},
    {RangeFinder::Type::GYUS42v2, create<NV_RangeFinder_GYUS42v2>},
    {RangeFinder::Type::TeraRanger_Serial, create<NV_RangeFinder_TeraRanger_Serial>},
};

const SerialDriver *serial_driver(RangeFinder::Type type)
{
    for (const SerialDriver &driver : serial_drivers) {
        if (driver.type == type) {
            return &driver;
        }
    }
    // Null tells detect_instance() that the type is not a serial one.
    return nullptr;
}

// The first driver `probe` makes for a bus of the board, trying the buses in turn.
template <typename Probe>
NV_RangeFinder_Backend *on_first_i2c_bus(Probe &&probe)
{
    if (hal.i2c == nullptr) {
        return nullptr;
    }
    // Bit n of the mask stands for bus n: a mask of 0x6 tries bus 1, then bus 2. The lowest bus
    // with a responding sensor wins, and later buses are not probed.
    const uint32_t buses = hal.i2c->get_bus_mask();
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((buses & (1UL << bus)) == 0) {
            continue;
        }
        NV_RangeFinder_Backend *backend = probe(bus);
        if (backend != nullptr) {
            return backend;
        }
    }
    return nullptr;
}

// The sensor of an I2C type found on the first bus that has it at its address.
NV_RangeFinder_Backend *detect_i2c(RangeFinder::Type type, RangeFinder::RangeFinder_State &state,
                                   NV_RangeFinder_Params &params)
{
    using Type = RangeFinder::Type;
    // Address 0 means "not set". Some types below then use their default address, while those
    // without a default give up before touching a bus.
    const uint8_t address = uint8_t(params.address.get());
    const auto device = [](uint8_t bus, uint8_t addr, uint32_t clock = 400000) {
        return hal.i2c->get_device(bus, addr, clock);
    };
    switch (type) {
    case Type::MBI2C:
        return on_first_i2c_bus([&](uint8_t bus) {
            return probe_i2c_driver<NV_RangeFinder_MaxsonarI2CXL>(
                state, params, device(bus, address != 0 ? address : NV_RangeFinder_MaxsonarI2CXL::DEFAULT_ADDRESS));
        });
    // These models share one driver, which is told the type; the configured address is not used
    // because the driver has a fixed one.
    case Type::PLI2C:
    case Type::PLI2CV3:
    case Type::PLI2CV3HP:
        return on_first_i2c_bus([&](uint8_t bus) {
            return probe_i2c_driver<NV_RangeFinder_PulsedLightLRF>(
                state, params,
                device(bus, NV_RangeFinder_PulsedLightLRF::ADDRESS, NV_RangeFinder_PulsedLightLRF::BUS_CLOCK), type);
        });
    case Type::LWI2C:
        if (address == 0) {
            return nullptr;
        }
        // The sensor gets time to boot, once before the bus search and not once per bus. After a
        // watchdog reset while armed the wait is skipped, so that a vehicle possibly in flight
        // gets its sensors back sooner.
        if (!watchdog_reset_while_armed()) {
            hal.scheduler->delay(NV_RangeFinder_LightWareI2C::BOOT_WAIT_MS);
        }
        return on_first_i2c_bus([&](uint8_t bus) {
            return probe_i2c_driver<NV_RangeFinder_LightWareI2C>(state, params, device(bus, address));
        });
    case Type::TRI2C:
        if (address == 0) {
            return nullptr;
        }
        return on_first_i2c_bus([&](uint8_t bus) {
            return probe_i2c_driver<NV_RangeFinder_TeraRangerI2C>(state, params, device(bus, address));
        });
    case Type::VL53L0X:
    case Type::VL53L1X_Short:
        return on_first_i2c_bus([&](uint8_t bus) {
            // Both chips are tried on a bus before the next bus is. Either TYPE accepts either
            // chip; the TYPE matters only when a VL53L1X is found, where it selects the long or
            // the short distance mode.
            NV_RangeFinder_Backend *backend = probe_i2c_driver<NV_RangeFinder_VL53L0X>(
                state, params, device(bus, address, NV_RangeFinder_VL53L0X::BUS_CLOCK));
            if (backend != nullptr) {
                return backend;
            }
            const auto mode = type == Type::VL53L0X ? NV_RangeFinder_VL53L1X::DistanceMode::Long
                                                    : NV_RangeFinder_VL53L1X::DistanceMode::Short;
            return probe_i2c_driver<NV_RangeFinder_VL53L1X>(state, params, device(bus, address), mode);
        });
    case Type::BenewakeTFminiPlus:
        return on_first_i2c_bus([&](uint8_t bus) {
            return probe_i2c_driver<NV_RangeFinder_Benewake_TFMiniPlus>(
                state, params,
                device(bus, address != 0 ? address : NV_RangeFinder_Benewake_TFMiniPlus::DEFAULT_ADDRESS));
        });
    // Serial types and NONE end here too; the null result sends detect_instance() on to the serial
    // table.
    default:
        return nullptr;
    }
}

}  // namespace

// Each instance has two entries with the same name prefix. The first is the NV_RangeFinder_Params
// struct inside the object; the second follows the pointer in drivers[i] and takes its table from
// backend_var_info[i], as the backend's class is known only at run time. Instance A, with i = 9,
// gets indexes 10 and 30.
PARAM_TABLES_BEGIN
#define RNGFND_INSTANCE_GROUPS(prefix, i)                                                                        \
    {prefix, int32_t(offsetof(RangeFinder, params) + (i) * sizeof(NV_RangeFinder_Params)),                      \
     NV_Param::group(NV_RangeFinder_Params::var_info), NV_Param::FLAG_NESTED_OFFSET,                            \
     uint8_t(PARAMS_GROUP_INDEX + (i)), nv_var_type::GROUP},                                                    \
    {prefix, int32_t(offsetof(RangeFinder, drivers) + (i) * sizeof(NV_RangeFinder_Backend *)),                  \
     NV_Param::group_pointer(&RangeFinder::backend_var_info[i]),                                                \
     uint16_t(NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER), uint8_t(BACKEND_GROUP_INDEX + (i)),        \
     nv_var_type::GROUP}

const NV_Param::GroupInfo RangeFinder::var_info[] = {
    RNGFND_INSTANCE_GROUPS("1_", 0), RNGFND_INSTANCE_GROUPS("2_", 1), RNGFND_INSTANCE_GROUPS("3_", 2),
    RNGFND_INSTANCE_GROUPS("4_", 3), RNGFND_INSTANCE_GROUPS("5_", 4), RNGFND_INSTANCE_GROUPS("6_", 5),
    RNGFND_INSTANCE_GROUPS("7_", 6), RNGFND_INSTANCE_GROUPS("8_", 7), RNGFND_INSTANCE_GROUPS("9_", 8),
    RNGFND_INSTANCE_GROUPS("A_", 9), PARAM_TABLE_END,
};
#undef RNGFND_INSTANCE_GROUPS
PARAM_TABLES_FINISH

RangeFinder::RangeFinder() : state{}
{
    if (_singleton != nullptr) {
        NV_HAL::panic("RangeFinder must be singleton");
    }
    _singleton = this;
}

RangeFinder::~RangeFinder()
{
    // The loops take references to the pointers, so that the slots themselves are cleared and not
    // copies of them.
    for (NV_RangeFinder_Backend *&backend : drivers) {
        delete backend;
        backend = nullptr;
    }
    // These tables are static and outlive the object, so they are cleared along with the backends
    // they described.
    for (const NV_Param::GroupInfo *&table : backend_var_info) {
        table = nullptr;
    }
    _singleton = nullptr;
}

void RangeFinder::init(Rotation orientation_default)
{
    // A non-zero count shows that an earlier call set up instances. A call that finds nothing
    // leaves the count at 0, so a later call searches again.
    if (num_instances != 0) {
        return;
    }
    for (NV_RangeFinder_Params &p : params) {
        p.orientation.set_default(int8_t(orientation_default));
    }
    // Shared by all instances of the loop: it is the number of the next free rangefinder serial
    // port.
    uint8_t serial_instance = 0;
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        // Taken afresh for each instance, so it is released between two detections.
        WITH_SEMAPHORE(detect_sem);
        detect_instance(i, serial_instance);
        // The backend's parameters become reachable only now, so their stored values are loaded
        // here, and the cached parameter count is dropped because the new group changes it.
        if (drivers[i] != nullptr && state[i].var_info != nullptr) {
            backend_var_info[i] = state[i].var_info;
            NV_Param::load_object_from_eeprom(drivers[i], backend_var_info[i]);
            NV_Param::invalidate_count();
        }
        // Replaces whatever status the driver's constructor set; an analog sensor's NO_DATA, for
        // instance, becomes NOT_CONNECTED until its first update. Quality needs an explicit -1
        // because the zeroed state would read as a known quality of 0.
        state[i].status = Status::NOT_CONNECTED;
        state[i].range_valid_count = 0;
        state[i].signal_quality_pct = -1;
    }
}

void RangeFinder::detect_instance(uint8_t instance, uint8_t &serial_instance)
{
    const Type type = Type(params[instance].type.get());
    if (type == Type::DroneCAN) {
        // Created when its sensor's first message arrives.
        if (num_instances < instance + 1) {
            num_instances = uint8_t(instance + 1);
        }
        return;
    }
    // Null means either a serial type or a sensor that was not found. In the second case
    // serial_driver() returns null as well and the slot stays empty.
    NV_RangeFinder_Backend *backend = create_backend(type, instance);
    if (backend != nullptr) {
        _add_backend(backend, instance);
        return;
    }
    const SerialDriver *driver = serial_driver(type);
    const NV_SerialManager *serial_manager = NV::serialmanager();
    // The port is checked before the driver is built, so no driver is created without a port to
    // run on.
    if (driver == nullptr || serial_manager == nullptr ||
        !serial_manager->have_serial(NV_SerialManager::PROTOCOL_RANGEFINDER, serial_instance)) {
        return;
    }
    // Only serial sensors that were added use up a port number. With serial sensors in instances 1
    // and 3 and an I2C sensor in 2, instance 1 takes port 0 and instance 3 takes port 1.
    if (_add_backend(driver->create(state[instance], params[instance]), instance, serial_instance)) {
        serial_instance++;
    }
}

NV_RangeFinder_Backend *RangeFinder::create_backend(Type type, uint8_t instance)
{
    RangeFinder_State &s = state[instance];
    NV_RangeFinder_Params &p = params[instance];
    // The analog and HC-SR04 types depend on their parameters passing detect(). The PWM, MAVLink
    // and CAN types are created without looking for the sensor, so a missing one shows up later
    // through its status.
    switch (type) {
    case Type::ANALOG:
        return NV_RangeFinder_analog::detect(p) ? new NV_RangeFinder_analog(s, p) : nullptr;
    case Type::PX4_PWM:
    case Type::PWM:
        return new NV_RangeFinder_PWM(s, p, estimated_terrain_height);
    case Type::HC_SR04:
        return NV_RangeFinder_HC_SR04::detect(p) ? new NV_RangeFinder_HC_SR04(s, p) : nullptr;
    case Type::MAVLink:
        return new NV_RangeFinder_MAVLink(s, p);
    case Type::USD1_CAN:
        return new NV_RangeFinder_USD1_CAN(s, p);
    case Type::Benewake_CAN:
        return new NV_RangeFinder_Benewake_CAN(s, p);
    case Type::TOFSenseP_CAN:
        return new NV_RangeFinder_TOFSenseP_CAN(s, p);
    case Type::NRA24_CAN:
        return new NV_RangeFinder_NRA24_CAN(s, p);
    default:
        return detect_i2c(type, s, p);
    }
}

bool RangeFinder::_add_backend(NV_RangeFinder_Backend *backend, uint8_t instance, uint8_t serial_instance)
{
    if (backend == nullptr) {
        return false;
    }
    // Checked before the slot is touched, as a larger index would write past the end of drivers.
    if (instance >= RANGEFINDER_MAX_INSTANCES) {
        NV_HAL::panic("Too many RANGERS backends");
    }
    if (drivers[instance] != nullptr) {
        // The old backend is left alone rather than freed: a bus or CAN thread may
        // still hold it.
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    drivers[instance] = backend;
    // Called for every backend, serial or not; callers without a port leave serial_instance at its
    // default of 0.
    backend->init_serial(serial_instance);
    // The count only grows: filling slot 4 gives 5, and filling slot 1 afterwards leaves it at 5.
    if (num_instances < instance + 1) {
        num_instances = uint8_t(instance + 1);
    }
    return true;
}

void RangeFinder::update()
{
    for (uint8_t i = 0; i < num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        // A TYPE set to 0 while running stops the updates but keeps the driver object. The state
        // is cleared so that the last reading does not go on looking good.
        if (Type(params[i].type.get()) == Type::NONE) {
            state[i].status = Status::NOT_CONNECTED;
            state[i].range_valid_count = 0;
            continue;
        }
        drivers[i]->update();
    }
    // Logged after all drivers have run, so the records carry this cycle's readings.
    Log_RFND();
}

void RangeFinder::handle_msg(const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < num_instances; i++) {
        // The message goes to every enabled driver whatever its type; it is up to the driver's
        // handle_msg() to use it.
        if (drivers[i] != nullptr && Type(params[i].type.get()) != Type::NONE) {
            drivers[i]->handle_msg(msg);
        }
    }
}

NV_RangeFinder_Backend *RangeFinder::get_backend(uint8_t id) const
{
    // The range check must come first, since the other two conditions index arrays with id.
    if (id >= num_instances || drivers[id] == nullptr || Type(params[id].type.get()) == Type::NONE) {
        return nullptr;
    }
    return drivers[id];
}

NV_RangeFinder_Backend *RangeFinder::find_instance(Rotation orientation) const
{
    // Remembers the lowest-numbered match in case none is good. With instances 1 and 2 both facing
    // down, 2 is returned while only it is GOOD, and 1 when neither is. The choice is made anew on
    // each call, so two queries in a row can be answered by different sensors; a caller that needs
    // matching values should keep one returned backend.
    NV_RangeFinder_Backend *first = nullptr;
    for (uint8_t i = 0; i < num_instances; i++) {
        NV_RangeFinder_Backend *backend = get_backend(i);
        if (backend == nullptr || backend->orientation() != orientation) {
            continue;
        }
        if (backend->status() == Status::GOOD) {
            return backend;
        }
        if (first == nullptr) {
            first = backend;
        }
    }
    return first;
}

RangeFinder::Status RangeFinder::status_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? Status::NOT_CONNECTED : backend->status();
}

bool RangeFinder::has_orientation(Rotation orientation) const
{
    return find_instance(orientation) != nullptr;
}

// A result of 0 can also mean that no sensor faces this way; status_orient() or has_orientation()
// tells the cases apart.
float RangeFinder::distance_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? 0.0f : backend->distance();
}

uint16_t RangeFinder::distance_cm_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? 0 : backend->distance_cm();
}

int16_t RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? 0 : backend->max_distance_cm();
}

int16_t RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? 0 : backend->ground_clearance_cm();
}

bool RangeFinder::has_data_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend != nullptr && backend->has_data();
}

uint8_t RangeFinder::range_valid_count_orient(Rotation orientation) const
{
    const NV_RangeFinder_Backend *backend = find_instance(orientation);
    return backend == nullptr ? 0 : backend->range_valid_count();
}

// Instances are numbered 1 to A in texts, as in their parameter names.
bool RangeFinder::prearm_healthy(char *failure_msg, uint8_t failure_msg_len) const
{
    // Runs over all slots and not just num_instances, because a configured sensor that was never
    // detected may lie beyond the count.
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        if (Type(params[i].type.get()) == Type::NONE) {
            continue;
        }
        const unsigned number = i + 1U;
        // Must precede the checks below, which use the driver. %X prints instance 10 as A.
        if (drivers[i] == nullptr) {
            NV_HAL::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: Not Detected", number);
            return false;
        }
        // Comes before the status checks so that a wrong pin is named as the cause instead of a
        // general "No Data".
        if (pin_failure(i, failure_msg, failure_msg_len)) {
            return false;
        }
        const Status status = drivers[i]->status();
        if (drivers[i]->type() == Type::NRA24_CAN && status == Status::NO_DATA) {
            // The radar reports no data while nothing is in its view: healthy.
            continue;
        }
        // Only these two states fail the check; a reading out of range still proves that the
        // sensor is answering.
        if (status == Status::NOT_CONNECTED) {
            NV_HAL::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: Not Connected", number);
            return false;
        }
        if (status == Status::NO_DATA) {
            NV_HAL::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: No Data", number);
            return false;
        }
    }
    return true;
}

bool RangeFinder::pin_failure(uint8_t instance, char *failure_msg, uint8_t failure_msg_len) const
{
    // Needs a driver in the slot, as prearm_healthy() ensures. The type comes from the driver and
    // not from the TYPE parameter, which may have been changed since start-up.
    const Type type = drivers[instance]->type();
    const bool pwm = type == Type::PX4_PWM || type == Type::PWM;
    if (type != Type::ANALOG && !pwm) {
        return false;
    }
    const unsigned number = instance + 1U;
    const int8_t pin = params[instance].pin;
    // An analog instance with no pin at start-up gets no driver and is reported as not detected,
    // so for that type this catches a pin cleared later. PWM drivers are created without a pin and
    // reach this directly.
    if (pin == -1) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "RNGFND%X_PIN not set", number);
        return true;
    }
    // Analog pins are only checked for being set. A PWM pin must also be a valid GPIO, which
    // cannot be judged when the board has no GPIO driver.
    if (!pwm || hal.gpio == nullptr || hal.gpio->valid_pin(uint8_t(pin))) {
        return false;
    }
    // The pin may be unusable only because it is a servo output, in which case the text says how
    // to free it. Channels count from 0 and parameters from 1, so channel 8 gives SERVO9_FUNCTION.
    uint8_t servo_ch;
    if (hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "RNGFND%X_PIN=%d, set SERVO%u_FUNCTION=-1", number, int(pin),
                         unsigned(servo_ch + 1));
    } else {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "RNGFND%X_PIN=%d invalid", number, int(pin));
    }
    return true;
}

void RangeFinder::Log_RFND() const
{
    // The default of all ones means that no log bit has been assigned, so nothing is written until
    // set_log_rfnd_bit() is called.
    if (_log_rfnd_bit == uint32_t(-1)) {
        return;
    }
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !logger->should_log(_log_rfnd_bit)) {
        return;
    }
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        // Skips empty slots, slots beyond the count and instances whose TYPE is 0, so these leave
        // no records.
        const NV_RangeFinder_Backend *backend = get_backend(i);
        if (backend == nullptr) {
            continue;
        }
        log_RFND pkt = zeroed_packet<log_RFND>(LOG_RFND_MSG);
        pkt.time_us = NV_HAL::micros64();
        // Logged from 0, whereas parameter names and pre-arm texts number the same instance from
        // 1.
        pkt.instance = i;
        pkt.dist = backend->distance_cm();
        pkt.status = uint8_t(backend->status());
        pkt.orient = uint8_t(backend->orientation());
        pkt.quality = backend->signal_quality_pct();
        logger->WriteBlock(&pkt, sizeof(pkt));
    }
}

RangeFinder *NV::rangefinder()
{
    // Null before the RangeFinder is constructed and after it is destroyed.
    return RangeFinder::get_singleton();
}

NV_WheelEncoder *NV::wheelencoder()
{
    return nullptr;
}
