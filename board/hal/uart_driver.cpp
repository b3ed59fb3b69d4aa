/*
 * Checks the lock keys, then hands port operations to the driver's underscore operations. Plain
 * calls pass only while the keys they check are 0; the locked forms also pass with the key that
 * holds the lock. A refused call has no effect and reports 0 or false where it returns a value, so
 * it looks like an idle port.
 */
#include "board/hal/uart_driver.h"

#include <cstring>

#include "board/hal/system.h"

namespace NV_HAL {

void UARTDriver::begin(uint32_t baud)
{
    begin(baud, 0, 0);
}

void UARTDriver::begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space)
{
    if (lock_write_key.load() == 0) {
        _begin(baud, rx_space, tx_space);
    }
}

void UARTDriver::begin_locked(uint32_t baud, uint16_t rx_space, uint16_t tx_space, uint32_t key)
{
    if (unlocked_or(lock_write_key, key)) {
        _begin(baud, rx_space, tx_space);
    }
}

void UARTDriver::end()
{
    // Either key blocks this, so a user holding just the read side keeps the port open.
    if (lock_write_key.load() == 0 && lock_read_key.load() == 0) {
        _end();
    }
}

void UARTDriver::flush()
{
    if (lock_write_key.load() == 0 && lock_read_key.load() == 0) {
        _flush();
    }
}

bool UARTDriver::lock_port(uint32_t write_key, uint32_t read_key)
{
    // Both sides are tested before either is stored, so a refusal on the read key leaves the write
    // key as it was.
    if (!may_take(lock_write_key.load(), write_key) || !may_take(lock_read_key.load(), read_key)) {
        return false;
    }
    lock_write_key = write_key;
    lock_read_key = read_key;
    return true;
}

size_t UARTDriver::write(uint8_t byte)
{
    return write(&byte, 1);
}

size_t UARTDriver::write(const uint8_t *data, size_t length)
{
    return lock_write_key.load() != 0 ? 0 : _write(data, length);
}

size_t UARTDriver::write(const char *text)
{
    return write(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

size_t UARTDriver::write_locked(const uint8_t *data, size_t length, uint32_t key)
{
    return unlocked_or(lock_write_key, key) ? _write(data, length) : 0;
}

int32_t UARTDriver::read(uint8_t *buffer, uint16_t count)
{
    // Key 0 never equals a held key, so this reads only while the read side is unlocked.
    return read_locked(buffer, count, 0);
}

int32_t UARTDriver::read_locked(uint8_t *buffer, uint16_t count, uint32_t key)
{
    return unlocked_or(lock_read_key, key) ? _read(buffer, count) : 0;
}

bool UARTDriver::read(uint8_t &byte)
{
    return read(&byte, 1) > 0;
}

uint32_t UARTDriver::available()
{
    return lock_read_key.load() != 0 ? 0 : _available();
}

bool UARTDriver::discard_input()
{
    return lock_read_key.load() != 0 ? false : _discard_input();
}

bool UARTDriver::set_options(uint16_t new_options)
{
    options = new_options;
    return new_options == 0;
}

uint64_t UARTDriver::receive_time_constraint_us(uint16_t)
{
    // The time of the call stands in for the arrival time, whatever the byte count.
    return micros64();
}

}  // namespace NV_HAL
