// The inertial front end's work for one 400 Hz main-loop pass on the host: the BMI270's
// four FIFO frames and the ICM-42688's ten packets at 4 kHz, parsed from prepared
// buffers by the drivers and taken through the backend (rotation, correction, rate
// estimate, coning-corrected integration, the harmonic notches at their limit of 24
// filters, the low-pass filters), then the front end's update that publishes them. The
// firmware runs on the host board with the board's chips, which stop producing once
// the drivers have started, so that only the prepared data flows. Allocations are
// counted through the C library's allocator and the kernel's main heap while the front
// end works (not while it waits for the next period on the host kernel's clock).
//
// Targets: at most 10 µs per pass and 0.5 µs per gyro sample, no allocation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "bench/support/board_bench.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/spi_device.h"
#include "core/param/param.h"
#include "platform/kernel/memory.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/inertial_sensor/inertial_sensor_bmi270.h"
#include "sensors/inertial_sensor/inertial_sensor_invensensev3.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/world/world.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {

// Allocations through the C library while `counting` is set.
volatile bool counting = false;
size_t allocations = 0;

}  // namespace

extern "C" void *malloc(size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_realloc(block, size);
}

namespace {

constexpr uint32_t PASSES = 20000;
constexpr uint8_t BMI270_FRAMES = 4;
constexpr uint8_t ICM_PACKETS = 10;

NV_InertialSensor ins;
NV_Int16 format_version;
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"INS", &ins, NV_Param::group(NV_InertialSensor::var_info), 0, 3, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

void set_param(const char *name, float value)
{
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    if (param == nullptr) {
        fprintf(stderr, "imu_frontend_bench: no parameter %s\n", name);
        exit(1);
    }
    param->set_float(value, type);
}

void put_int16(uint8_t *p, int16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(uint16_t(v) >> 8);
}

// Frames of gyro then accel, as the BMI270 queues them, of a vehicle at rest.
std::vector<uint8_t> bmi270_frames()
{
    std::vector<uint8_t> data(BMI270_FRAMES * 13u);
    for (uint8_t f = 0; f < BMI270_FRAMES; f++) {
        uint8_t *p = &data[f * 13u];
        p[0] = 0x8C;
        const int16_t axes[6] = {int16_t(3 + f), -2, 5, 12, -20, 2048};
        for (int a = 0; a < 6; a++) {
            put_int16(p + 1 + 2 * a, axes[a]);
        }
    }
    return data;
}

std::vector<uint8_t> icm_packets()
{
    std::vector<uint8_t> data(ICM_PACKETS * 16u);
    for (uint8_t n = 0; n < ICM_PACKETS; n++) {
        uint8_t *p = &data[n * 16u];
        p[0] = 0x68;
        const int16_t axes[6] = {15, -8, -2048, int16_t(4 - n), 6, -3};
        for (int a = 0; a < 6; a++) {
            put_int16(p + 1 + 2 * a, axes[a]);
        }
        p[13] = 20;
    }
    return data;
}

struct Timing {
    std::vector<double> pass_us;
    double drivers_us = 0.0;
    double update_us = 0.0;
    size_t allocations = 0;
    size_t heap_free_change = 0;
};

// The firmware: the front end with both drivers added by hand (so the benchmark holds
// them), fast sampling of the ICM at 4 kHz and 24 notch filters.
class BenchVehicle : public NV_HAL::HAL::Callbacks {
public:
    void setup() override
    {
        NV_Param::setup();
        NV_Param::load_all();
        set_param("INS_GYR_CAL", 0);
        set_param("INS_ENABLE_MASK", 0);
        set_param("INS_GYRO_RATE", 2);
        set_param("INS_HNTCH_ENABLE", 1);
        set_param("INS_HNTCH_OPTS", 16 | 8);  // triple notches on every IMU
        set_param("INS_HNTCH_HMNCS", 15);     // four harmonics: 3 x 4 x 2 = 24 filters
        bmi270 = static_cast<NV_InertialSensor_BMI270 *>(
            NV_InertialSensor_BMI270::probe(ins, hal.spi->get_device("bmi270"), ROTATION_ROLL_180_YAW_270));
        icm = static_cast<NV_InertialSensor_Invensensev3 *>(
            NV_InertialSensor_Invensensev3::probe(ins, hal.spi->get_device("icm42688"), ROTATION_NONE));
        if (bmi270 == nullptr || icm == nullptr || !ins._add_backend(bmi270) || !ins._add_backend(icm)) {
            fprintf(stderr, "imu_frontend_bench: the board's IMUs were not found\n");
            exit(1);
        }
        ins.init(400);
        ready = true;
    }

    void loop() override
    {
        if (measure && !done) {
            run_passes();
            done = true;
        }
        ins.update();
        hal.scheduler->boost_end();
    }

    bool ready = false;
    volatile bool measure = false;
    volatile bool done = false;
    Timing timing;

private:
    void run_passes()
    {
        using Clock = std::chrono::steady_clock;
        const std::vector<uint8_t> frames = bmi270_frames();
        const std::vector<uint8_t> packets = icm_packets();
        const size_t heap_free = kernel::main_heap().stats().free_bytes;
        timing.pass_us.reserve(PASSES);
        allocations = 0;
        for (uint32_t pass = 0; pass < PASSES; pass++) {
            counting = true;
            const Clock::time_point start = Clock::now();
            bmi270->parse_fifo(frames.data(), uint16_t(frames.size()));
            icm->accumulate_samples(packets.data(), NV_InertialSensor_Invensensev3::MAX_PACKETS_PER_READ);
            icm->accumulate_samples(packets.data() + 16 * NV_InertialSensor_Invensensev3::MAX_PACKETS_PER_READ,
                                    ICM_PACKETS - NV_InertialSensor_Invensensev3::MAX_PACKETS_PER_READ);
            const Clock::time_point parsed = Clock::now();
            // Sleeps to the next period, which is not the front end's work (the host
            // kernel's simulated clock allocates its events).
            counting = false;
            ins.wait_for_sample();
            counting = true;
            const Clock::time_point update_start = Clock::now();
            ins.update();
            const Clock::time_point updated = Clock::now();
            counting = false;
            hal.scheduler->boost_end();
            const double drivers = std::chrono::duration<double, std::micro>(parsed - start).count();
            const double update = std::chrono::duration<double, std::micro>(updated - update_start).count();
            timing.drivers_us += drivers;
            timing.update_us += update;
            timing.pass_us.push_back(drivers + update);
        }
        timing.allocations = allocations;
        timing.heap_free_change = heap_free - kernel::main_heap().stats().free_bytes;
    }

    NV_InertialSensor_BMI270 *bmi270 = nullptr;
    NV_InertialSensor_Invensensev3 *icm = nullptr;
};

BenchVehicle vehicle;

void firmware_main()
{
    hal.run(0, nullptr, &vehicle);
}

}  // namespace

int main()
{
    bench::BoardBench board("imu_frontend_bench");
    if (!board.open()) {
        return 1;
    }
    sim::board::Boot boot(board.state(), firmware_main, bench::BoardBench::boot_config());
    sim::world::World world;
    sim::board::WorldBoard attached(world, boot.simulation());
    constexpr uint64_t SECOND = 1000000;
    if (!boot.run_until([] { return vehicle.ready; }, 10 * SECOND)) {
        return board.fail("the front end did not start");
    }
    attached.sensors().bmi270->set_stalled(true);
    attached.sensors().icm42688->set_stalled(true);
    boot.run_for(SECOND / 10);  // the drivers empty the FIFOs
    vehicle.measure = true;
    if (!boot.run_until([] { return vehicle.done; }, 3600 * SECOND)) {
        return board.fail("the passes did not finish");
    }
    const Timing &t = vehicle.timing;
    const double gyro_samples = BMI270_FRAMES + ICM_PACKETS;
    const double mean_pass = (t.drivers_us + t.update_us) / PASSES;
    const double per_sample = t.drivers_us / PASSES / gyro_samples;
    printf("imu_frontend_bench: one 400 Hz pass (4 BMI270 frames, 10 ICM-42688 packets at 4 kHz, 24 notches)\n");
    printf("  pass: mean %.2f us, median %.2f us, 99th percentile %.2f us (target <= 10 us)\n", mean_pass,
           bench::percentile(t.pass_us, 0.5), bench::percentile(t.pass_us, 0.99));
    printf("  drivers and backend: %.2f us per pass, %.3f us per gyro sample (target <= 0.5 us)\n",
           t.drivers_us / PASSES, per_sample);
    printf("  update: %.2f us per pass\n", t.update_us / PASSES);
    printf("  allocations during %u passes: %zu from the C library, %zu bytes from the main heap\n",
           unsigned(PASSES), t.allocations, t.heap_free_change);
    const bool met = mean_pass <= 10.0 && per_sample <= 0.5 && t.allocations == 0 && t.heap_free_change == 0;
    printf("  %s\n", met ? "targets met" : "TARGETS MISSED");
    board.finish();
}
