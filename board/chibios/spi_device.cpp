/*
 * Runs SPI transfers for the board's devices, several of which may share one controller and its
 * DMA streams. A device is made by name from a static table and tied to a bus object created on
 * first use. With the bus semaphore held by the caller, a transfer claims the streams, restarts
 * the controller with the device's mode and speed, selects the chip and sleeps until the
 * completion interrupt wakes it; a controller without DMA is polled instead. A chip selected
 * beforehand stays selected, so several transfers can form one transaction.
 */
#include "board/chibios/spi_device.h"

#include <cstring>

#include "board/common/board_services.h"
#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/internal_error/internal_error.h"

namespace ChibiOS {

namespace {

// Adds 625 * 32 = 20000 us to the time-out of a clock pulse, the same allowance that
// transfer_timeout_us gives.
constexpr uint32_t CLOCK_PULSE_TIMEOUT_BYTES = 625;
constexpr uint8_t MAX_SLOWDOWN = 32;

// The copy a full-duplex exchange runs through: on the stack when small, else from
// DMA-safe memory, so that a long read cannot overflow a bus thread's stack.
class WorkBuffer {
public:
    // Up to 64 bytes live inside the object; from 65 on they are allocated, and users must check
    // data for null before copying.
    explicit WorkBuffer(uint32_t n)
        : data(n <= sizeof(local) ? local : static_cast<uint8_t *>(malloc_dma(n)))
    {
    }
    ~WorkBuffer()
    {
        if (data != local) {
            board_free(data);
        }
    }
    // The pointer may lead into this very object or own a heap block, so a copy would dangle or
    // free the block twice.
    WorkBuffer(const WorkBuffer &) = delete;
    WorkBuffer &operator=(const WorkBuffer &) = delete;

    uint8_t *data;

private:
    uint8_t local[64];
};

void count_transfer()
{
    if (NV_HAL::BoardServices *services = NV_HAL::board_services()) {
        services->persistent_data().spi_transfers++;
    }
}

}  // namespace

// The allocate call is left empty because acquire_bus starts the controller itself. The clock
// pin's mode is read here, before stop_peripheral first makes the pin a plain output, so that
// start_peripheral can restore it.
SPIBus::SPIBus(uint8_t bus_index)
    : DeviceBus(THREAD_PRIORITY), bus(bus_index),
      dma_handle(spi_bus_table[bus_index].dma_tx, spi_bus_table[bus_index].dma_rx, DmaFunctor(),
                 DmaFunctor::bind<SPIBus, &SPIBus::dma_deallocate>(this)),
      sck(spi_bus_table[bus_index].sck), sck_mode(mcu::line_read_mode(spi_bus_table[bus_index].sck))
{
}

void SPIBus::dma_deallocate(Shared_DMA *)
{
    kernel::MutexLock lock(dma_lock);
    stop_peripheral();
}

void SPIBus::stop_peripheral()
{
    if (!spi_started) {
        return;
    }
    const bool idle_high = (spicfg.cr1 & mcu::kSpiCpol) != 0;
    // The level is written before the pin becomes an output, and the controller stops last, so the
    // clock line passes over at its idle level.
    mcu::line_write(sck, idle_high ? 1 : 0);
    mcu::line_set_mode(sck, mcu::MODE_OUTPUT);
    mcu::spi_stop(controller());
    spi_started = false;
}

void SPIBus::start_peripheral()
{
    if (spi_started) {
        return;
    }
    mcu::spi_start(controller(), spicfg);
    mcu::line_set_mode(sck, sck_mode);
    spi_started = true;
}

void SPIBus::transfer_done(void *arg)
{
    kernel::resume_from_isr(static_cast<SPIBus *>(arg)->waiter, kernel::kMsgOk);
}

SPIDevice::SPIDevice(SPIBus &bus, SPIDesc &device_desc) : bus(bus), device_desc(device_desc)
{
    // The controller number selects the input clock and the device id; it is not the table index
    // held in device_desc.bus.
    const uint8_t bus_number = bus.desc().controller;
    set_bus_id_location(bus_number, device_desc.device);
    freq_flag_low = derive_freq_flag_bus(bus_number, device_desc.lowspeed);
    freq_flag_high = derive_freq_flag_bus(bus_number, device_desc.highspeed);
    set_speed(SPEED_LOW);
    NV_HAL::snprintf(name, sizeof(name), "SPI:%s:%u:%u", device_desc.name, unsigned(device_desc.bus),
                     unsigned(device_desc.device));
    if (device_desc.bank_select_cb) {
        setup_bankselect_callback(device_desc.bank_select_cb);
    }
    if (device_desc.register_rw_cb) {
        set_register_rw_callback(device_desc.register_rw_cb);
    }
}

SPIDevice::~SPIDevice() = default;

uint16_t SPIDevice::derive_freq_flag_bus(uint8_t bus_number, uint32_t frequency)
{
    // Starts at half the input clock and halves until the target is met: from 80 MHz, a target of
    // 8 MHz goes 40, 20, 10, 5, which is three halvings. The divider limit ends the loop too, so a
    // very low target can still get a faster clock.
    uint32_t clock = mcu::spi_input_clock_hz(bus_number) / 2;
    uint8_t halvings = 0;
    while (clock > frequency && halvings < mcu::kSpiMaxDividerBits) {
        clock >>= 1;
        halvings++;
    }
    return mcu::spi_divider_bits(halvings);
}

bool SPIDevice::set_speed(Speed speed)
{
    // Takes effect at the next acquire_bus, which builds the controller configuration from this
    // flag.
    freq_flag = speed == SPEED_HIGH ? freq_flag_high : freq_flag_low;
    return true;
}

void SPIDevice::set_slowdown(uint8_t slowdown)
{
    // Widened first so that 255 + 1 does not wrap to zero. A slowdown of 3 gives a quarter of the
    // table speed. Starting from the table value keeps repeated calls from adding up, and the
    // result applies once set_speed selects SPEED_HIGH again.
    uint32_t divisor = uint32_t(slowdown) + 1;
    if (divisor > MAX_SLOWDOWN) {
        divisor = MAX_SLOWDOWN;
    }
    freq_flag_high = derive_freq_flag_bus(bus.desc().controller, device_desc.highspeed / divisor);
}

bool SPIDevice::acquire_bus(bool acquire, bool skip_chip_select)
{
    if (!bus.semaphore.check_owner()) {
        return false;
    }
    const uint8_t controller = bus.controller();
    // Repeated acquires or releases change nothing and still return true, so the streams are
    // locked once and unlocked once.
    if (acquire && !cs_forced) {
        bus.dma_handle.lock();
        mcu::spi_acquire_bus(controller);
        bus.spicfg.chip_select = device_desc.chip_select;
        bus.spicfg.cr1 = uint16_t(freq_flag | mcu::spi_mode_bits(device_desc.mode));
        // The new configuration is already in place, so a running controller parks its clock at
        // this device's idle level before the chip is selected.
        bus.stop_peripheral();
        bus.start_peripheral();
        if (!skip_chip_select) {
            mcu::spi_select(controller);
        }
        cs_forced = true;
    } else if (!acquire && cs_forced) {
        // Must be given the same skip_chip_select as the acquire, or the chip select is left
        // unpaired. The steps undo the acquire in reverse, with the DMA streams given up last.
        if (!skip_chip_select) {
            mcu::spi_unselect(controller);
        }
        mcu::spi_release_bus(controller);
        cs_forced = false;
        bus.dma_handle.unlock(true);
    }
    return true;
}

// Starts the exchange and waits for its end; false on a time-out (the exchange is
// aborted). A controller without DMA moves the bytes in this thread.
bool SPIDevice::wait_exchange(const uint8_t *send, uint8_t *receive, uint32_t n, uint32_t timeout_us)
{
    if (mcu::spi_polled(bus.controller())) {
        count_transfer();
        return mcu::spi_exchange_polled(bus.controller(), n, send, receive);
    }
    // Held from before the start until the thread is suspended, so that a very short exchange
    // cannot finish before there is a waiter to resume.
    kernel::sys_lock();
    count_transfer();
    mcu::spi_start_exchange(bus.controller(), n, send, receive, SPIBus::transfer_done, &bus);
    // A kernel wait is at most 65 ms: a longer time-out is waited in pieces.
    kernel::Message msg = kernel::kMsgTimeout;
    while (msg == kernel::kMsgTimeout && timeout_us > 0) {
        const kernel::Interval step =
            timeout_us > kernel::kLongestWait ? kernel::kLongestWait : kernel::Interval(timeout_us);
        msg = kernel::suspend(bus.waiter, step);
        timeout_us -= step;
    }
    kernel::sys_unlock();
    if (msg == kernel::kMsgTimeout) {
        // The exchange has to end before returning, because the buffers may be on the caller's
        // stack.
        mcu::spi_abort(bus.controller());
        return false;
    }
    return true;
}

bool SPIDevice::do_transfer(const uint8_t *send, uint8_t *receive, uint32_t n)
{
    // Remembered so that a transfer inside a caller's own selection leaves the chip selected,
    // while a lone one releases it.
    const bool was_acquired = cs_forced;
    if (!set_chip_select(true)) {
        return false;
    }
    const uint8_t *send_buf = send;
    uint8_t *receive_buf = receive;
    if (!bus.bouncebuffer_setup(send_buf, n, receive_buf, n)) {
        set_chip_select(was_acquired);
        return false;
    }
    const bool ok = wait_exchange(send_buf, receive_buf, n, transfer_timeout_us(n));
    if (!ok && !hal.scheduler->in_expected_delay()) {
        NV::internalerror().error(NV_InternalError::error_t::spi_fail, __LINE__);
    }
    // Runs after a time-out as well, and while the bus is still held.
    bus.bouncebuffer_finish(send_buf, receive_buf, n);
    set_chip_select(was_acquired);
    return ok;
}

bool SPIDevice::transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive)
{
    if (!bus.semaphore.check_owner()) {
        return false;
    }
    const bool no_send = send == nullptr || n_send == 0;
    const bool no_receive = receive == nullptr || n_receive == 0;
    // One exchange is enough when the buffer is used in place or when one direction is absent; a
    // missing side is passed on as null.
    if ((send == receive && n_send == n_receive) || no_send || no_receive) {
        return do_transfer(no_send ? nullptr : send, no_receive ? nullptr : receive,
                           no_receive ? n_send : n_receive);
    }
    // Separate buffers: the send bytes go first, then zeros while the answer comes in.
    const uint32_t total = n_send + n_receive;
    // To send 1 byte and read 2, three bytes are exchanged: the command and two zeros. The byte
    // received during the command is dropped and the last two are copied out.
    WorkBuffer buf(total);
    if (buf.data == nullptr) {
        return false;
    }
    memcpy(buf.data, send, n_send);
    memset(buf.data + n_send, 0, n_receive);
    if (!do_transfer(buf.data, buf.data, total)) {
        return false;
    }
    memcpy(receive, buf.data + n_send, n_receive);
    return true;
}

bool SPIDevice::transfer_fullduplex(const uint8_t *send, uint8_t *receive, uint32_t n)
{
    if (!bus.semaphore.check_owner()) {
        return false;
    }
    // Exchanging in a copy leaves the send data unchanged, lets the two buffers overlap, and
    // writes the receive buffer only on success.
    WorkBuffer buf(n);
    if (buf.data == nullptr) {
        return false;
    }
    memcpy(buf.data, send, n);
    if (!do_transfer(buf.data, buf.data, n)) {
        return false;
    }
    memcpy(receive, buf.data, n);
    return true;
}

bool SPIDevice::clock_pulse(uint32_t n)
{
    const bool acquire_here = !cs_forced;
    if (acquire_here) {
        bus.semaphore.take_blocking();
        // Without a chip select the clocks reach no selected device; if the caller already holds
        // the chip, it stays selected during the pulses.
        acquire_bus(true, true);
    }
    const bool ok = wait_exchange(nullptr, nullptr, n, (n + CLOCK_PULSE_TIMEOUT_BYTES) * 32);
    if (acquire_here) {
        acquire_bus(false, true);
        bus.semaphore.give();
    }
    return ok;
}

NV_HAL::Device::PeriodicHandle SPIDevice::register_periodic_callback(uint32_t period_usec, PeriodicCb cb)
{
    return bus.register_periodic_callback(period_usec, cb, this);
}

bool SPIDevice::adjust_periodic_callback(PeriodicHandle handle, uint32_t period_usec)
{
    return bus.adjust_timer(handle, period_usec);
}

SPIDeviceManager::~SPIDeviceManager()
{
    while (buses != nullptr) {
        SPIBus *b = buses;
        // The link is read before the bus that contains it is deleted. Devices keep a reference to
        // their bus, so they must be gone by now.
        buses = b->next;
        delete b;
    }
}

SPIBus *SPIDeviceManager::find_or_create_bus(uint8_t bus_index)
{
    for (SPIBus *b = buses; b != nullptr; b = b->next) {
        if (b->bus == bus_index) {
            return b;
        }
    }
    // One object per index, because devices on the same controller must share its semaphore,
    // configuration and waiter.
    SPIBus *b = new SPIBus(bus_index);
    if (b == nullptr) {
        return nullptr;
    }
    b->next = buses;
    buses = b;
    return b;
}

NV_HAL::OwnPtr<NV_HAL::SPIDevice> SPIDeviceManager::get_device(const char *name)
{
    for (SPIDesc &desc : device_table) {
        if (strcmp(desc.name, name) != 0) {
            continue;
        }
        SPIBus *b = find_or_create_bus(desc.bus);
        if (b == nullptr) {
            return nullptr;
        }
        // Each call makes a separate device with its own speed and selection state, even for the
        // same name.
        return NV_HAL::OwnPtr<NV_HAL::SPIDevice>(new SPIDevice(*b, desc));
    }
    return nullptr;
}

void SPIDeviceManager::set_register_rw_callback(const char *name, NV_HAL::Device::RegisterRWCb callback)
{
    for (SPIDesc &desc : device_table) {
        if (strcmp(desc.name, name) == 0) {
            // Kept in the table and read by the SPIDevice constructor, so devices already created
            // do not get it.
            desc.register_rw_cb = callback;
            return;
        }
    }
}

}  // namespace ChibiOS
