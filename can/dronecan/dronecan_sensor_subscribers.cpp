/*
 * Passes decoded DroneCAN sensor and input messages on to the sensor libraries. A handler adds the
 * identity of the sender, either as a transfer record with driver, index, source node and
 * timestamp or as the few of these the library takes, and calls a static function of that library.
 * Nothing is filtered, scaled or stored on the way, so deciding whether a node is known is left to
 * the receiver. `subscribe` makes the libraries known to the driver and reports those that fail.
 */
#include "can/dronecan/dronecan_sensor_subscribers.h"

#include "sensors/airspeed/airspeed_dronecan.h"
#include "can/manager/dronecan_rc_input_hook.h"
#include "core/board_config/board_config.h"
#include "sensors/baro/baro_dronecan.h"
#include "sensors/battery/battery_monitor_dronecan.h"
#include "sensors/compass/compass_dronecan.h"
#include "sensors/gps/gps_dronecan.h"
#include "sensors/optical_flow/optical_flow_hereflow.h"
#include "sensors/rangefinder/rangefinder_dronecan.h"

// Keeps the reference without calling anything on the driver, so the driver may itself still be
// under construction.
NV_DroneCAN_SensorSubscribers::NV_DroneCAN_SensorSubscribers(NV_DroneCAN &driver, uint8_t driver_index)
    : _driver(driver), _driver_index(driver_index)
{
}

void NV_DroneCAN_SensorSubscribers::subscribe()
{
    // No result of these four calls is looked at here, unlike those of the three below.
    NV_Baro_DroneCAN::subscribe_msgs(&_driver);
    NV_Airspeed_DroneCAN::subscribe_msgs(&_driver);
    NV_RangeFinder_DroneCAN::subscribe_msgs(&_driver);
    NV_OpticalFlow_HereFlow::subscribe_msgs(&_driver);
    // These libraries run without the board configuration in their own tests: the node
    // enters the allocation error for them.
    const NV_DroneCAN_RcInputHook *rc = NV_DroneCAN_rc_input_hook();
    // Each entry is null on success or the name to report. The initializers run from left to right
    // and all before the loop, so a GPS failure does not stop the battery or RC subscription from
    // being tried. Without an RC hook the entry is null, which counts as success and not as an
    // error.
    const char *const failed[] = {NV_GPS_DroneCAN::subscribe_msgs(&_driver),
                                  NV_BattMonitor_DroneCAN::subscribe_msgs(&_driver),
                                  rc != nullptr ? rc->subscribe(&_driver) : nullptr};
    // Reports in array order: if both battery and RC fail, the battery name comes first.
    for (const char *name : failed) {
        if (name != nullptr) {
            // The name goes in as an argument to "%s", so a percent sign in it would not be read
            // as a format.
            NV_BoardConfig::allocation_error("%s", name);
        }
    }
}

// Bundles who sent a message and when, for the libraries that take a transfer record. The driver
// pointer comes from a reference and so is not null.
NV_DroneCAN_Transfer NV_DroneCAN_SensorSubscribers::from(const CanardRxTransfer &transfer) const
{
    // Filled by position: the order has to match the fields of NV_DroneCAN_Transfer. The pressure,
    // temperature and air data handlers spell out the same list, so a change of field order
    // concerns them too.
    return {&_driver, _driver_index, transfer.source_node_id, transfer.timestamp_usec};
}

void NV_DroneCAN_SensorSubscribers::handle_mag(const CanardRxTransfer &transfer,
                                               const uavcan_equipment_ahrs_MagneticFieldStrength &msg)
{
    // The compass library takes its own structure instead of the DroneCAN message, so the three
    // axes are copied over. It identifies the sender by driver index and node id; the timestamp is
    // not passed on.
    NV_Compass_DroneCAN::MagneticFieldStrength field;
    for (uint8_t i = 0; i < 3; i++) {
        field.magnetic_field_ga[i] = msg.magnetic_field_ga[i];
    }
    NV_Compass_DroneCAN::handle_magnetic_field(_driver_index, transfer.source_node_id, field);
}

void NV_DroneCAN_SensorSubscribers::handle_mag2(const CanardRxTransfer &transfer,
                                                const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg)
{
    NV_Compass_DroneCAN::MagneticFieldStrength2 field;
    // Carried along so that several compasses behind one node id can be told apart; the message in
    // handle_mag is passed on without such an id.
    field.sensor_id = msg.sensor_id;
    for (uint8_t i = 0; i < 3; i++) {
        field.magnetic_field_ga[i] = msg.magnetic_field_ga[i];
    }
    NV_Compass_DroneCAN::handle_magnetic_field_2(_driver_index, transfer.source_node_id, field);
}

void NV_DroneCAN_SensorSubscribers::handle_pressure(const CanardRxTransfer &transfer,
                                                    const uavcan_equipment_air_data_StaticPressure &msg)
{
    // The same four values as from() returns, written in place.
    NV_Baro_DroneCAN::handle_pressure({&_driver, _driver_index, transfer.source_node_id, transfer.timestamp_usec}, msg);
}

void NV_DroneCAN_SensorSubscribers::handle_temperature(const CanardRxTransfer &transfer,
                                                       const uavcan_equipment_air_data_StaticTemperature &msg)
{
    NV_Baro_DroneCAN::handle_temperature({&_driver, _driver_index, transfer.source_node_id, transfer.timestamp_usec},
                                         msg);
}

void NV_DroneCAN_SensorSubscribers::handle_air_data(const CanardRxTransfer &transfer,
                                                    const uavcan_equipment_air_data_RawAirData &msg)
{
    NV_Airspeed_DroneCAN::handle_airspeed({&_driver, _driver_index, transfer.source_node_id, transfer.timestamp_usec},
                                          msg);
}

void NV_DroneCAN_SensorSubscribers::handle_range(const CanardRxTransfer &transfer,
                                                 const uavcan_equipment_range_sensor_Measurement &msg)
{
    // Positional as well: id, sensor type, reading type, range. The braces make the compiler
    // reject a narrowing conversion should a field type change.
    const NV_RangeFinder_DroneCAN::Measurement m{msg.sensor_id, msg.sensor_type, msg.reading_type, msg.range};
    // Identified by driver pointer and node id, without index or timestamp.
    NV_RangeFinder_DroneCAN::handle_measurement(&_driver, transfer.source_node_id, m);
}

void NV_DroneCAN_SensorSubscribers::handle_flow(const CanardRxTransfer &transfer,
                                                const com_hex_equipment_flow_Measurement &msg)
{
    // The message goes on whole, but the receiver does not get the time of the transfer.
    NV_OpticalFlow_HereFlow::handle_measurement(&_driver, transfer.source_node_id, msg);
}

void NV_DroneCAN_SensorSubscribers::handle_fix2(const CanardRxTransfer &transfer, const uavcan_equipment_gnss_Fix2 &msg)
{
    // The GNSS and battery handlers from here on keep the timestamp by way of from().
    NV_GPS_DroneCAN::handle_fix2(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_gnss_aux(const CanardRxTransfer &transfer,
                                                    const uavcan_equipment_gnss_Auxiliary &msg)
{
    NV_GPS_DroneCAN::handle_aux(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_gnss_heading(const CanardRxTransfer &transfer,
                                                        const norvane_gnss_Heading &msg)
{
    NV_GPS_DroneCAN::handle_heading(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_gnss_status(const CanardRxTransfer &transfer, const norvane_gnss_Status &msg)
{
    NV_GPS_DroneCAN::handle_status(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_moving_baseline(const CanardRxTransfer &transfer,
                                                           const norvane_gnss_MovingBaselineData &msg)
{
    NV_GPS_DroneCAN::handle_moving_baseline(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_relposheading(const CanardRxTransfer &transfer,
                                                         const norvane_gnss_RelPosHeading &msg)
{
    NV_GPS_DroneCAN::handle_relposheading(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_battery_info(const CanardRxTransfer &transfer,
                                                        const uavcan_equipment_power_BatteryInfo &msg)
{
    NV_BattMonitor_DroneCAN::handle_battery_info(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_battery_info_aux(const CanardRxTransfer &transfer,
                                                            const norvane_equipment_power_BatteryInfoAux &msg)
{
    NV_BattMonitor_DroneCAN::handle_battery_info_aux(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_mppt_stream(const CanardRxTransfer &transfer, const mppt_Stream &msg)
{
    // MPPT reports go to the battery library, like the two battery messages above.
    NV_BattMonitor_DroneCAN::handle_mppt_stream(from(transfer), msg);
}

void NV_DroneCAN_SensorSubscribers::handle_rcinput(const CanardRxTransfer &transfer,
                                                   const dronecan_sensors_rc_RCInput &msg)
{
    // Looked up for each message rather than kept from subscribe(), so the hook in force at that
    // moment is the one used. With no hook the message is dropped silently.
    const NV_DroneCAN_RcInputHook *rc = NV_DroneCAN_rc_input_hook();
    if (rc != nullptr) {
        rc->handle(from(transfer), msg);
    }
}
