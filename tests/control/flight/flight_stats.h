// What the flight tests measure along a flight: the worst value, root mean squares, and
// a report line for the first stable run that the bounds were fixed against.
#pragma once

#include <math.h>
#include <stdio.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace flight_test {

struct Worst {
    double value = 0.0;
    void add(double v) { value = std::max(value, v); }
};

// The root mean square of the length of the samples (one to three components).
struct Rms {
    double sum = 0.0;
    uint32_t count = 0;
    void add(double x, double y = 0.0, double z = 0.0)
    {
        sum += x * x + y * y + z * z;
        count++;
    }
    double value() const { return count == 0 ? 0.0 : sqrt(sum / count); }
};

// The share of the samples within a bound.
struct Share {
    uint32_t within = 0;
    uint32_t count = 0;
    void add(bool inside)
    {
        within += inside ? 1 : 0;
        count++;
    }
    double value() const { return count == 0 ? 0.0 : double(within) / count; }
};

inline void report(const char *what, double value)
{
    printf("[          ] %-40s %.3f\n", what, value);
}

}  // namespace flight_test
