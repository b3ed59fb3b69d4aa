// raviri-sim as a user runs it: processes of the program on this machine, each on the
// TCP ports of its instance, with a ground station on their consoles. The waits for the
// processes and sockets are bounded in wall time; nothing is timed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/raviri_sim/sim_options.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/sim/raviri_sim/tcp_peer.h"
#include "tests/vehicle/status_texts.h"

namespace {

using raviri_sim::serial_tcp_port;
using raviri_sim_test::TcpPeer;
using sim::board::testing::TempDir;

// How long a wait for a process may take before it fails: long enough for a sanitizer
// build on a machine loaded with other test runs. A wait ends as soon as what it waits
// for has come.
constexpr int kWallWaitMs = 60000;
// Simulated seconds of logging before a stop.
constexpr size_t kLoggedSeconds = 10;

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The program's standard error after its first line (the ports it listens on) is the
// one line of a clean stop by `signal`.
void expect_one_stop_line(const std::string &err, const char *signal)
{
    const std::vector<std::string> lines = lines_of(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[1].rfind(std::string("raviri-sim: ") + signal + ": stopped: logging ended", 0), 0u) << err;
}

bool have_card_tools()
{
    return system("{ command -v mkfs.fat && command -v fsck.fat && command -v mcopy; } >/dev/null 2>&1") == 0;
}

// Whether all four serial ports of `instance` can be had now.
bool ports_free(uint16_t instance)
{
    for (uint8_t n = 0; n < raviri_sim::kSerialPorts; n++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serial_tcp_port(instance, n));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        close(fd);
        if (!bound) {
            return false;
        }
    }
    return true;
}

// An instance away from the ones users run (0 and the first few), with its ports below
// the system's ephemeral ones, at random but spread by process from the first pick, so
// that test runs beside each other pick different ones.
uint16_t spread_instance()
{
    static std::minstd_rand pick{unsigned(getpid())};
    return uint16_t(100 + pick() % 2600);
}

// `from` when its ports are free, otherwise (or without `from`) a spread instance with
// free ports.
uint16_t free_instance(uint16_t from = 0)
{
    uint16_t instance = from != 0 ? from : spread_instance();
    while (!ports_free(instance)) {
        instance = spread_instance();
    }
    return instance;
}

// One raviri-sim process, started in `folder` with `args`; its standard error goes to a
// file there. Killed at the end of the test if still running.
class SimProcess {
public:
    SimProcess(const std::string &folder, const std::vector<std::string> &args, const std::string &name) :
        err_path(folder + "/" + name + ".err")
    {
        pid = fork();
        if (pid == 0) {
            if (chdir(folder.c_str()) != 0) {
                _exit(126);
            }
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int out = open("/dev/null", O_WRONLY);
            dup2(err, STDERR_FILENO);
            dup2(out, STDOUT_FILENO);
            std::vector<char *> argv{const_cast<char *>(RAVIRI_SIM_PATH)};
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(RAVIRI_SIM_PATH, argv.data());
            _exit(127);
        }
    }
    ~SimProcess()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool running()
    {
        if (exited) {
            return false;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !exited;
    }
    // The exit status once the process has ended within `max_ms`, -1 when it has not.
    int wait_exit(int max_ms = kWallWaitMs)
    {
        for (int waited = 0; running() && waited < max_ms; waited += 10) {
            poll(nullptr, 0, 10);
        }
        return running() ? -1 : exit_status;
    }
    int stop(int signal)
    {
        kill(pid, signal);
        return wait_exit();
    }
    std::string err() const { return read_text(err_path); }

    pid_t pid = -1;

private:
    std::string err_path;
    bool exited = false;
    int exit_status = -1;
};

// Wall time left before a bounded wait gives up.
class Deadline {
public:
    explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool passed() const { return std::chrono::steady_clock::now() >= end; }

private:
    std::chrono::steady_clock::time_point end;
};

// Reads the console until `count` heartbeats from `sysid` have come since the peer was
// last cleared: the board has run that many simulated seconds.
bool hear_heartbeats(SimProcess &sim, TcpPeer &gcs, uint8_t sysid, size_t count)
{
    for (const Deadline deadline(kWallWaitMs); !deadline.passed() && sim.running();) {
        gcs.read_until_quiet(50, 0, 200);
        if (gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, sysid).size() >= count) {
            return true;
        }
    }
    return false;
}

// Waits until the process says it listens on its serial ports (another program may
// hold them until then) or ends; true in the first case.
bool listening(SimProcess &sim)
{
    for (const Deadline deadline(kWallWaitMs); !deadline.passed() && sim.running(); poll(nullptr, 0, 20)) {
        if (sim.err().find("raviri-sim: console (serial 0) on ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Connects to the console of `instance` once the process listens, and waits for a
// heartbeat from `sysid`.
bool hear_heartbeat(SimProcess &sim, uint16_t instance, TcpPeer &gcs, uint8_t sysid)
{
    return listening(sim) && gcs.connect_to(serial_tcp_port(instance, 0)) && hear_heartbeats(sim, gcs, sysid, 1);
}

void set_param(TcpPeer &gcs, uint8_t sysid, const char *name, float value)
{
    mavlink_param_set_t set{};
    set.target_system = sysid;
    set.target_component = 1;
    memcpy(set.param_id, name, strnlen(name, sizeof(set.param_id)));
    set.param_value = value;
    gcs.send(MAVLINK_MSG_ID_PARAM_SET, &set);
}

// Waits until the board has answered a set of `name` (with `value`, when given).
bool param_answered(TcpPeer &gcs, const char *name, const float *value = nullptr)
{
    for (const Deadline deadline(kWallWaitMs); !deadline.passed();) {
        gcs.read_until_quiet(50, 0, 200);
        for (const mavlink_param_value_t &v : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
            if (strncmp(v.param_id, name, sizeof(v.param_id)) == 0 && (value == nullptr || v.param_value == *value)) {
                return true;
            }
        }
    }
    return false;
}

// Sets `name` and waits until the board answers with `value`.
bool set_param_to(TcpPeer &gcs, const char *name, float value)
{
    gcs.clear();
    set_param(gcs, 1, name, value);
    return param_answered(gcs, name, &value);
}

// Asks for the board's log list until it lists log 1 with data in it: the log file is
// open and its first records, with its directory entry, are on the card.
bool first_log_on_card(SimProcess &sim, TcpPeer &gcs, uint8_t sysid)
{
    mavlink_log_request_list_t request{};
    request.target_system = sysid;
    request.target_component = 1;
    request.end = 0xFFFF;
    for (const Deadline deadline(kWallWaitMs); !deadline.passed() && sim.running();) {
        gcs.clear();
        gcs.send(MAVLINK_MSG_ID_LOG_REQUEST_LIST, &request);
        gcs.read_until_quiet(50, 0, 200);
        for (const mavlink_log_entry_t &entry : gcs.all<mavlink_log_entry_t>(MAVLINK_MSG_ID_LOG_ENTRY, sysid)) {
            if (entry.id == 1 && entry.size > 0) {
                return true;
            }
        }
    }
    return false;
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// raviri-sim as instance `instance` at full speed, with `args` after.
std::unique_ptr<SimProcess> start_sim(const std::string &folder, uint16_t instance,
                                      const std::vector<std::string> &args, const std::string &name)
{
    std::vector<std::string> all{"--instance", std::to_string(instance), "--speed", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<SimProcess>(folder, all, name);
}

// A raviri-sim on an instance of its own, with a ground station on its console.
struct Board {
    uint16_t instance = 0;
    std::unique_ptr<SimProcess> sim;
    TcpPeer gcs;
};

// Starts raviri-sim with `args` on `from` or another free instance (see free_instance),
// moving on when another program takes one of its ports first, and waits for a
// heartbeat from `sysid`.
bool start_board(Board &board, const std::string &folder, const std::vector<std::string> &args,
                 const std::string &name, uint16_t from = 0, uint8_t sysid = 1)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        board.instance = free_instance(attempt == 0 ? from : 0);
        board.sim = start_sim(folder, board.instance, args, name);
        if (hear_heartbeat(*board.sim, board.instance, board.gcs, sysid)) {
            return true;
        }
        if (board.sim->running() || board.sim->err().find(": serial ") == std::string::npos) {
            return false;
        }
    }
    return false;
}

// A ground station flying a board: what it has heard since it started watching, the
// board's heartbeats (one a simulated second) as its clock, whatever the pace the board
// runs at.
struct Pilot {
    SimProcess &sim;
    TcpPeer &gcs;
    std::string heard;
    mavlink_heartbeat_t heartbeat{};
    mavlink_gps_raw_int_t fix{};

    // Reads for one short wall-clock window, keeping the last heartbeat and fix and the
    // texts; the number of heartbeats read.
    size_t listen()
    {
        gcs.clear();
        gcs.read_until_quiet(20, 0, 100);
        for (const std::string &text : vehicle_test::status_texts(gcs)) {
            heard += "\n  " + text;
        }
        const auto beats = gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, 1);
        const auto fixes = gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT);
        heartbeat = beats.empty() ? heartbeat : beats.back();
        fix = fixes.empty() ? fix : fixes.back();
        return beats.size();
    }
    // Listens until `done` or `seconds` heartbeats (or the wall-clock limit) have passed.
    bool until(const std::function<bool()> &done, size_t seconds)
    {
        size_t beats = 0;
        for (const Deadline deadline(kWallWaitMs); !done() && beats < seconds && !deadline.passed() && sim.running();) {
            beats += listen();
        }
        return done();
    }
    bool armed() const { return (heartbeat.base_mode & 128) != 0; }
    void command(uint16_t id, float p1, float p2 = 0)
    {
        mavlink_command_long_t c{};
        c.target_system = 1;
        c.target_component = 1;
        c.command = id;
        c.param1 = p1;
        c.param2 = p2;
        gcs.send(MAVLINK_MSG_ID_COMMAND_LONG, &c);
    }
    // The pilot's sticks (channels 1 to 4, us), held until the next (RC_OVERRIDE_TIME -1).
    void sticks(uint16_t throttle)
    {
        mavlink_rc_channels_override_t o{};
        o.target_system = 1;
        o.target_component = 1;
        o.chan1_raw = 1500;
        o.chan2_raw = 1500;
        o.chan3_raw = throttle;
        o.chan4_raw = 1500;
        gcs.send(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE, &o);
    }
};

// Two instances side by side, each with its ports and data folder: what is set on one
// stays there, each stops cleanly on a signal, and the state a clean stop leaves is the
// next start's.
TEST(RaviriSim, TwoInstancesRunSideBySide)
{
    TempDir dir;
    Board a, b;
    ASSERT_TRUE(start_board(a, dir.path(), {}, "a")) << a.sim->err();
    ASSERT_TRUE(start_board(b, dir.path(), {}, "b", uint16_t(a.instance + 1))) << b.sim->err();
    TcpPeer serial1_b;
    ASSERT_TRUE(serial1_b.connect_to(serial_tcp_port(b.instance, 1))) << "serial 1 on the instance's next port";

    set_param(a.gcs, 1, "SYSID_THISMAV", 7);
    ASSERT_TRUE(param_answered(a.gcs, "SYSID_THISMAV"));
    EXPECT_EQ(a.sim->stop(SIGTERM), 0);
    expect_one_stop_line(a.sim->err(), "SIGTERM");
    b.gcs.clear();
    EXPECT_TRUE(hear_heartbeats(*b.sim, b.gcs, 1, 1)) << "the other goes on";

    // Its folder named, should another program have taken the instance's ports meanwhile.
    const std::string a_data = "sim-data-" + std::to_string(a.instance);
    Board again;
    EXPECT_TRUE(start_board(again, dir.path(), {"--data", a_data}, "a2", a.instance, 7))
        << "the stopped board kept its parameter\n"
        << again.sim->err();
    EXPECT_EQ(again.sim->stop(SIGINT), 0);
    expect_one_stop_line(again.sim->err(), "SIGINT");
    EXPECT_EQ(b.sim->stop(SIGHUP), 0);
    expect_one_stop_line(b.sim->err(), "SIGHUP");
    for (const std::string &data : {a_data, "sim-data-" + std::to_string(b.instance)}) {
        EXPECT_NE(inode_of(dir.path() + "/" + data + "/board-state.bin"), 0u) << data;
    }
}

// A second program on the folder of a running one, even with --wipe, changes nothing
// there and says who holds it.
TEST(RaviriSim, ASecondProgramOnARunningBoardsFolderChangesNothing)
{
    TempDir dir;
    Board first;
    ASSERT_TRUE(start_board(first, dir.path(), {"--data", "board"}, "first")) << first.sim->err();
    const std::string folder = dir.path() + "/board";
    const ino_t state = inode_of(folder + "/board-state.bin");
    const ino_t card = inode_of(folder + "/sdcard.img");

    const std::unique_ptr<SimProcess> second = start_sim(dir.path(), first.instance, {"--data", "board", "--wipe"},
                                                         "second");
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find("the data folder board is in use by another raviri-sim (process " +
                                 std::to_string(first.sim->pid) + ")"),
              std::string::npos)
        << second->err();
    EXPECT_EQ(inode_of(folder + "/board-state.bin"), state);
    EXPECT_EQ(inode_of(folder + "/sdcard.img"), card);
    EXPECT_EQ(inode_of(folder + "/world-state.bin"), 0u);
    EXPECT_TRUE(first.sim->running());
    EXPECT_EQ(first.sim->stop(SIGTERM), 0) << first.sim->err();
}

// A clean stop ends the log with whole records and leaves a card that checks clean.
TEST(RaviriSim, AStoppedBoardLeavesAWholeLogOnACleanCard)
{
    if (!have_card_tools()) {
        GTEST_SKIP() << "mkfs.fat, fsck.fat and mtools are needed";
    }
    TempDir dir;
    Board board;
    ASSERT_TRUE(start_board(board, dir.path(), {"--data", "board"}, "sim")) << board.sim->err();
    set_param(board.gcs, 1, "LOG_DISARMED", 1);
    ASSERT_TRUE(param_answered(board.gcs, "LOG_DISARMED"));
    ASSERT_TRUE(first_log_on_card(*board.sim, board.gcs, 1)) << board.sim->err();
    board.gcs.clear();
    ASSERT_TRUE(hear_heartbeats(*board.sim, board.gcs, 1, kLoggedSeconds)) << board.sim->err();
    // The card image is read only once the process has ended.
    ASSERT_EQ(board.sim->stop(SIGTERM), 0) << board.sim->err();

    const std::string image = dir.path() + "/board/sdcard.img";
    EXPECT_EQ(system(("fsck.fat -n " + image + " >/dev/null 2>&1").c_str()), 0);
    const std::string copy = dir.path() + "/log.bin";
    ASSERT_EQ(system(("mcopy -n -i " + image + " ::/NVX/LOGS/00000001.BIN " + copy).c_str()), 0);
    const logreader::Log log = logreader::parse(read_text(copy));
    EXPECT_EQ(log.error, "");
    EXPECT_FALSE(log.cut);
    EXPECT_GT(log.records.size(), 100u);
}

// The DroneCAN nodes as a user sets them up: the CAN port's DroneCAN node and the GNSS
// node as the only GPS from the ground station, and after a restart the quad armed and
// flown on the ground station's sticks, climbing and holding its height in AltHold,
// GPS_RAW_INT over home and the estimator's home where the world put the quad.
TEST(RaviriSim, TheQuadFliesOnTheDroneCanGps)
{
    TempDir dir;
    const std::vector<std::string> args = {"--data", "board", "--dronecan-nodes", "--home", "51.2,10.4,300,0"};
    Board setup;
    ASSERT_TRUE(start_board(setup, dir.path(), args, "setup")) << setup.sim->err();
    // The calibrated sensors' ids stored (each changed and set back), as a calibration
    // leaves them; the sensor node's compass, not calibrated, is not used.
    const std::vector<std::pair<const char *, float>> calibrated = {{"INS_ACC_ID", 3670282},
                                                                    {"INS_GYR_ID", 3670282},
                                                                    {"INS_ACC2_ID", 3408146},
                                                                    {"INS_GYR2_ID", 3408146},
                                                                    {"COMPASS_DEV_ID", 531457}};
    for (const auto &p : calibrated) {
        ASSERT_TRUE(set_param_to(setup.gcs, p.first, 1));
        ASSERT_TRUE(set_param_to(setup.gcs, p.first, p.second));
    }
    for (const auto &p : std::vector<std::pair<const char *, float>>{{"CAN_P1_DRIVER", 1},
                                                                     {"CAN_D1_PROTOCOL", 1},
                                                                     {"GPS_TYPE", 9},
                                                                     {"COMPASS_DISBLMSK", 2048},
                                                                     {"RC_OVERRIDE_TIME", -1},
                                                                     {"SR0_EXT_STAT", 5}}) {
        ASSERT_TRUE(set_param_to(setup.gcs, p.first, p.second)) << p.first;
    }
    ASSERT_EQ(setup.sim->stop(SIGTERM), 0) << setup.sim->err();

    Board board;
    ASSERT_TRUE(start_board(board, dir.path(), args, "flight")) << board.sim->err();
    Pilot pilot{*board.sim, board.gcs, "", {}, {}};
    ASSERT_TRUE(pilot.until([&] { return pilot.fix.fix_type >= 3; }, 60)) << board.sim->err();
    const int32_t ground_alt_mm = pilot.fix.alt;
    EXPECT_NEAR(ground_alt_mm * 1e-3, 300.0, 5.0);
    // The height the receiver measures.
    auto height_m = [&] { return (pilot.fix.alt - ground_alt_mm) * 1e-3; };

    // Armed in Stabilize at low throttle once the checks pass (the estimator has settled on
    // the fixes); a climb, then AltHold at mid-stick.
    pilot.sticks(1000);
    const bool armed = pilot.until(
        [&] {
            pilot.command(400, 1);
            return pilot.armed();
        },
        90);
    ASSERT_TRUE(armed) << pilot.heard;
    EXPECT_EQ(pilot.heartbeat.custom_mode, 0u);
    pilot.sticks(1700);
    ASSERT_TRUE(pilot.until([&] { return height_m() > 10; }, 30)) << height_m() << " m" << pilot.heard;
    pilot.sticks(1500);
    pilot.command(176, 1, 2);
    ASSERT_TRUE(pilot.until([&] { return pilot.heartbeat.custom_mode == 2; }, 5)) << pilot.heard;
    pilot.until([] { return false; }, 5);
    const double held = height_m();
    pilot.until([] { return false; }, 10);
    EXPECT_NEAR(height_m(), held, 2.0);
    EXPECT_TRUE(pilot.armed());
    EXPECT_EQ(pilot.heartbeat.custom_mode, 2u);
    EXPECT_EQ(pilot.fix.fix_type, 3);
    constexpr double M_PER_DEG = 111319.5;
    const double m_per_deg_lon = M_PER_DEG * cos(51.2 * M_PI / 180);
    EXPECT_NEAR(pilot.fix.lat * 1e-7, 51.2, 10.0 / M_PER_DEG);
    EXPECT_NEAR(pilot.fix.lon * 1e-7, 10.4, 10.0 / m_per_deg_lon);
    // The estimator's home, set at arming, is where the world put the quad.
    board.gcs.clear();
    pilot.command(410, 0);
    auto homes = [&] { return board.gcs.all<mavlink_home_position_t>(MAVLINK_MSG_ID_HOME_POSITION); };
    ASSERT_TRUE(pilot.until([&] { return !homes().empty(); }, 5));
    const mavlink_home_position_t home = homes().back();
    EXPECT_NEAR(home.latitude * 1e-7, 51.2, 5.0 / M_PER_DEG);
    EXPECT_NEAR(home.longitude * 1e-7, 10.4, 5.0 / m_per_deg_lon);
    EXPECT_NEAR(home.altitude * 1e-3, 300.0, 3.0);
    EXPECT_EQ(board.sim->stop(SIGTERM), 0) << board.sim->err();
}

}  // namespace
