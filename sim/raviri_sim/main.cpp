// raviri-sim: the firmware on the host board, in real time by default, with its state
// (flash, backup registers, reset cause) in a data folder. A reset of the board
// re-executes this program, so the firmware starts as after a real reset while the
// state file and open descriptors (stdout, endpoints) carry over, and the vehicle
// goes on from where the reset found it.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/board_state_file.h"
#include "sim/board/host_board.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/board/world_board.h"
#include "sim/board/world_state_file.h"
#include "sim/endpoints/tcp_endpoint.h"
#include "sim/raviri_sim/standin_vehicle.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "sim/world/world_options.h"

namespace {

struct Options {
    std::string data = "./sim-data";
    bool wipe = false;
    double speed = 1.0;
    sim::world::WorldOptions world;
};

void usage(FILE *out)
{
    fprintf(out,
            "usage: raviri-sim [--frame NAME] [--home LAT,LON,ALT[,HEADING]] [--data DIR] [--wipe]\n"
            "                  [--speed FACTOR]\n"
            "  --frame NAME     the vehicle's frame (default quad-x)\n"
            "  --home ...       home position: degrees, metres above sea level, heading in degrees\n"
            "  --data DIR       folder of the board state file (default ./sim-data)\n"
            "  --wipe           start from a board just powered on (erased flash)\n"
            "  --speed FACTOR   pacing: 1 real time (default), 0 as fast as possible\n");
}

bool parse_speed(const char *text, double *speed)
{
    char *end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(value) || value < 0) {
        return false;
    }
    *speed = value;
    return true;
}

// False (with a message) for arguments it does not understand.
bool parse(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--frame" && has_value) {
            options->world.frame = argv[++i];
        } else if (arg == "--home" && has_value) {
            if (!sim::world::parse_home(argv[++i], options->world.home)) {
                fprintf(stderr, "raviri-sim: --home needs LAT,LON,ALT[,HEADING], not \"%s\"\n", argv[i]);
                return false;
            }
        } else if (arg == "--data" && has_value) {
            options->data = argv[++i];
        } else if (arg == "--wipe") {
            options->wipe = true;
        } else if (arg == "--speed" && has_value) {
            if (!parse_speed(argv[++i], &options->speed)) {
                fprintf(stderr, "raviri-sim: --speed needs a factor of 0 or more, not \"%s\"\n", argv[i]);
                return false;
            }
        } else {
            fprintf(stderr, "raviri-sim: unknown or incomplete argument \"%s\"\n", argv[i]);
            usage(stderr);
            return false;
        }
    }
    return true;
}

// Serial n on TCP 127.0.0.1:5760 + n: the USB port (console) and USART6, USART3, USART1.
constexpr uint8_t kSerialUsarts[] = {6, 3, 1};

bool open_serial_endpoints(std::vector<std::unique_ptr<sim::TcpEndpoint>> *endpoints)
{
    for (uint8_t n = 0; n <= sizeof(kSerialUsarts); n++) {
        auto tcp = std::make_unique<sim::TcpEndpoint>(uint16_t(sim::kFirstSerialTcpPort + n));
        if (!tcp->listening()) {
            fprintf(stderr, "raviri-sim: serial %u: %s\n", unsigned(n), tcp->error().c_str());
            return false;
        }
        if (n == 0) {
            mcu::host::usb_attach(tcp.get());
        } else {
            mcu::host::uart_attach(kSerialUsarts[n - 1], tcp.get());
        }
        endpoints->push_back(std::move(tcp));
    }
    fprintf(stderr, "raviri-sim: console (serial 0) on 127.0.0.1:%u, serial 1-3 on the next ports\n",
            unsigned(sim::kFirstSerialTcpPort));
    return true;
}

// The world as the last board reset left it; a clean start drops it.
bool carry_world_over(const sim::board::WorldStateFile &file, bool wipe, sim::world::World *world)
{
    std::string error;
    if (wipe ? !file.remove(&error) : file.restore(*world, &error) == sim::board::WorldStateFile::Restored::refused) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The next boot runs on the state this one left: the same arguments without --wipe.
[[noreturn]] void reexecute(int argc, char **argv)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--wipe") != 0) {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", args.data());
    fprintf(stderr, "raviri-sim: cannot restart after the board reset: %s\n", strerror(errno));
    exit(1);
}

}  // namespace

// The SD card's image in the data folder: 1 GiB, sparse; a new one is formatted with the
// host's mkfs.fat when it is installed, as a card bought in a shop comes formatted.
constexpr uint32_t kSdCardBlocks = 2097152;

bool open_sdcard(const std::string &data, sim::sdcard::SdCard *card, std::string *error)
{
    const std::string image = data + "/sdcard.img";
    if (access(image.c_str(), F_OK) != 0) {
        const std::string mkfs = "mkfs.fat -F 32 -C '" + image + "' " + std::to_string(kSdCardBlocks / 2) +
                                 " >/dev/null 2>&1";
        if (system(mkfs.c_str()) != 0) {
            fprintf(stderr, "raviri-sim: mkfs.fat not available, the SD card starts unformatted\n");
        }
    }
    return card->open(error);
}

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    Options options;
    if (!parse(argc, argv, &options)) {
        return 2;
    }
    std::string error;
    std::unique_ptr<sim::world::World> world = sim::world::World::create(options.world, &error);
    if (!world) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 2;
    }
    sim::board::BoardStateFile state;
    if (!state.open(options.data, options.wipe, &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    const sim::board::WorldStateFile world_state(options.data);
    if (!carry_world_over(world_state, options.wipe, world.get())) {
        return 1;
    }
    std::vector<std::unique_ptr<sim::TcpEndpoint>> serial_endpoints;
    if (!open_serial_endpoints(&serial_endpoints)) {
        return 1;
    }
    sim::board::BootConfig config;
    config.kernel.speed = options.speed;
    sim::board::Boot boot(state, standin::firmware_main, config);
    sim::sdcard::SdCard sdcard(options.data + "/sdcard.img", kSdCardBlocks);
    if (!open_sdcard(options.data, &sdcard, &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    sdcard.attach(3, mcu::line(mcu::PORT_C, 13));
    sim::board::WorldBoard attached(*world, boot.simulation());
    while (boot.run_for(3600ull * 1000000)) {
    }
    const bool watchdog = boot.reset() == mcu::host::ResetCause::watchdog;
    fprintf(stderr, "raviri-sim: board reset (%s), restarting\n", watchdog ? "watchdog" : "reset request");
    if (!world_state.save(attached.world_now(), &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    reexecute(argc, argv);
}
