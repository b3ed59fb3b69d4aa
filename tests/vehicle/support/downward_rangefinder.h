// A downward TFMini model on serial 2 that measures the world's ground, and the settings
// that make the vehicle read it as its first rangefinder (from the next boot).
#pragma once

#include <map>
#include <string>

#include "platform/mcu/host/uart_model.h"
#include "sim/devices/rangefinder/streaming_rangefinders.h"

namespace vehicle_test {

// Serial 2 is USART3.
constexpr uint8_t SERIAL2_USART = 3;
// 5 cm below the centre of mass, facing down.
inline const sim::devices::RangefinderMount DOWNWARD_MOUNT{{0, 0, 0.05}, {0, 0, 1}};

struct DownwardTfmini {
    DownwardTfmini() : model(sim::devices::BenewakeModel::Kind::TFMini)
    {
        model.set_range_source(sim::devices::SerialRangefinder::world_range(DOWNWARD_MOUNT));
        mcu::host::uart_attach(SERIAL2_USART, &model);
    }
    sim::devices::BenewakeModel model;
};

inline const std::map<std::string, float> DOWNWARD_RANGEFINDER_PARAMS = {
    {"SERIAL2_PROTOCOL", 9}, {"SERIAL2_BAUD", 115}, {"RNGFND1_TYPE", 20}, {"RNGFND1_MAX_CM", 1200}};

}  // namespace vehicle_test
