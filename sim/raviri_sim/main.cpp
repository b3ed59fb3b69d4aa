// raviri-sim: the firmware on the host board, in real time by default, with its state
// (flash, backup registers, reset cause) in a data folder. A reset of the board
// re-executes this program, so the firmware starts as after a real reset while the
// state file and the data folder's lock carry over, and the vehicle goes on from where
// the reset found it. SIGINT, SIGTERM and SIGHUP stop the board cleanly; SIGKILL is a
// power cut.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "board/chibios/scheduler.h"
#include "board/hal/hal.h"
#include "board/hal/storage.h"
#include "core/param/param.h"
#include "core/param/stored_count.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/bxcan_model.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/board/board_state_file.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/board/world_gnss.h"
#include "sim/board/world_dronecan_escs.h"
#include "sim/board/world_dronecan_nodes.h"
#include "sim/board/world_piccolo_escs.h"
#include "sim/board/world_state_file.h"
#include "sim/can/bus.h"
#include "sim/devices/ublox_receiver.h"
#include "sim/endpoints/tcp_endpoint.h"
#include "sim/raviri_sim/data_folder_lock.h"
#include "sim/raviri_sim/sim_options.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "vehicle/raviri.h"

namespace {

using raviri_sim::Options;

constexpr uint64_t kSecondUs = 1000000;
// Long enough for the parameters and the storage image to reach flash (about 2 s for
// the whole image) and for the log to be closed.
constexpr uint64_t kShutdownLimitUs = 15 * kSecondUs;

// The signal that asked the program to stop, 0 while none has.
volatile sig_atomic_t stop_signal = 0;

void note_stop_signal(int signal)
{
    if (stop_signal == 0) {
        stop_signal = signal;
    }
}

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

// Serial n on its TCP port: the USB port (console) and USART6, USART3. Serial 3 (USART1)
// carries the GPS receiver.
constexpr uint8_t kSerialUsarts[] = {6, 3};
constexpr uint8_t kGpsUsart = 1;

bool open_serial_endpoints(uint16_t instance, std::vector<std::unique_ptr<sim::TcpEndpoint>> *endpoints)
{
    for (uint8_t n = 0; n <= sizeof(kSerialUsarts); n++) {
        auto tcp = std::make_unique<sim::TcpEndpoint>(raviri_sim::serial_tcp_port(instance, n));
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
    fprintf(stderr,
            "raviri-sim: console (serial 0) on 127.0.0.1:%u, serial 1-2 on the next ports, a GPS receiver on serial 3\n",
            unsigned(raviri_sim::serial_tcp_port(instance, 0)));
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

// The board's own shutdown, on a firmware thread: queued parameters and the stored
// counts saved, the storage image written to flash, then what a reboot does (logging stopped with whole records,
// the card unmounted).
volatile bool shutdown_done = false;

void shutdown_thread(void *)
{
    NV_Param::flush();
    while (hal.storage->has_pending_writes() || !NV_StoredCount::all_on_flash()) {
        hal.scheduler->delay(1);
    }
    ChibiOS::prepare_for_reset();
    shutdown_done = true;
}

bool shut_down(sim::board::Boot &boot)
{
    constexpr size_t kStack = 16384;
    const kernel::Priority priority =
        ChibiOS::Scheduler::calculate_thread_priority(NV_HAL::Scheduler::PRIORITY_MAIN, 0);
    if (kernel::create_thread_from_heap(nullptr, kStack, "shutdown", priority, shutdown_thread, nullptr) == nullptr) {
        return false;
    }
    return boot.run_until([] { return shutdown_done; }, kShutdownLimitUs);
}

// The next boot runs on the state this one left: the same arguments without --wipe.
[[noreturn]] void reexecute(int argc, char **argv, raviri_sim::DataFolderLock *lock)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--wipe") != 0) {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    lock->hand_over();
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", args.data());
    fprintf(stderr, "raviri-sim: cannot restart after the board reset: %s\n", strerror(errno));
    exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    switch (raviri_sim::parse_options(argc, argv, &options, stderr)) {
    case raviri_sim::Parsed::help:
        raviri_sim::print_usage(stdout);
        return 0;
    case raviri_sim::Parsed::refused:
        return 2;
    case raviri_sim::Parsed::run:
        break;
    }
    std::string error;
    std::unique_ptr<sim::world::World> world = sim::world::World::create(options.world, &error);
    if (!world) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 2;
    }
    // Nothing in the data folder is touched before its lock is held, nor before the
    // serial ports are had.
    raviri_sim::DataFolderLock lock;
    if (!lock.acquire(options.data, &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    catch_stop_signals();
    std::vector<std::unique_ptr<sim::TcpEndpoint>> serial_endpoints;
    if (!open_serial_endpoints(options.instance, &serial_endpoints)) {
        return 1;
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
    // A u-blox receiver as it comes from the factory, measuring the world.
    sim::board::WorldGnssTruth gps_truth;
    sim::devices::UbloxReceiver gps_receiver(gps_truth, sim::devices::UbloxReceiver::Options{});
    mcu::host::uart_attach(kGpsUsart, &gps_receiver);
    sim::board::BootConfig config;
    config.kernel.speed = options.speed;
    sim::board::Boot boot(state, raviri_main, config);
    sim::sdcard::SdCard sdcard(options.data + "/sdcard.img", kSdCardBlocks);
    if (!open_sdcard(options.data, &sdcard, &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    sdcard.attach(3, mcu::line(mcu::PORT_C, 13));
    sim::board::WorldBoard attached(*world, boot.simulation());
    // The board's CAN port on a 1 Mbit/s virtual bus, with CAN ESCs and DroneCAN nodes when
    // asked.
    sim::can::Bus can_bus(boot.simulation().clock(), 1000000);
    mcu::host::bxcan_attach(&can_bus);
    std::unique_ptr<sim::board::WorldPiccoloEscs> piccolo_escs;
    if (options.piccolo_escs) {
        piccolo_escs = std::make_unique<sim::board::WorldPiccoloEscs>(attached, can_bus);
    }
    std::unique_ptr<sim::board::WorldDroneCanEscs> dronecan_escs;
    if (options.dronecan_escs) {
        dronecan_escs = std::make_unique<sim::board::WorldDroneCanEscs>(attached, can_bus);
    }
    std::unique_ptr<sim::board::WorldDroneCanGnss> dronecan_gnss;
    std::unique_ptr<sim::board::WorldDroneCanBattery> dronecan_battery;
    std::unique_ptr<sim::board::WorldDroneCanRc> dronecan_rc;
    std::unique_ptr<sim::board::WorldDroneCanSensors> dronecan_sensors;
    if (options.dronecan_nodes) {
        dronecan_gnss = std::make_unique<sim::board::WorldDroneCanGnss>(can_bus);
        dronecan_battery = std::make_unique<sim::board::WorldDroneCanBattery>(attached, can_bus);
        dronecan_rc = std::make_unique<sim::board::WorldDroneCanRc>(attached, can_bus);
        dronecan_sensors = std::make_unique<sim::board::WorldDroneCanSensors>(attached, can_bus);
    }
    gps_receiver.start();
    while (stop_signal == 0 && boot.reset() == mcu::host::ResetCause::none) {
        boot.run_until([] { return stop_signal != 0; }, 3600 * kSecondUs);
    }
    if (stop_signal != 0) {
        // A board that was asked to reset meanwhile has already stopped logging and
        // unmounted the card; one the watchdog reset has not.
        const mcu::host::ResetCause reset = boot.reset();
        const bool clean = reset == mcu::host::ResetCause::none ? shut_down(boot)
                                                                : reset == mcu::host::ResetCause::software;
        fprintf(stderr, "raviri-sim: %s: %s\n", signal_name(stop_signal),
                clean ? "stopped: logging ended, the card unmounted, the board state saved"
                      : "stopped before the board had shut down");
        // Everything the board keeps is in its files already; the firmware's objects and
        // its RAM end with the process, as they do at a power-off, with no destructor run.
        fflush(stdout);
        fflush(stderr);
        _exit(clean ? 0 : 1);
    }
    const bool watchdog = boot.reset() == mcu::host::ResetCause::watchdog;
    fprintf(stderr, "raviri-sim: board reset (%s), restarting\n", watchdog ? "watchdog" : "reset request");
    if (!world_state.save(attached.world_now(), &error)) {
        fprintf(stderr, "raviri-sim: %s\n", error.c_str());
        return 1;
    }
    reexecute(argc, argv, &lock);
}
