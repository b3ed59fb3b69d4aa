// raviri-sim's command line: the world (frame, home), the board's data folder and
// pacing, and the instance number that lets several simulated aircraft run side by
// side on one machine, each on TCP ports and a data folder of its own.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "sim/world/world_options.h"

namespace raviri_sim {

// Serial ports 0 (the USB console) to 3 of an instance.
constexpr uint8_t kSerialPorts = 4;
// Every instance's ports fit below 65536.
constexpr uint16_t kMaxInstance = 5977;

struct Options {
    std::string data;  // the instance's own folder unless --data names one
    bool wipe = false;
    // PiccoloCAN ESCs on the virtual CAN bus drive the motors instead of the PWM outputs.
    bool piccolo_escs = false;
    // DroneCAN ESCs on the virtual CAN bus drive the motors instead of the PWM outputs.
    bool dronecan_escs = false;
    // DroneCAN nodes on the virtual CAN bus: a GNSS receiver, a battery, an RC receiver and
    // a sensor node (compass, barometer, rangefinder), each measuring the world.
    bool dronecan_nodes = false;
    double speed = 1.0;
    uint16_t instance = 0;
    sim::world::WorldOptions world;
};

// Serial `n` of instance `instance` listens on TCP 5760 + 10 * instance + n.
uint16_t serial_tcp_port(uint16_t instance, uint8_t n);
// ./sim-data for instance 0, ./sim-data-N for instance N.
std::string default_data_folder(uint16_t instance);

enum class Parsed { run, help, refused };
// Reads the arguments into `options`; a refusal is explained on `err`.
Parsed parse_options(int argc, char **argv, Options *options, FILE *err);
void print_usage(FILE *out);

}  // namespace raviri_sim
