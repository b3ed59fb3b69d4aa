/*
 * Declares the set of callbacks and subscribers through which sensor messages on one CAN driver
 * reach the sensor libraries. For a message type there is a handler, a callback binding that
 * handler to this object, and a subscriber binding the callback to the driver index. A received
 * message thus runs from subscriber to callback to handler, which passes it to the library
 * together with its sender. Constructing the object sets up these members; subscribe() is a
 * separate step that the owner has to call for the libraries to be told about the driver.
 */
#pragma once

#include <stdint.h>

#include "can/manager/dronecan_transfer.h"
#include "platform/dronecan/canard_wrappers.h"
#include "dronecan/dronecan_msgs.h"

// A forward declaration is enough, because this header only holds a reference to the driver.
class NV_DroneCAN;

// The sensor and input messages the node decodes for the backends: magnetic field for the
// compasses, static pressure and temperature for the barometers, raw air data for the
// airspeed sensors, range measurements for the rangefinders, flow measurements for the
// flow sensor, the GNSS messages for the GPS receivers, battery and MPPT reports for the
// battery monitors and RC input for the RC receiver. The handlers run on the node's
// thread; `subscribe` registers the node with each backend, which takes only the
// messages of drivers it knows.
class NV_DroneCAN_SensorSubscribers {
public:
    // The driver is kept by reference and has to outlive this object. The index should belong to
    // the same driver, since handlers pass on one, the other or both and nothing here compares
    // them.
    NV_DroneCAN_SensorSubscribers(NV_DroneCAN &driver, uint8_t driver_index);
    // The callbacks hold a pointer to this object, so copied ones would go on calling the
    // original.
    NV_DroneCAN_SensorSubscribers(const NV_DroneCAN_SensorSubscribers &) = delete;
    NV_DroneCAN_SensorSubscribers &operator=(const NV_DroneCAN_SensorSubscribers &) = delete;

    // Every backend's subscription on the node.
    void subscribe();

private:
    // Like the other handlers, it is private and reached through its callback; taking its address
    // in the initializers below is allowed because they are inside the class.
    void handle_mag(const CanardRxTransfer &transfer, const uavcan_equipment_ahrs_MagneticFieldStrength &msg);
    // A separate message type and not a variant of the first, so a node sending both reaches the
    // compass library twice, through two different entry points.
    void handle_mag2(const CanardRxTransfer &transfer, const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg);
    void handle_pressure(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_StaticPressure &msg);
    void handle_temperature(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_StaticTemperature &msg);
    void handle_air_data(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_RawAirData &msg);
    // Repacks the message into the rangefinder's own structure, whereas handle_flow just below
    // passes its message on unchanged.
    void handle_range(const CanardRxTransfer &transfer, const uavcan_equipment_range_sensor_Measurement &msg);
    void handle_flow(const CanardRxTransfer &transfer, const com_hex_equipment_flow_Measurement &msg);
    void handle_fix2(const CanardRxTransfer &transfer, const uavcan_equipment_gnss_Fix2 &msg);
    void handle_gnss_aux(const CanardRxTransfer &transfer, const uavcan_equipment_gnss_Auxiliary &msg);
    void handle_gnss_heading(const CanardRxTransfer &transfer, const norvane_gnss_Heading &msg);
    void handle_gnss_status(const CanardRxTransfer &transfer, const norvane_gnss_Status &msg);
    // Takes correction data meant for a GPS receiver and not a measurement; it goes the same way
    // as the other GNSS messages.
    void handle_moving_baseline(const CanardRxTransfer &transfer, const norvane_gnss_MovingBaselineData &msg);
    void handle_relposheading(const CanardRxTransfer &transfer, const norvane_gnss_RelPosHeading &msg);
    void handle_battery_info(const CanardRxTransfer &transfer, const uavcan_equipment_power_BatteryInfo &msg);
    void handle_battery_info_aux(const CanardRxTransfer &transfer, const norvane_equipment_power_BatteryInfoAux &msg);
    void handle_mppt_stream(const CanardRxTransfer &transfer, const mppt_Stream &msg);
    // The one handler whose receiver is optional: it goes through a hook that may be null, and
    // then the message has no effect.
    void handle_rcinput(const CanardRxTransfer &transfer, const dronecan_sensors_rc_RCInput &msg);

    // Returns the record by value, so it does not depend on the transfer afterwards; the driver
    // pointer inside it still refers to the live driver.
    NV_DroneCAN_Transfer from(const CanardRxTransfer &transfer) const;

    // Fixes the object type and leaves the message type open. The type given here has to match the
    // handler's second parameter and the subscriber's type, or the initializer does not compile.
    template <typename T>
    using Callback = Canard::ObjCallback<NV_DroneCAN_SensorSubscribers, T>;

    // Being a reference, it can't be reseated, and its address can be passed on as a non-const
    // pointer even from the const method from().
    NV_DroneCAN &_driver;
    // Declared above the subscribers because their initializers read it. Members are initialized
    // in declaration order whatever the constructor's list says, so moving it below them would
    // hand them an indeterminate index.
    const uint8_t _driver_index;

    // The pattern for a new message: a handler, then its callback, then its subscriber. The
    // callback comes first because the subscriber's initializer uses it, and reverse destruction
    // removes the subscriber while its callback still exists.
    Callback<uavcan_equipment_ahrs_MagneticFieldStrength> _mag_cb{this, &NV_DroneCAN_SensorSubscribers::handle_mag};
    // Takes the driver index and not the driver, so it is the index that decides which bus these
    // messages come from.
    Canard::Subscriber<uavcan_equipment_ahrs_MagneticFieldStrength> _mag_sub{_mag_cb, _driver_index};
    Callback<uavcan_equipment_ahrs_MagneticFieldStrength2> _mag2_cb{this, &NV_DroneCAN_SensorSubscribers::handle_mag2};
    Canard::Subscriber<uavcan_equipment_ahrs_MagneticFieldStrength2> _mag2_sub{_mag2_cb, _driver_index};
    Callback<uavcan_equipment_air_data_StaticPressure> _pressure_cb{this,
                                                                    &NV_DroneCAN_SensorSubscribers::handle_pressure};
    Canard::Subscriber<uavcan_equipment_air_data_StaticPressure> _pressure_sub{_pressure_cb, _driver_index};
    Callback<uavcan_equipment_air_data_StaticTemperature> _temperature_cb{
        this, &NV_DroneCAN_SensorSubscribers::handle_temperature};
    Canard::Subscriber<uavcan_equipment_air_data_StaticTemperature> _temperature_sub{_temperature_cb, _driver_index};
    Callback<uavcan_equipment_air_data_RawAirData> _air_data_cb{this, &NV_DroneCAN_SensorSubscribers::handle_air_data};
    Canard::Subscriber<uavcan_equipment_air_data_RawAirData> _air_data_sub{_air_data_cb, _driver_index};
    Callback<uavcan_equipment_range_sensor_Measurement> _range_cb{this, &NV_DroneCAN_SensorSubscribers::handle_range};
    Canard::Subscriber<uavcan_equipment_range_sensor_Measurement> _range_sub{_range_cb, _driver_index};
    Callback<com_hex_equipment_flow_Measurement> _flow_cb{this, &NV_DroneCAN_SensorSubscribers::handle_flow};
    Canard::Subscriber<com_hex_equipment_flow_Measurement> _flow_sub{_flow_cb, _driver_index};
    // The GNSS messages have separate callbacks, so a fix and its auxiliary data arrive as
    // independent calls; nothing here pairs them or puts them in order.
    Callback<uavcan_equipment_gnss_Fix2> _fix2_cb{this, &NV_DroneCAN_SensorSubscribers::handle_fix2};
    Canard::Subscriber<uavcan_equipment_gnss_Fix2> _fix2_sub{_fix2_cb, _driver_index};
    Callback<uavcan_equipment_gnss_Auxiliary> _gnss_aux_cb{this, &NV_DroneCAN_SensorSubscribers::handle_gnss_aux};
    Canard::Subscriber<uavcan_equipment_gnss_Auxiliary> _gnss_aux_sub{_gnss_aux_cb, _driver_index};
    Callback<norvane_gnss_Heading> _gnss_heading_cb{this, &NV_DroneCAN_SensorSubscribers::handle_gnss_heading};
    Canard::Subscriber<norvane_gnss_Heading> _gnss_heading_sub{_gnss_heading_cb, _driver_index};
    Callback<norvane_gnss_Status> _gnss_status_cb{this, &NV_DroneCAN_SensorSubscribers::handle_gnss_status};
    Canard::Subscriber<norvane_gnss_Status> _gnss_status_sub{_gnss_status_cb, _driver_index};
    Callback<norvane_gnss_MovingBaselineData> _moving_baseline_cb{this,
                                                                  &NV_DroneCAN_SensorSubscribers::handle_moving_baseline};
    Canard::Subscriber<norvane_gnss_MovingBaselineData> _moving_baseline_sub{_moving_baseline_cb, _driver_index};
    Callback<norvane_gnss_RelPosHeading> _relposheading_cb{this, &NV_DroneCAN_SensorSubscribers::handle_relposheading};
    Canard::Subscriber<norvane_gnss_RelPosHeading> _relposheading_sub{_relposheading_cb, _driver_index};
    Callback<uavcan_equipment_power_BatteryInfo> _battery_info_cb{this,
                                                                  &NV_DroneCAN_SensorSubscribers::handle_battery_info};
    Canard::Subscriber<uavcan_equipment_power_BatteryInfo> _battery_info_sub{_battery_info_cb, _driver_index};
    // The auxiliary battery report is likewise handed over by itself, without being matched to a
    // BatteryInfo from the same node.
    Callback<norvane_equipment_power_BatteryInfoAux> _battery_info_aux_cb{
        this, &NV_DroneCAN_SensorSubscribers::handle_battery_info_aux};
    Canard::Subscriber<norvane_equipment_power_BatteryInfoAux> _battery_info_aux_sub{_battery_info_aux_cb,
                                                                                    _driver_index};
    Callback<mppt_Stream> _mppt_stream_cb{this, &NV_DroneCAN_SensorSubscribers::handle_mppt_stream};
    Canard::Subscriber<mppt_Stream> _mppt_stream_sub{_mppt_stream_cb, _driver_index};
    // Set up whether or not an RC hook exists; the check for one is made in the handler when a
    // message arrives.
    Callback<dronecan_sensors_rc_RCInput> _rcinput_cb{this, &NV_DroneCAN_SensorSubscribers::handle_rcinput};
    Canard::Subscriber<dronecan_sensors_rc_RCInput> _rcinput_sub{_rcinput_cb, _driver_index};
};
