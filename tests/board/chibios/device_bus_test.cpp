#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board/chibios/i2c_device.h"
#include "board/chibios/spi_device.h"
#include "tests/board/chibios/bus_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A new bus thread runs before the first record is in its list, finds none and sleeps
// its longest sleep: the first calls come at its first wake-up.
constexpr uint64_t FIRST_WAKE = ChibiOS::DeviceBus::MAX_SLEEP_US;

class BusThreads : public ::testing::Test {
protected:
    // Calls of the callback, by simulated time.
    struct Recorder {
        std::vector<uint64_t> times;
        NV_HAL::Device *device = nullptr;
        bool held_semaphore = true;
        uint32_t overrun_us = 0;        // the first call takes this long
        int adjust_on_call = 0;         // this call sets a new period
        uint32_t new_period = 0;
        NV_HAL::Device::PeriodicHandle handle = nullptr;

        void tick()
        {
            times.push_back(kernel::now_us());
            held_semaphore = held_semaphore && static_cast<ChibiOS::Semaphore *>(device->get_semaphore())->check_owner();
            if (times.size() == 1 && overrun_us > 0) {
                kernel::sleep(kernel::Interval(overrun_us));
            }
            if (int(times.size()) == adjust_on_call) {
                EXPECT_TRUE(device->adjust_periodic_callback(handle, new_period));
            }
        }
        NV_HAL::Device::PeriodicCb functor() { return Functor::bind<Recorder, &Recorder::tick>(this); }
    };

    std::map<std::string, std::pair<kernel::Priority, size_t>> threads()
    {
        std::map<std::string, std::pair<kernel::Priority, size_t>> found;
        kernel::SysLock lock;
        for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
            found[kernel::thread_name(t)] = {kernel::base_priority(t), kernel::thread_stack(t).size};
        }
        return found;
    }

    // Registers `rec` on `device` at t = 0 and runs the simulation for `run_us`.
    void run_callback(NV_HAL::Device &device, Recorder &rec, uint32_t period_us, uint64_t run_us)
    {
        rec.device = &device;
        board.run([&] { rec.handle = device.register_periodic_callback(period_us, rec.functor()); }, run_us);
        ASSERT_NE(rec.handle, nullptr);
    }

    bus_test::BusBoard board;
    ChibiOS::SPIDeviceManager spi;
    ChibiOS::I2CDeviceManager i2c;
};

TEST_F(BusThreads, TheFirstCallbackOfABusStartsItsThread)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> imu = spi.get_device("bmi270");
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> baro = spi.get_device("lps22h");
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> compass = i2c.get_device(0, 0x1E);
    Recorder a, b, c;
    board.run([&] { EXPECT_EQ(threads().count("SPI1"), 0u) << "no thread before the first callback"; }, 10);
    run_callback(*imu, a, 1000, 10);
    run_callback(*baro, b, 1000, 10);
    run_callback(*compass, c, 1000, 10);

    const auto found = threads();
    const size_t stack = ChibiOS::DeviceBus::BUS_THREAD_WORKING_AREA * board.sim.config().stack_factor;
    const size_t pages = (stack + 4095) / 4096 * 4096;
    ASSERT_EQ(found.count("SPI1"), 1u);
    ASSERT_EQ(found.count("I2C0"), 1u);
    EXPECT_EQ(found.at("SPI1"), std::make_pair(kernel::Priority(181), pages));
    EXPECT_EQ(found.at("I2C0"), std::make_pair(kernel::Priority(176), pages));
    EXPECT_EQ(found.size(), 2u) << "both SPI1 devices share one thread";
}

TEST_F(BusThreads, CallbacksRunAtTheirRatesHoldingTheBusSemaphore)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> imu = spi.get_device("icm42688");
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> baro = spi.get_device("bmp280");
    Recorder fast, slow, tiny;
    run_callback(*imu, fast, 1000, 0);
    run_callback(*baro, slow, 2500, 0);
    board.sim.run_for(FIRST_WAKE + 10000);
    std::vector<uint64_t> expected;
    for (uint64_t t = FIRST_WAKE; t <= FIRST_WAKE + 10000; t += 1000) {
        expected.push_back(t);
    }
    EXPECT_THAT(fast.times, ElementsAreArray(expected));
    EXPECT_THAT(slow.times, ElementsAre(FIRST_WAKE, FIRST_WAKE + 2500, FIRST_WAKE + 5000, FIRST_WAKE + 7500,
                                        FIRST_WAKE + 10000));
    EXPECT_TRUE(fast.held_semaphore);
    EXPECT_TRUE(slow.held_semaphore);

    // The thread never sleeps less than 100 us: a shorter period runs every 100 us.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(1, 0x50);
    const uint64_t start = board.sim.now();
    run_callback(*dev, tiny, 30, FIRST_WAKE + 350);
    EXPECT_THAT(tiny.times, ElementsAre(start + FIRST_WAKE, start + FIRST_WAKE + 100, start + FIRST_WAKE + 200,
                                        start + FIRST_WAKE + 300));

    // A zero period does not make the thread spin: it too runs every 100 us.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> other = i2c.get_device(0, 0x51);
    Recorder zero;
    const uint64_t zero_start = board.sim.now();
    run_callback(*other, zero, 0, FIRST_WAKE + 250);
    EXPECT_THAT(zero.times, ElementsAre(zero_start + FIRST_WAKE, zero_start + FIRST_WAKE + 100,
                                        zero_start + FIRST_WAKE + 200));
}

TEST_F(BusThreads, AnOverrunSkipsTheMissedPeriods)
{
    // The first call overruns; the next comes at the first due time after it returned,
    // with no late call for the periods it missed.
    // Each case on a bus of its own, whose thread the registration starts.
    struct Case {
        const char *device;
        uint32_t period_us;
        uint32_t overrun_us;
        std::vector<uint64_t> offsets;
    };
    const Case cases[] = {
        {"bmi270", 1000, 3500, {0, 4000, 5000, 6000}},  // 3 periods skipped
        {"icm42688", 1000, 1000, {0, 2000, 3000, 4000}},  // returning on a due time misses it
        {"sdcard", 2500, 6000, {0, 7500, 10000, 12500}},
    };
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> devices[3];
    Recorder recorders[3];
    for (size_t i = 0; i < 3; i++) {
        const Case &c = cases[i];
        devices[i] = spi.get_device(c.device);
        recorders[i].overrun_us = c.overrun_us;
        const uint64_t t0 = board.sim.now() + FIRST_WAKE;
        run_callback(*devices[i], recorders[i], c.period_us, FIRST_WAKE + c.offsets.back());
        std::vector<uint64_t> expected;
        for (uint64_t offset : c.offsets) {
            expected.push_back(t0 + offset);
        }
        EXPECT_THAT(recorders[i].times, ElementsAreArray(expected)) << c.device;
    }
}

TEST_F(BusThreads, OnlyTheBusThreadCanRetimeACallback)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, 0x77);
    Recorder rec;
    rec.adjust_on_call = 2;
    rec.new_period = 3000;
    run_callback(*dev, rec, 1000, FIRST_WAKE + 7000);
    const uint64_t t0 = FIRST_WAKE;
    EXPECT_THAT(rec.times, ElementsAre(t0, t0 + 1000, t0 + 4000, t0 + 7000));
    board.run([&] { EXPECT_FALSE(dev->adjust_periodic_callback(rec.handle, 500)); }, 10);
    EXPECT_FALSE(dev->unregister_callback(rec.handle));
}

}  // namespace
