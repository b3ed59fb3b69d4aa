#pragma once

#include "sensors/compass/compass_chip.h"

// How the AK09916 driver reaches its chip: a device on the bus, through which every call
// passes unchanged.
class NV_AK09916_BusDriver_HALDevice {
public:
    explicit NV_AK09916_BusDriver_HALDevice(NV_HAL::OwnPtr<NV_HAL::Device> dev) : _dev(std::move(dev)) {}

    bool block_read(uint8_t reg, uint8_t *buf, uint32_t size) { return _dev->read_registers(reg, buf, size); }
    bool register_read(uint8_t reg, uint8_t *val) { return _dev->read_registers(reg, val, 1); }
    bool register_write(uint8_t reg, uint8_t val, bool checked = false) { return _dev->write_register(reg, val, checked); }
    NV_HAL::Semaphore *get_semaphore() { return _dev->get_semaphore(); }
    NV_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_usec, NV_HAL::Device::PeriodicCb cb)
    {
        return _dev->register_periodic_callback(period_usec, cb);
    }
    void set_device_type(uint8_t devtype) { _dev->set_device_type(devtype); }
    uint32_t get_bus_id() const { return _dev->get_bus_id(); }
    bool setup_checked_registers(uint8_t n) { return _dev->setup_checked_registers(n); }
    void check_next_register() { _dev->check_next_register(); }

private:
    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
};

// The AK09916 (and the AK09918 and AK09915 that answer like it) in continuous mode at
// 100 Hz, on its own or inside an ICM20948 that lets it through to the bus.
class NV_Compass_AK09916 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);
    // The compass inside an ICM20948: `dev` at the compass's address, `icm` at the
    // ICM20948's on the same bus.
    static NV_Compass_Backend *probe_ICM20948(NV_HAL::OwnPtr<NV_HAL::Device> dev, NV_HAL::OwnPtr<NV_HAL::Device> icm,
                                              bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_AK09916(NV_HAL::OwnPtr<NV_AK09916_BusDriver_HALDevice> bus, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _bus(std::move(bus))
    {
    }

    bool init();
    // The device type of the chip that answers; false for none of the three.
    bool check_id(uint8_t &devtype);
    bool reset_and_setup_mode();
    void timer();

    NV_HAL::OwnPtr<NV_AK09916_BusDriver_HALDevice> _bus;
    uint8_t _reads_without_data = 0;
};
