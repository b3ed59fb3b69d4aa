/*
 * Backs a benchmark run with a throwaway state folder: open() must succeed before the state is
 * used, and finish() deletes the folder and exits with status 0.
 */
#include "bench/support/board_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

bool BoardBench::open()
{
    // mkdtemp overwrites the six X's in place, so the string must be writable.
    std::string pattern = "/tmp/raviri-" + _name + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror((_name + ": mkdtemp").c_str());
        return false;
    }
    _folder = pattern;
    std::string error;
    if (!_state.open(_folder, true, &error)) {
        fprintf(stderr, "%s: %s\n", _name.c_str(), error.c_str());
        return false;
    }
    return true;
}

sim::board::BootConfig BoardBench::boot_config()
{
    sim::board::BootConfig config;
    config.console = nullptr;
    config.kernel.speed = 0.0;
    return config;
}

int BoardBench::fail(const char *what) const
{
    fprintf(stderr, "%s: %s\n", _name.c_str(), what);
    return 1;
}

void BoardBench::finish() const
{
    (void)system((std::string("rm -rf '") + _folder + "'").c_str());
    // _exit skips stdio's flushing, so buffered results would be lost without this.
    fflush(stdout);
    _exit(0);
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // Truncates to a lower rank without interpolating: 0.99 of 20000 values gives index 19799.
    // Needs at least one value.
    return values[size_t(fraction * double(values.size() - 1))];
}

}  // namespace bench
