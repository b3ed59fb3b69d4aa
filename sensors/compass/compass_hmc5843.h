#pragma once

#include "core/math/vector3.h"
#include "sensors/compass/compass_chip.h"

// How the HMC5843 driver reaches its chip: a device on the bus, through which every call
// passes unchanged.
class NV_HMC5843_BusDriver_HALDevice {
public:
    explicit NV_HMC5843_BusDriver_HALDevice(NV_HAL::OwnPtr<NV_HAL::Device> dev) : _dev(std::move(dev)) {}

    bool block_read(uint8_t reg, uint8_t *buf, uint32_t size) { return _dev->read_registers(reg, buf, size); }
    bool register_write(uint8_t reg, uint8_t val) { return _dev->write_register(reg, val); }
    NV_HAL::Semaphore *get_semaphore() { return _dev->get_semaphore(); }
    NV_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_usec, NV_HAL::Device::PeriodicCb cb)
    {
        return _dev->register_periodic_callback(period_usec, cb);
    }
    void set_device_type(uint8_t devtype) { _dev->set_device_type(devtype); }
    uint32_t get_bus_id() const { return _dev->get_bus_id(); }
    void set_retries(uint8_t retries) { _dev->set_retries(retries); }

private:
    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
};

// The HMC5843 and HMC5883L: single measurements, the axis gains found by the chip's
// self-test with its positive bias field.
class NV_Compass_HMC5843 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_HMC5843(NV_HAL::OwnPtr<NV_HMC5843_BusDriver_HALDevice> bus, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _bus(std::move(bus))
    {
    }

    bool init();
    bool check_id();
    bool calibrate();
    bool setup_sampling();
    // One sample in the chip's axes (counts); false on a failed read.
    bool read_sample(Vector3f &counts, bool &overflow);
    void timer();

    NV_HAL::OwnPtr<NV_HMC5843_BusDriver_HALDevice> _bus;
    // Of the chip's x, y and z axes.
    Vector3f _gain_scale{1.0f, 1.0f, 1.0f};
};
