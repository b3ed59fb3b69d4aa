// What the compass tests put around the front end: fake drivers that register like the
// real ones and sample from a real I2C bus thread, an I2C manager that records what
// detection asks it for, a probe table that records every probe and finds the compasses
// a test declares present, fake DroneCAN detection entries, and the estimator's and
// battery monitor's side.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "board/chibios/i2c_device.h"
#include "board/hal/device.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "sensors/compass/compass.h"
#include "sensors/compass/compass_backend.h"
#include "sensors/compass/compass_probes.h"

namespace compass_test {

using NV_HAL::Device;
using NV_HAL::OwnPtr;

inline uint32_t i2c_id(uint8_t bus, uint8_t address, uint8_t devtype = NV_Compass_Backend::DEVTYPE_IST8310)
{
    return Device::make_bus_id(Device::BUS_TYPE_I2C, bus, address, devtype);
}

// A compass on the first DroneCAN driver: node id as address, sensor id + 1 as type.
inline uint32_t dronecan_id(uint8_t node, uint8_t sensor = 0)
{
    return Device::make_bus_id(Device::BUS_TYPE_DRONECAN, 0, node, uint8_t(sensor + 1));
}

// A real I2C manager of the board, only for its bus threads (on the core test board one
// is made for each simulated boot: its threads end with the boot).
inline NV_HAL::I2CDeviceManager *bus_threads;

// A driver: registers its id as the real drivers do and publishes what it sampled.
class FakeCompass : public NV_Compass_Backend {
public:
    // Every fake made in the present boot.
    static std::vector<std::unique_ptr<FakeCompass>> &all()
    {
        static std::vector<std::unique_ptr<FakeCompass>> fakes;
        return fakes;
    }
    // A misbehaving driver hands its backend over even without a slot.
    static bool &keep_without_slot()
    {
        static bool keep = false;
        return keep;
    }

    // Null when the compass got no slot (its instance is then kept in `refused`).
    static FakeCompass *probe(int32_t dev_id, bool force_external, Rotation rotation)
    {
        std::unique_ptr<FakeCompass> fake(new FakeCompass());
        fake->dev_id = dev_id;
        fake->slot_granted = fake->register_compass(dev_id, fake->instance);
        if (fake->slot_granted) {
            fake->set_dev_id(fake->instance, uint32_t(dev_id));
            fake->set_rotation(fake->instance, rotation);
            if (force_external) {
                fake->set_external(fake->instance, true);
            }
        }
        FakeCompass *raw = fake.get();
        all().push_back(std::move(fake));
        return raw->slot_granted || keep_without_slot() ? raw : nullptr;
    }
    // The latest fake of `dev_id`.
    static FakeCompass *find(int32_t dev_id)
    {
        for (auto f = all().rbegin(); f != all().rend(); ++f) {
            if ((*f)->dev_id == dev_id) {
                return f->get();
            }
        }
        return nullptr;
    }

    void read() override
    {
        reads++;
        if (slot_granted) {
            drain_accumulated_samples(instance);
        }
    }

    // One sample (sensor axes, milligauss) as the driver's bus thread hands it over.
    void sample(Vector3f raw, uint32_t limit = 10) { accumulate_sample(raw, instance, limit); }

    // Samples `field` every 10 ms on an I2C bus thread of the board until stop().
    void stream(const Vector3f &field)
    {
        {
            WITH_SEMAPHORE(_sem);
            streamed = field;
            streaming = true;
        }
        if (bus_device) {
            return;
        }
        bus_device = bus_threads->get_device(0, uint8_t(0x40 + instance));
        bus_device->register_periodic_callback(10000, FUNCTOR_BIND_MEMBER(&FakeCompass::bus_tick, FakeCompass));
    }
    void stop()
    {
        WITH_SEMAPHORE(_sem);
        streaming = false;
    }

    using NV_Compass_Backend::get_error_count;

    int32_t dev_id = 0;
    uint8_t instance = 0;
    bool slot_granted = false;
    uint32_t reads = 0;

private:
    void bus_tick()
    {
        WITH_SEMAPHORE(_sem);
        if (streaming) {
            sample(streamed);
        }
    }

    Vector3f streamed;
    bool streaming = false;
    OwnPtr<NV_HAL::I2CDevice> bus_device;
};

// --- The I2C buses as detection sees them --------------------------------------------------

class FakeI2CDevice : public NV_HAL::I2CDevice {
public:
    FakeI2CDevice(uint8_t bus, uint8_t address) { set_bus_id_location(bus, address); }
    bool set_speed(Speed) override { return true; }
    bool transfer(const uint8_t *, uint32_t, uint8_t *, uint32_t) override { return false; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    NV_HAL::Semaphore *get_semaphore() override { return &sem; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }

private:
    HAL_Semaphore sem;
};

struct DeviceRequest {
    uint8_t bus;
    uint8_t address;
    uint32_t clock;
    bool smbus;
    uint32_t timeout_ms;
};

class RecordingI2C : public NV_HAL::I2CDeviceManager {
public:
    OwnPtr<NV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t clock, bool smbus,
                                         uint32_t timeout_ms) override
    {
        requests.push_back({bus, address, clock, smbus, timeout_ms});
        return OwnPtr<NV_HAL::I2CDevice>(new FakeI2CDevice(bus, address));
    }
    using NV_HAL::I2CDeviceManager::get_device;
    uint32_t get_bus_mask() const override { return internal | external; }
    uint32_t get_bus_mask_internal() const override { return internal; }
    uint32_t get_bus_mask_external() const override { return external; }

    // The board's: bus 0 internal, bus 1 external.
    uint32_t internal = 1;
    uint32_t external = 2;
    std::vector<DeviceRequest> requests;
};

// --- The probe entries --------------------------------------------------------------------

struct ProbeCall {
    std::string driver;
    uint8_t bus;
    uint8_t address;
    uint8_t host_address;  // 0: none
    bool force_external;
    Rotation rotation;

    bool operator==(const ProbeCall &o) const
    {
        return driver == o.driver && bus == o.bus && address == o.address && host_address == o.host_address &&
               force_external == o.force_external && rotation == o.rotation;
    }
};

// A compass that answers the probe of `driver` at (bus, address) with `dev_id`.
struct Present {
    std::string driver;
    uint8_t bus;
    uint8_t address;
    int32_t dev_id;
};

struct DroneCANEntry {
    int32_t dev_id;  // 0: free
    FakeCompass *bound;
};

struct Probing {
    std::vector<ProbeCall> calls;
    std::vector<Present> present;
    DroneCANEntry dronecan[Compass::DRONECAN_DETECTION_ENTRIES];
    uint32_t dronecan_probes;
};

inline Probing &probing()
{
    static Probing p;
    return p;
}

inline NV_Compass_Backend *answer(const std::string &driver, const Device &dev, bool force_external, Rotation rotation)
{
    for (const Present &p : probing().present) {
        if (p.driver == driver && p.bus == dev.bus_num() && p.address == dev.get_bus_address()) {
            return FakeCompass::probe(p.dev_id, force_external, rotation);
        }
    }
    return nullptr;
}

enum ProbeDriver { HMC5843, QMC5883L, LIS3MDL, AK09916, IST8310, IST8308, MMC3416, RM3100, BMM150 };
inline const char *const probe_driver_names[] = {"HMC5843", "QMC5883L", "LIS3MDL", "AK09916", "IST8310",
                                                 "IST8308", "MMC3416",  "RM3100",  "BMM150"};

template <ProbeDriver D>
NV_Compass_Backend *record_probe(OwnPtr<Device> dev, bool force_external, Rotation rotation)
{
    probing().calls.push_back({probe_driver_names[D], dev->bus_num(), dev->get_bus_address(), 0, force_external, rotation});
    return answer(probe_driver_names[D], *dev, force_external, rotation);
}

inline NV_Compass_Backend *record_probe_in_icm20948(OwnPtr<Device> dev, OwnPtr<Device> host, bool force_external,
                                                    Rotation rotation)
{
    probing().calls.push_back(
        {"AK09916+ICM20948", dev->bus_num(), dev->get_bus_address(), host->get_bus_address(), force_external, rotation});
    return answer("AK09916+ICM20948", *dev, force_external, rotation);
}

inline NV_Compass_Backend *probe_dronecan(uint8_t entry)
{
    probing().dronecan_probes++;
    DroneCANEntry &e = probing().dronecan[entry];
    if (e.dev_id == 0 || e.bound != nullptr) {
        return nullptr;
    }
    e.bound = FakeCompass::probe(e.dev_id, true, ROTATION_NONE);
    return e.bound;
}

inline uint32_t dronecan_device_id(uint8_t entry) { return uint32_t(probing().dronecan[entry].dev_id); }

inline const NV_Compass_Probes recording_probes = {
    record_probe<HMC5843>, record_probe<QMC5883L>, record_probe_in_icm20948, record_probe<LIS3MDL>,
    record_probe<AK09916>, record_probe<IST8310>,  record_probe<IST8308>,   record_probe<MMC3416>,
    record_probe<RM3100>,  record_probe<BMM150>,   probe_dronecan,          dronecan_device_id,
};

// --- The libraries above the compass ------------------------------------------------------

// The GPS fix, the flight and the yaw estimator as a test sets them, over `Base`.
template <typename Base>
struct FlightLinks : Base {
    uint8_t fix_type = 0;
    Location gps_location;
    uint32_t flying_ms = 0;
    bool yaw_estimator = false;
    bool yaw_valid = false;
    float yaw_rad = 0.0f;
    float yaw_variance = 0.0f;
    uint8_t clips = 0;

    uint8_t gps_fix(Location &loc) override
    {
        loc = gps_location;
        return fix_type;
    }
    uint32_t flying_time_ms() override { return flying_ms; }
    bool have_yaw_estimator() override { return yaw_estimator; }
    bool get_yaw_data(float &yaw, float &variance, uint8_t &clip_count) override
    {
        yaw = yaw_rad;
        variance = yaw_variance;
        clip_count = clips;
        return yaw_valid;
    }
};

struct FakeLinks : FlightLinks<NV_CompassLinks> {
    bool have_location = false;
    Location location;
    bool have_current = false;
    float current_amps = 0.0f;
    Rotation board_orientation = ROTATION_NONE;
    uint32_t orientation_updates = 0;
    bool have_attitude = false;
    Matrix3f attitude;

    bool get_rotation_body_to_ned(Matrix3f &dcm) override
    {
        dcm = attitude;
        return have_attitude;
    }

    bool get_location(Location &loc) override
    {
        loc = location;
        return have_location;
    }
    void update_orientation() override
    {
        orientation_updates++;
        NV::compass()->set_board_orientation(board_orientation);
    }
    bool battery_current_amps(float &amps) override
    {
        amps = current_amps;
        return have_current;
    }
};

inline FakeLinks &links()
{
    static FakeLinks l;
    return l;
}

inline std::vector<std::string> &gcs_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

// Everything above back to a board without compasses, for the next boot. The fakes of
// the last boot are retired, not freed: a bus thread may still hold one.
inline void reset_surroundings()
{
    static std::vector<std::unique_ptr<FakeCompass>> retired;
    for (auto &f : FakeCompass::all()) {
        f->stop();
        retired.push_back(std::move(f));
    }
    FakeCompass::all().clear();
    FakeCompass::keep_without_slot() = false;
    probing() = Probing{};
    links() = FakeLinks{};
    gcs_texts().clear();
    NV_Compass_Probes::set_table(&recording_probes);
    Compass::set_links(&links());
    NV_HAL::set_gcs_text_sender(
        [](uint8_t severity, const char *text) { gcs_texts().push_back(std::to_string(severity) + " " + text); });
}

}  // namespace compass_test
