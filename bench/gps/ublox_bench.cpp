// Throughput of the u-blox driver's read path: bytes from the port through the RTCM3 and
// UBX framers into the message handlers and the fix record, for a receiver sending its
// 5 Hz navigation mix and for a moving-baseline base that interleaves RTCM3 with it. The
// target is 20 MB/s, 400 times what a 460800-baud line carries.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "board/hal/uart_driver.h"
#include "core/crc/crc.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_ublox.h"
#include "tests/core/support/test_board.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A port that hands out a prepared stream and swallows what the driver sends.
class StreamPort : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 4096; }
    void uart_info(ExpandingString &) override {}
    uint64_t receive_time_constraint_us(uint16_t) override { return 1000000; }

    const Bytes *stream = nullptr;
    size_t at = 0;

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t length) override { return length; }
    int32_t _read(uint8_t *buffer, uint16_t count) override
    {
        const size_t n = std::min<size_t>(count, stream->size() - at);
        memcpy(buffer, stream->data() + at, n);
        at += n;
        return int32_t(n);
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(stream->size() - at); }
    bool _discard_input() override { return true; }
};

void put(Bytes &p, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; i++) {
        p[at + i] = uint8_t(v >> (8 * i));
    }
}

void append_ubx(Bytes &out, uint8_t cls, uint8_t id, const Bytes &payload)
{
    const Bytes header = {0xB5, 0x62, cls, id, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    uint8_t a = 0;
    uint8_t b = 0;
    crc_fletcher8(header.data() + 2, 4, a, b);
    crc_fletcher8(payload.data(), payload.size(), a, b);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(a);
    out.push_back(b);
}

void append_rtcm(Bytes &out, uint16_t length)
{
    Bytes frame(length + 6, 0x5A);
    frame[0] = 0xD3;
    frame[1] = uint8_t(length >> 8);
    frame[2] = uint8_t(length);
    const uint32_t crc = crc_crc24(frame.data(), length + 3);
    frame[length + 3] = uint8_t(crc >> 16);
    frame[length + 4] = uint8_t(crc >> 8);
    frame[length + 5] = uint8_t(crc);
    out.insert(out.end(), frame.begin(), frame.end());
}

// `seconds` of 5 Hz epochs: NAV-PVT and NAV-DOP each, NAV-TIMEGPS, MON-HW and MON-HW2
// once a second; with `rtcm`, the base's corrections of each epoch too.
Bytes stream_of(uint32_t seconds, bool rtcm)
{
    Bytes out;
    for (uint32_t epoch = 0; epoch < seconds * 5; epoch++) {
        const uint32_t itow = 100000 + 200 * epoch;
        Bytes pvt(92, 0);
        put(pvt, 0, 4, itow);
        put(pvt, 20, 1, 3);
        put(pvt, 21, 1, 1);
        put(pvt, 23, 1, 14);
        put(pvt, 24, 4, 85455938);
        put(pvt, 28, 4, 473977419);
        put(pvt, 48, 4, 1200);
        put(pvt, 76, 2, 112);
        append_ubx(out, 0x01, 0x07, pvt);
        Bytes dop(18, 0);
        put(dop, 0, 4, itow);
        append_ubx(out, 0x01, 0x04, dop);
        if (epoch % 5 == 0) {
            Bytes timegps(16, 0);
            put(timegps, 0, 4, itow);
            put(timegps, 8, 2, 2318);
            put(timegps, 11, 1, 7);
            append_ubx(out, 0x01, 0x20, timegps);
            append_ubx(out, 0x0A, 0x09, Bytes(60, 0));
            append_ubx(out, 0x0A, 0x0B, Bytes(28, 0));
        }
        if (rtcm) {
            for (uint16_t length : {40, 24, 180, 140, 140, 140, 8}) {
                append_rtcm(out, length);
            }
        }
    }
    return out;
}

double measure(NV_GPS &gps, bool base, const Bytes &stream)
{
    StreamPort port;
    port.stream = &stream;
    NV_GPS::GPS_State state{};
    const NV_GPS::GPS_Role role = base ? NV_GPS::GPS_ROLE_MB_BASE : NV_GPS::GPS_ROLE_NORMAL;
    NV_GPS_Backend *driver = NV_GPS_UBLOX::recogniser().create(gps, state, &port, role);
    const auto start = Clock::now();
    uint32_t fixes = 0;
    while (port.at < stream.size()) {
        fixes += driver->read() ? 1 : 0;
        driver->clear_RTCMV3();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delete driver;
    if (fixes == 0) {
        printf("ublox_bench: no fix was read\n");
    }
    return double(stream.size()) / seconds / 1e6;
}

}  // namespace

int main()
{
    alignas(NV_GPS) static uint8_t gps_storage[sizeof(NV_GPS)];
    const bool ran = test_board::run([] {
        NV_GPS *gps = new (gps_storage) NV_GPS();
        const Bytes plain = stream_of(3600, false);
        const Bytes with_rtcm = stream_of(1200, true);
        // A line at 460800 baud carries 46,080 bytes a second.
        const double line = 46080 / 1e6;
        const double a = measure(*gps, false, plain);
        const double b = measure(*gps, true, with_rtcm);
        printf("u-blox read path, navigation mix:      %7.1f MB/s (%5.0f x a 460800-baud line)\n", a, a / line);
        printf("u-blox read path, base with RTCM3:     %7.1f MB/s (%5.0f x a 460800-baud line)\n", b, b / line);
        printf("target: 20 MB/s\n");
        gps->~NV_GPS();
    });
    return ran ? 0 : 1;
}
