/*
 * Carries out blocking I2C transfers for devices that share a bus, with retries, a time-out scaled
 * to the length, and recovery of a data line held low. The manager's get_device binds a new device
 * to one of its buses. A transfer then passes through three layers: transfer checks ownership and
 * lines, _transfer holds the controller and the bounce buffers over the retries, and attempt
 * starts and stops the driver for one try. Clock, mode and DMA handle belong to the bus, so the
 * caller must hold the bus semaphore throughout.
 */
#include "board/chibios/i2c_device.h"

#include "board/chibios/gpio.h"
#include "board/chibios/raw_console.h"
#include "board/common/board_services.h"
#include "board/hal/buffer_printer.h"
#include "core/internal_error/internal_error.h"

namespace ChibiOS {

namespace {

constexpr uint32_t KHZ = 1000;

// Null until the board services exist, so callers test the result before counting.
PersistentData *persistent_data()
{
    NV_HAL::BoardServices *services = NV_HAL::board_services();
    return services != nullptr ? &services->persistent_data() : nullptr;
}

}  // namespace

// The table is indexed with the parameter because dma_handle is declared before busnum and is
// initialised first. The bound functor keeps this, so a bus must stay at the address where it was
// built.
I2CBus::I2CBus(uint8_t bus_index)
    : DeviceBus(THREAD_PRIORITY),
      dma_handle(i2c_bus_table[bus_index].dma_rx, i2c_bus_table[bus_index].dma_tx, DmaFunctor(),
                 DmaFunctor::bind<I2CBus, &I2CBus::dma_deallocate>(this)),
      busnum(bus_index)
{
}

// The driver is stopped after every transfer, so a stream taken away finds nothing
// running; the lock keeps it from interleaving with a stop in progress.
void I2CBus::dma_deallocate(Shared_DMA *)
{
    kernel::MutexLock lock(dma_lock);
}

mcu::Line I2CBus::scl_line() const
{
    return GPIO::resolve_alt_config(desc().scl, GPIO::I2C_SCL, controller());
}

mcu::Line I2CBus::sda_line() const
{
    return GPIO::resolve_alt_config(desc().sda, GPIO::I2C_SDA, controller());
}

// Twenty toggles 10 us apart make ten clock pulses in about 200 us. The even count brings the
// output back to the level it started from, and the saved pin mode then returns the line to the
// controller.
void I2CBus::clear_bus()
{
    const mcu::Line scl = scl_line();
    const uint32_t mode = mcu::line_read_mode(scl);
    mcu::line_set_mode(scl, mcu::MODE_OUTPUT);
    for (uint8_t i = 0; i < CLEAR_TOGGLES; i++) {
        mcu::line_toggle(scl);
        kernel::sleep(CLEAR_TOGGLE_US);
    }
    mcu::line_set_mode(scl, mode);
}

bool I2CBus::read_sda()
{
    const mcu::Line sda = sda_line();
    const uint32_t mode = mcu::line_read_mode(sda);
    mcu::line_set_mode(sda, mcu::MODE_INPUT);
    const bool high = mcu::line_read(sda) != 0;
    mcu::line_set_mode(sda, mode);
    return high;
}

I2CDevice::I2CDevice(I2CBus &bus, uint8_t address, bool use_smbus, uint32_t timeout_ms)
    : bus(bus), address(address), use_smbus(use_smbus), timeout_ms(timeout_ms)
{
    set_bus_id_location(bus.busnum, address);
    // Bus 1 with address 0x1e gives "I2C:1:1e"; the longest result, with a three-digit bus, is 10
    // characters and fits the 16 bytes.
    NV_HAL::snprintf(name, sizeof(name), "I2C:%u:%02x", unsigned(bus.busnum), unsigned(address));
}

I2CDevice::~I2CDevice() = default;

void I2CDevice::set_address(uint8_t new_address)
{
    address = new_address;
    set_bus_id_location(bus.busnum, address);
}

uint32_t I2CDevice::transfer_timeout_ms(uint32_t n, uint32_t bus_clock, uint32_t minimum_ms)
{
    // At 400 kHz a byte takes 8000000 / 400000 = 20 us, so 100 bytes give 2000 / 1000 * 2 + 1 = 5
    // ms. Ten bytes give 0 * 2 + 1 = 1 ms, and the minimum applies. bus_clock must not be zero.
    const uint32_t ms = n * (8000000u / bus_clock) / 1000u * 2u + 1u;
    return ms > minimum_ms ? ms : minimum_ms;
}

bool I2CDevice::transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive)
{
    if (!bus.semaphore.check_owner()) {
        console_printf("I2C: not owner of 0x%x for addr 0x%02x\n", unsigned(get_bus_id()), unsigned(address));
        return false;
    }
    if (!bus.has_lines()) {
        return false;
    }
    // Set for each transfer, since devices on one bus may differ; it takes effect when attempt
    // starts the driver.
    bus.i2ccfg.mode = use_smbus ? mcu::I2cMode::smbus_host : mcu::I2cMode::i2c;
    // A split transfer is two separate transactions, each with its own retries, and the read is
    // skipped when the write fails.
    if (split_transfers && n_send > 0 && n_receive > 0) {
        if (!_transfer(send, n_send, nullptr, 0)) {
            return false;
        }
        return _transfer(nullptr, 0, receive, n_receive);
    }
    return _transfer(send, n_send, receive, n_receive);
}

// One attempt with the driver started for it and stopped after it.
mcu::I2cResult I2CDevice::attempt(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive,
                                  bool &isr_flood)
{
    const uint8_t controller = bus.controller();
    const uint32_t timeout = transfer_timeout_ms(n_send + n_receive, bus.busclock, timeout_ms);
    // The DMA streams may be shared with other drivers, so they are held from before the driver
    // starts until after it stops.
    bus.dma_handle.lock();
    mcu::i2c_start(controller, bus.i2ccfg);
    {
        // The counter is common to the buses, so the increment must not be interrupted by another
        // thread's.
        kernel::SysLock lock;
        if (PersistentData *pd = persistent_data()) {
            pd->i2c_transfers++;
        }
    }
    const mcu::I2cResult result =
        n_send > 0 ? mcu::i2c_master_transmit(controller, address, send, n_send, receive, n_receive, timeout)
                   : mcu::i2c_master_receive(controller, address, receive, n_receive, timeout);
    mcu::i2c_soft_stop(controller);
    bus.dma_handle.unlock();

    isr_flood = (mcu::i2c_errors(controller) & mcu::kI2cIsrLimit) != 0;
    if (!isr_flood) {
        if (PersistentData *pd = persistent_data()) {
            pd->i2c_isr_events += mcu::i2c_isr_count(controller);
        }
    }
    return result;
}

bool I2CDevice::_transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive)
{
    const uint8_t controller = bus.controller();
    mcu::i2c_acquire_bus(controller);
    const uint8_t *send_buf = send;
    uint8_t *receive_buf = receive;
    // Setup may redirect the local pointers, so the attempts and the finish call use these and not
    // the caller's.
    if (!bus.bouncebuffer_setup(send_buf, n_send, receive_buf, n_receive)) {
        mcu::i2c_release_bus(controller);
        return false;
    }
    bool ok = false;
    // The first try is not a retry: the default of 2 allows three attempts.
    for (uint8_t i = 0; i <= retries; i++) {
        bool isr_flood = false;
        const mcu::I2cResult result = attempt(send_buf, n_send, receive_buf, n_receive, isr_flood);
        // An interrupt flood ends the transfer without another try, but still leaves through the
        // clean-up below.
        if (isr_flood) {
            NV::internalerror().error(NV_InternalError::error_t::i2c_isr, __LINE__);
            break;
        }
        if (result == mcu::I2cResult::ok) {
            ok = true;
            break;
        }
        // SDA still low after a time-out means that a device is holding the line. Clocking it free
        // also helps the next transfer when this was the last attempt.
        if (result == mcu::I2cResult::timeout && !bus.read_sda()) {
            bus.clear_bus();
        }
    }
    bus.bouncebuffer_finish(send_buf, receive_buf, n_receive);
    mcu::i2c_release_bus(controller);
    return ok;
}

NV_HAL::Device::PeriodicHandle I2CDevice::register_periodic_callback(uint32_t period_usec, PeriodicCb cb)
{
    return bus.register_periodic_callback(period_usec, cb, this);
}

bool I2CDevice::adjust_periodic_callback(PeriodicHandle handle, uint32_t period_usec)
{
    return bus.adjust_timer(handle, period_usec);
}

I2CDeviceManager::I2CDeviceManager() = default;

NV_HAL::OwnPtr<NV_HAL::I2CDevice> I2CDeviceManager::get_device(uint8_t bus_index, uint8_t address,
                                                               uint32_t bus_clock, bool use_smbus,
                                                               uint32_t timeout_ms)
{
    if (bus_index >= I2C_BUS_COUNT) {
        return nullptr;
    }
    I2CBus &b = businfo[bus_index];
    // The clock is lowered and not raised: on a bus at the default 100 kHz a request for 400 kHz
    // changes nothing, while 50 kHz slows the devices already there too.
    if (bus_clock > 0 && bus_clock < b.busclock) {
        b.busclock = bus_clock;
        b.i2ccfg.clock_speed = bus_clock;
        b.i2ccfg.duty = mcu::I2cDuty::standard;
        console_printf("I2C%u clock %ukHz\n", unsigned(bus_index), unsigned(bus_clock / KHZ));
    }
    // The caller owns the device, which refers to a bus inside this manager, so the manager must
    // outlive it.
    return NV_HAL::OwnPtr<NV_HAL::I2CDevice>(new I2CDevice(b, address, use_smbus, timeout_ms));
}

}  // namespace ChibiOS
