// What the benchmarks that run the firmware on the host board share: the board's state in
// a fresh temporary folder, the boot with no console at full speed, the percentiles of the
// measured passes and the end of the process.
#pragma once

#include <string>
#include <vector>

#include "sim/board/board_state_file.h"
#include "sim/board/host_board.h"

namespace bench {

class BoardBench {
public:
    // `name` prefixes the folder and every message.
    explicit BoardBench(const char *name) : _name(name) {}
    BoardBench(const BoardBench &) = delete;
    BoardBench &operator=(const BoardBench &) = delete;

    // The board's state in a fresh temporary folder; false (said on stderr) when it
    // cannot be made.
    bool open();
    sim::board::BoardStateFile &state() { return _state; }
    // What the benchmark's boot is given: no console, the kernel at full speed.
    static sim::board::BootConfig boot_config();
    // Says on stderr that `what` did not happen; returns the exit code.
    int fail(const char *what) const;
    // Removes the folder and ends the process: the firmware's objects end with it, as at a
    // power-off, and no destructor runs after the board has gone.
    [[noreturn]] void finish() const;

private:
    std::string _name;
    std::string _folder;
    sim::board::BoardStateFile _state;
};

// The value below which `fraction` of the values lie.
double percentile(std::vector<double> values, double fraction);

}  // namespace bench
