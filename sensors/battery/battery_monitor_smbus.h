#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/i2c_device.h"
#include "sensors/battery/battery_monitor_backend.h"

// A smart battery on the I2C bus speaking SMBus (the Smart Battery Data commands): its
// gauge reports voltage, current, capacities, temperature, cells and identity.
//
// The gauge is read by a periodic callback on the bus thread, into a working copy of
// the instance's state that only that thread touches; at the end of each callback the
// copy is published under the backend's semaphore, and `read()` on the main thread
// hands the published copy over to the front end under the same semaphore.
class NV_BattMonitor_SMBus : public NV_BattMonitor_Backend {
public:
    // Smart Battery Data commands.
    enum Command : uint8_t {
        TEMP = 0x08,                  // 0.1 K
        VOLTAGE = 0x09,               // mV
        CURRENT = 0x0A,               // mA, negative while discharging
        REMAINING_CAPACITY = 0x0F,    // mAh
        FULL_CHARGE_CAPACITY = 0x10,  // mAh
        CYCLE_COUNT = 0x17,
        SPECIFICATION_INFO = 0x1A,    // version in bits 4-7
        SERIAL = 0x1C,
        MANUFACTURE_NAME = 0x20,      // block
    };
    static constexpr uint8_t DEFAULT_ADDRESS = 0x0B;
    // The longest block SMBus carries.
    static constexpr uint8_t BLOCK_MAX = 32;
    // A reading older than this is stale.
    static constexpr uint32_t STALE_US = 5000000;

    // `bus_default` is the I2C bus the variant's pack is usually on.
    NV_BattMonitor_SMBus(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                         NV_BattMonitor_Params &params, uint8_t bus_default);

    void init() override;
    void read() override;
    bool has_current() const override { return true; }
    bool has_cell_voltages() const override { return _info.has_cell_voltages; }
    bool has_temperature() const override { return _info.has_temperature; }
    bool get_cycle_count(uint16_t &cycles) const override;
    // The gauge keeps the remaining capacity itself.
    bool reset_remaining(float percentage) override
    {
        (void)percentage;
        return false;
    }

    // The packet error code of a transfer: CRC-8 over the address byte, the command,
    // the address byte of the read (when reading) and the data.
    static uint8_t get_PEC(uint8_t address, uint8_t command, bool reading, const uint8_t *data, uint8_t length);

    static const NV_Param::GroupInfo var_info[];

protected:
    // Facts about the pack beside its state.
    struct PackInfo {
        int32_t serial_number = -1;      // -1 until known
        uint16_t full_charge_capacity = 0;  // mAh (scaled), 0 until known
        uint16_t cycle_count = 0;
        bool has_cycle_count = false;
        bool has_cell_voltages = false;
        bool has_temperature = false;
    };

    // Multiplies the capacities the pack reports.
    virtual uint8_t get_capacity_scaler() const { return 1; }
    // Bus thread: reads the temperature into the working copy.
    virtual void read_temp();
    // Bus thread: one read of the gauge into the working copy.
    virtual void timer() = 0;

    // Creates the device; false when the board has no such bus.
    bool open_device();
    void start_timer(uint32_t period_us);

    // Bus thread helpers. A word or block that fails its PEC is not used.
    bool read_word(uint8_t command, uint16_t &value) const;
    // The number of data bytes copied to `data`; 0 on failure or a length of 0 or above
    // `max_length`.
    uint8_t read_block(uint8_t command, uint8_t *data, uint8_t max_length) const;
    bool read_temperature(uint8_t command, float &celsius) const;
    // A new temperature, or none: the last one stays valid for STALE_US.
    void update_temperature(bool ok, float celsius);
    void read_current();
    // The current, the capacities and the temperature, after a fresh voltage.
    void read_charge_and_temperature();
    void read_full_charge_capacity();
    void read_remaining_capacity();
    void read_serial_number();
    void read_cycle_count();
    // Marks the working copy unhealthy when the last voltage is stale.
    bool voltage_stale(uint32_t now_us);
    static uint32_t now_us();

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> _dev;
    bool _pec_supported = false;
    bool _pec_confirmed = false;

    // The bus thread's working copy.
    NV_BattMonitor::BattMonitor_State _work{};
    PackInfo _work_info;
    int32_t _capacity_mah = 0;  // BATTn_CAPACITY as the main thread last handed it over

    NV_Int8 _bus;      // I2C_BUS
    NV_Int8 _address;  // I2C_ADDR

private:
    void timer_tick();

    HAL_Semaphore _sem;
    // Published by the bus thread, taken over by read(), under _sem.
    NV_BattMonitor::BattMonitor_State _published{};
    PackInfo _published_info;
    int32_t _shared_capacity_mah = 0;
    // The main thread's copy.
    PackInfo _info;
};
