#pragma once

#include <cstdint>

#include "board/chibios/shared_dma.h"
#include "board/chibios/bus_tables.h"
#include "board/chibios/device_bus.h"
#include "board/hal/spi_device.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/spi.h"

namespace ChibiOS {

// One SPI controller shared by the devices on it.
class SPIBus : public DeviceBus {
public:
    static constexpr kernel::Priority THREAD_PRIORITY = 181;

    explicit SPIBus(uint8_t bus_index);

    const SPIBusDesc &desc() const { return spi_bus_table[bus]; }
    uint8_t controller() const { return desc().controller; }

    // Restarts the controller with the current configuration; the clock pin idles at the
    // mode's clock level while the controller is stopped.
    void stop_peripheral();
    void start_peripheral();

    // Ends the transfer in progress (interrupt context).
    static void transfer_done(void *arg);

    SPIBus *next = nullptr;
    uint8_t bus;
    kernel::Mutex dma_lock;
    Shared_DMA dma_handle;
    mcu::SpiConfig spicfg{};
    mcu::Line sck;
    uint32_t sck_mode;
    bool spi_started = false;
    kernel::ThreadReference waiter;

private:
    // Another peripheral takes one of the bus's DMA streams.
    void dma_deallocate(Shared_DMA *);
};

// One device of the board's SPI device table.
class SPIDevice : public NV_HAL::SPIDevice {
public:
    SPIDevice(SPIBus &bus, SPIDesc &device_desc);
    ~SPIDevice() override;

    bool set_speed(Speed speed) override;
    // False unless the caller holds the bus semaphore.
    bool transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive) override;
    bool transfer_fullduplex(const uint8_t *send, uint8_t *receive, uint32_t n) override;
    bool clock_pulse(uint32_t n) override;
    void set_slowdown(uint8_t slowdown) override;
    NV_HAL::Semaphore *get_semaphore() override { return &bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_usec) override;
    // Keeps the chip selected, and the bus and its DMA streams held, until released.
    bool set_chip_select(bool set) override { return acquire_bus(set, false); }

    bool acquire_bus(bool acquire, bool skip_chip_select);

    const char *get_name() const { return name; }

    // The controller's divider bits for the fastest clock not above `frequency`.
    static uint16_t derive_freq_flag_bus(uint8_t bus_number, uint32_t frequency);

    // Longest wait for the end of a transfer of `n` bytes.
    static constexpr uint32_t transfer_timeout_us(uint32_t n) { return n * 32 + 20000; }

private:
    bool do_transfer(const uint8_t *send, uint8_t *receive, uint32_t n);
    bool wait_exchange(const uint8_t *send, uint8_t *receive, uint32_t n, uint32_t timeout_us);

    SPIBus &bus;
    SPIDesc &device_desc;
    bool cs_forced = false;
    uint16_t freq_flag = 0;
    uint16_t freq_flag_low = 0;
    uint16_t freq_flag_high = 0;
    char name[32];
};

class SPIDeviceManager : public NV_HAL::SPIDeviceManager {
public:
    // This board's devices (the board tables).
    static std::array<SPIDesc, SPI_DEVICE_COUNT> device_table;

    SPIDeviceManager() = default;
    ~SPIDeviceManager();
    SPIDeviceManager(const SPIDeviceManager &) = delete;
    SPIDeviceManager &operator=(const SPIDeviceManager &) = delete;

    NV_HAL::OwnPtr<NV_HAL::SPIDevice> get_device(const char *name) override;
    void set_register_rw_callback(const char *name, NV_HAL::Device::RegisterRWCb callback) override;

private:
    SPIBus *find_or_create_bus(uint8_t bus_index);

    SPIBus *buses = nullptr;
};

}  // namespace ChibiOS
