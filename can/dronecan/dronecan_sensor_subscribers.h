#pragma once

#include <stdint.h>

#include "platform/dronecan/canard_wrappers.h"
#include "dronecan/dronecan_msgs.h"

class NV_DroneCAN;

// The sensor messages the node decodes for the sensor backends: magnetic field for the
// compasses, static pressure and temperature for the barometers, raw air data for the
// airspeed sensors, range measurements for the rangefinders and flow measurements for
// the flow sensor. The handlers run on the node's thread; `subscribe` registers the
// node with each backend, which takes only the messages of drivers it knows.
class NV_DroneCAN_SensorSubscribers {
public:
    NV_DroneCAN_SensorSubscribers(NV_DroneCAN &driver, uint8_t driver_index);
    NV_DroneCAN_SensorSubscribers(const NV_DroneCAN_SensorSubscribers &) = delete;
    NV_DroneCAN_SensorSubscribers &operator=(const NV_DroneCAN_SensorSubscribers &) = delete;

    // Every backend's subscription on the node.
    void subscribe();

private:
    void handle_mag(const CanardRxTransfer &transfer, const uavcan_equipment_ahrs_MagneticFieldStrength &msg);
    void handle_mag2(const CanardRxTransfer &transfer, const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg);
    void handle_pressure(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_StaticPressure &msg);
    void handle_temperature(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_StaticTemperature &msg);
    void handle_air_data(const CanardRxTransfer &transfer, const uavcan_equipment_air_data_RawAirData &msg);
    void handle_range(const CanardRxTransfer &transfer, const uavcan_equipment_range_sensor_Measurement &msg);
    void handle_flow(const CanardRxTransfer &transfer, const com_hex_equipment_flow_Measurement &msg);

    template <typename T>
    using Callback = Canard::ObjCallback<NV_DroneCAN_SensorSubscribers, T>;

    NV_DroneCAN &_driver;
    const uint8_t _driver_index;

    Callback<uavcan_equipment_ahrs_MagneticFieldStrength> _mag_cb{this, &NV_DroneCAN_SensorSubscribers::handle_mag};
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
};
