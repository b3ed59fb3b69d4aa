#include "can/dronecan/dronecan_sensor_subscribers.h"

#include "sensors/airspeed/airspeed_dronecan.h"
#include "sensors/baro/baro_dronecan.h"
#include "sensors/compass/compass_dronecan.h"
#include "sensors/optical_flow/optical_flow_hereflow.h"
#include "sensors/rangefinder/rangefinder_dronecan.h"

NV_DroneCAN_SensorSubscribers::NV_DroneCAN_SensorSubscribers(NV_DroneCAN &driver, uint8_t driver_index)
    : _driver(driver), _driver_index(driver_index)
{
}

void NV_DroneCAN_SensorSubscribers::subscribe()
{
    NV_Baro_DroneCAN::subscribe_msgs(&_driver);
    NV_Airspeed_DroneCAN::subscribe_msgs(&_driver);
    NV_RangeFinder_DroneCAN::subscribe_msgs(&_driver);
    NV_OpticalFlow_HereFlow::subscribe_msgs(&_driver);
}

void NV_DroneCAN_SensorSubscribers::handle_mag(const CanardRxTransfer &transfer,
                                               const uavcan_equipment_ahrs_MagneticFieldStrength &msg)
{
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
    field.sensor_id = msg.sensor_id;
    for (uint8_t i = 0; i < 3; i++) {
        field.magnetic_field_ga[i] = msg.magnetic_field_ga[i];
    }
    NV_Compass_DroneCAN::handle_magnetic_field_2(_driver_index, transfer.source_node_id, field);
}

void NV_DroneCAN_SensorSubscribers::handle_pressure(const CanardRxTransfer &transfer,
                                                    const uavcan_equipment_air_data_StaticPressure &msg)
{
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
    const NV_RangeFinder_DroneCAN::Measurement m{msg.sensor_id, msg.sensor_type, msg.reading_type, msg.range};
    NV_RangeFinder_DroneCAN::handle_measurement(&_driver, transfer.source_node_id, m);
}

void NV_DroneCAN_SensorSubscribers::handle_flow(const CanardRxTransfer &transfer,
                                                const com_hex_equipment_flow_Measurement &msg)
{
    NV_OpticalFlow_HereFlow::handle_measurement(&_driver, transfer.source_node_id, msg);
}
