/*
 * Turns the command line into an Options struct and works out the port numbers and data folder
 * that follow from the instance number. parse_options walks the arguments once and writes straight
 * into the caller's options, so a refusal can leave them partly filled and its return value has to
 * be checked before they are used. Settings that depend on more than one argument are settled
 * after the walk, which makes the order of the arguments irrelevant. Bad values are reported on
 * the stream the caller passes in.
 */
#include "sim/raviri_sim/sim_options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "sim/endpoints/tcp_endpoint.h"

namespace raviri_sim {

namespace {

// Accepts the text only if strtod uses all of it: "2.5" passes, "2x" stops at the x, and an empty
// text leaves end at its start. strtod also reads "inf" and "nan", hence the isfinite test. On
// failure *speed keeps its old value.
bool parse_speed(const char *text, double *speed)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(value) || value < 0) {
        return false;
    }
    *speed = value;
    return true;
}

bool parse_instance(const char *text, uint16_t *instance)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    // strtoul skips leading blanks and takes a sign, turning "-1" into the largest unsigned long,
    // so the first character must be a digit. The limit is tested on the full value, before the
    // cast to 16 bits could wrap it.
    if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || value > kMaxInstance) {
        return false;
    }
    *instance = uint16_t(value);
    return true;
}

}  // namespace

uint16_t serial_tcp_port(uint16_t instance, uint8_t n)
{
    // The sum is made in int and then narrowed. Instance 5977 with n = 3 gives 5760 + 59770 + 3 =
    // 65533, which fits; instance 5978 would already pass 65535 and wrap.
    return uint16_t(sim::kFirstSerialTcpPort + 10 * instance + n);
}

std::string default_data_folder(uint16_t instance)
{
    return instance == 0 ? "./sim-data" : "./sim-data-" + std::to_string(instance);
}

void print_usage(FILE *out)
{
    fprintf(out,
            "usage: raviri-sim [--frame NAME] [--home LAT,LON,ALT[,HEADING]] [--instance N] [--data DIR]\n"
            "                  [--wipe] [--speed FACTOR] [--piccolo-escs | --dronecan-escs] [--dronecan-nodes]\n"
            "  --frame NAME     the vehicle's frame (default quad-x)\n"
            "  --home ...       home position: degrees, metres above sea level, heading in degrees\n"
            "  --instance N     one of several boards on this machine (0 to %u, default 0): serial n\n"
            "                   on TCP port 5760 + 10 * N + n, data in ./sim-data-N (./sim-data for 0)\n"
            "  --data DIR       the board's data folder instead of the instance's own\n"
            "  --wipe           start from a board just powered on (erased flash)\n"
            "  --speed FACTOR   pacing: 1 real time (default), 0 as fast as possible\n"
            "  --piccolo-escs   PiccoloCAN ESCs, one per motor, on the CAN bus instead of PWM ESCs\n"
            "  --dronecan-escs  DroneCAN ESCs, one per motor (nodes 20 and up), likewise\n"
            "  --dronecan-nodes a DroneCAN GNSS receiver (node 125), battery (node 40), RC receiver\n"
            "                   (node 60) and sensor node (node 50) measuring the world\n"
            "                   (the board's CAN port is always on a 1 Mbit/s virtual bus)\n"
            "SIGINT, SIGTERM and SIGHUP stop the board cleanly; SIGKILL cuts its power.\n",
            unsigned(kMaxInstance));
}

Parsed parse_options(int argc, char **argv, Options *options, FILE *err)
{
    // Help counts only as the sole argument; next to others it ends in the unknown-argument branch
    // below.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        return Parsed::help;
    }
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch and is refused as
        // incomplete. The next argument is taken as the value whatever it looks like, even if it
        // starts with dashes.
        const bool has_value = i + 1 < argc;
        if (arg == "--frame" && has_value) {
            options->world.frame = argv[++i];
        } else if (arg == "--home" && has_value) {
            if (!sim::world::parse_home(argv[++i], options->world.home)) {
                fprintf(err, "raviri-sim: --home needs LAT,LON,ALT[,HEADING] (heading -360 to 360), not \"%s\"\n",
                        argv[i]);
                return Parsed::refused;
            }
        } else if (arg == "--instance" && has_value) {
            if (!parse_instance(argv[++i], &options->instance)) {
                fprintf(err, "raviri-sim: --instance needs a number from 0 to %u, not \"%s\"\n",
                        unsigned(kMaxInstance), argv[i]);
                return Parsed::refused;
            }
        } else if (arg == "--data" && has_value) {
            options->data = argv[++i];
        } else if (arg == "--wipe") {
            options->wipe = true;
        } else if (arg == "--piccolo-escs") {
            options->piccolo_escs = true;
        } else if (arg == "--dronecan-escs") {
            options->dronecan_escs = true;
        } else if (arg == "--dronecan-nodes") {
            options->dronecan_nodes = true;
        } else if (arg == "--speed" && has_value) {
            if (!parse_speed(argv[++i], &options->speed)) {
                fprintf(err, "raviri-sim: --speed needs a factor of 0 or more, not \"%s\"\n", argv[i]);
                return Parsed::refused;
            }
        } else {
            fprintf(err, "raviri-sim: unknown or incomplete argument \"%s\"\n", argv[i]);
            print_usage(err);
            return Parsed::refused;
        }
    }
    // Tested after the loop, so the pair is refused in either order.
    if (options->piccolo_escs && options->dronecan_escs) {
        fprintf(err, "raviri-sim: --piccolo-escs and --dronecan-escs: the motors have one kind of ESC\n");
        return Parsed::refused;
    }
    // Waits for the whole line because --instance may come anywhere in it: "--instance 2" alone
    // gives ./sim-data-2.
    if (options->data.empty()) {
        options->data = default_data_folder(options->instance);
    }
    return Parsed::run;
}

}  // namespace raviri_sim
