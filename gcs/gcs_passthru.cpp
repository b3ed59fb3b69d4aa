// Serial passthrough: the bytes of one serial port go out on another and back, for
// example from the USB port to a peripheral's port to update its firmware.
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "board/hal/semaphores.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs.h"

namespace {

// After the start the ports keep their protocols for a second, so that the
// acknowledgement of the parameter that started it still goes out.
constexpr uint32_t PASSTHRU_START_DELAY_MS = 1000;
constexpr uint16_t PASSTHRU_CHUNK = 64;

uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// Up to a chunk of what `from` received goes out on `to`; the count moved.
uint32_t move_bytes(NV_HAL::UARTDriver &from, NV_HAL::UARTDriver &to, uint32_t key)
{
    uint8_t buf[PASSTHRU_CHUNK];
    const uint32_t room = min_u32(PASSTHRU_CHUNK, to.txspace());
    if (room == 0) {
        return 0;
    }
    const int32_t n = from.read_locked(buf, uint16_t(room), key);
    if (n <= 0) {
        return 0;
    }
    to.write_locked(buf, size_t(n), key);
    return uint32_t(n);
}

// A port that runs at another rate than `baud` is reopened at it.
void restore_baud(NV_HAL::UARTDriver &port, uint32_t baud)
{
    if (port.get_baud_rate() != baud) {
        port.end();
        port.begin(baud);
    }
}

}  // namespace

void GCS::disable_passthru()
{
    _passthru.enabled = false;
    _passthru.port1->lock_port(0, 0);
    _passthru.port2->lock_port(0, 0);
    restore_baud(*_passthru.port1, _passthru.baud1);
    restore_baud(*_passthru.port2, _passthru.baud2);
}

void GCS::update_passthru()
{
    NV_SerialManager *serial_manager = NV::serialmanager();
    if (serial_manager == nullptr) {
        return;
    }
    WITH_SEMAPHORE(_passthru.sem);
    NV_HAL::UARTDriver *port1 = nullptr;
    NV_HAL::UARTDriver *port2 = nullptr;
    uint8_t timeout_s = 0;
    uint32_t baud1 = 0;
    uint32_t baud2 = 0;
    const bool configured = serial_manager->get_passthru(port1, port2, timeout_s, baud1, baud2);
    const uint32_t now_ms = NV_HAL::millis();

    if (!configured) {
        if (_passthru.enabled) {
            disable_passthru();
            send_text(MAV_SEVERITY_INFO, "Passthru disabled");
        }
        return;
    }
    if (!_passthru.enabled) {
        _passthru.port1 = port1;
        _passthru.port2 = port2;
        _passthru.start_ms = now_ms;
        _passthru.last_port1_data_ms = now_ms;
        _passthru.baud1 = baud1;
        _passthru.baud2 = baud2;
        _passthru.current_baud1 = baud1;
        _passthru.current_baud2 = baud2;
        _passthru.timeout_s = timeout_s;
        _passthru.enabled = true;
        send_text(MAV_SEVERITY_INFO, "Passthru enabled");
        if (!_passthru.timer_installed) {
            _passthru.timer_installed = true;
            hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&GCS::passthru_timer, GCS));
        }
        return;
    }
    if (_passthru.timeout_s != 0 && now_ms - _passthru.last_port1_data_ms > uint32_t(_passthru.timeout_s) * 1000U) {
        disable_passthru();
        serial_manager->disable_passthru();
        send_text(MAV_SEVERITY_INFO, "Passthru timed out");
    }
}

void GCS::passthru_timer()
{
    WITH_SEMAPHORE(_passthru.sem);
    if (!_passthru.enabled) {
        return;
    }
    NV_HAL::UARTDriver &port1 = *_passthru.port1;
    NV_HAL::UARTDriver &port2 = *_passthru.port2;
    if (_passthru.start_ms != 0) {
        if (NV_HAL::millis() - _passthru.start_ms < PASSTHRU_START_DELAY_MS) {
            return;
        }
        _passthru.start_ms = 0;
        port1.begin(_passthru.baud1);
        port2.begin(_passthru.baud2);
    }
    port1.lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);
    port2.lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);

    // A USB host sets the rate its side runs at; the other port follows it.
    const uint32_t usb_baud1 = port1.get_usb_baud();
    if (usb_baud1 != 0 && usb_baud1 != _passthru.current_baud2) {
        _passthru.current_baud2 = usb_baud1;
        port2.begin_locked(usb_baud1, 0, 0, PASSTHRU_LOCK_KEY);
    }
    const uint32_t usb_baud2 = port2.get_usb_baud();
    if (usb_baud2 != 0 && usb_baud2 != _passthru.current_baud1) {
        _passthru.current_baud1 = usb_baud2;
        port1.begin_locked(usb_baud2, 0, 0, PASSTHRU_LOCK_KEY);
    }

    if (move_bytes(port1, port2, PASSTHRU_LOCK_KEY) > 0) {
        _passthru.last_port1_data_ms = NV_HAL::millis();
    }
    move_bytes(port2, port1, PASSTHRU_LOCK_KEY);
}
