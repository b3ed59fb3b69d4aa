// Serial ESC telemetry: one DShot ESC at a time is asked (the telemetry bit of its next
// frame) and answers with a 10-byte frame on the shared telemetry wire: temperature (°C),
// voltage (0.01 V), current (0.01 A), consumption (mAh), eRPM / 100, all big-endian, and
// a CRC-8 (polynomial 0x07).
#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/crc/crc.h"
#include "io/blheli/blheli.h"
#include "io/srv_channel/srv_channels.h"

namespace {

constexpr uint32_t TELEM_BAUD = 115200;
// Ten bytes at 115200 baud take about 870 us (ten bits a byte), so a frame still short 1000 us
// after its first bytes were seen has lost some.
constexpr uint32_t PARTIAL_FRAME_TIMEOUT_US = 1000;
// Leaves time for a whole reply before another ESC is asked to use the shared wire.
constexpr uint32_t MIN_REQUEST_INTERVAL_US = 2000;
constexpr uint16_t ESC_TELEMETRY_FLAGS = NV_ESC_Telem_Backend::TEMPERATURE | NV_ESC_Telem_Backend::VOLTAGE |
                                         NV_ESC_Telem_Backend::CURRENT | NV_ESC_Telem_Backend::CONSUMPTION;

uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

}  // namespace

// The frame doesn't name its sender: it is credited to last_telem_esc, so this must run before
// update_telemetry() moves that on to the next ESC.
void NV_BLHeli::read_telemetry_packet()
{
    uint8_t buf[TELEM_FRAME];
    if (telem_uart->read(buf, TELEM_FRAME) < TELEM_FRAME) {
        return;
    }
    if (crc_crc8(buf, TELEM_FRAME - 1) != buf[TELEM_FRAME - 1]) {
        debug("ESC: Bad CRC on %u", unsigned(motor_map[last_telem_esc]));
        return;
    }
    // The ESC's index is its output number.
    const uint8_t esc = motor_map[last_telem_esc];
    const uint16_t poles = motor_poles.get() > 0 ? uint16_t(motor_poles.get()) : 1;
    // The raw value is eRPM / 100 and rpm is eRPM over pole pairs, hence 100 * 2 / poles: raw 700
    // with 14 poles gives 10000. The largest product, 65535 * 200, fits 32 bits.
    const uint32_t rpm = uint32_t(be16(&buf[7])) * 200U / poles;
    hal.rcout->set_active_escs_mask(1U << esc);
    update_rpm(esc, float(rpm), 0.0f);

    TelemetryData t{};
    t.temperature_cdeg = int16_t(buf[0] * 100);
    t.voltage = float(be16(&buf[1])) * 0.01f;
    t.current = float(be16(&buf[3])) * 0.01f;
    t.consumption_mah = float(be16(&buf[5]));
    update_telem_data(esc, t, ESC_TELEMETRY_FLAGS);

    if (debug_level.get() >= 2) {
        console_printf("ESC[%u] T=%u V=%f C=%f con=%f RPM=%u e=%.1f t=%u\n", unsigned(esc),
                       unsigned(t.temperature_cdeg), double(t.voltage), double(t.current),
                       double(t.consumption_mah), unsigned(rpm), double(hal.rcout->get_erpm_error_rate(esc)),
                       unsigned(NV_HAL::millis()));
    }
}

void NV_BLHeli::update_telemetry()
{
    // The checks on num_motors and telem_rate also keep the interval's divisor below from being
    // zero.
    if (telem_uart == nullptr || SRV_Channels::get_digital_outputs() == 0 || num_motors == 0 ||
        telem_rate.get() <= 0) {
        return;
    }
    if (!telem_uart_started) {
        telem_uart->begin(TELEM_BAUD);
        telem_uart_started = true;
    }
    const uint32_t now = NV_HAL::micros();
    const uint32_t waiting = telem_uart->available();
    // With more than one frame's bytes waiting the frame's start is unknown, so all of them go.
    if (waiting > TELEM_FRAME) {
        telem_uart->discard_input();
        return;
    }
    if (waiting > 0 && waiting < TELEM_FRAME) {
        if (partial_frame_us == 0) {
            partial_frame_us = now;
        } else if (now - partial_frame_us >= PARTIAL_FRAME_TIMEOUT_US) {
            telem_uart->discard_input();
            partial_frame_us = 0;
        }
        return;
    }
    if (waiting == TELEM_FRAME) {
        read_telemetry_packet();
        partial_frame_us = 0;
    }

    // The rate counts per motor: 10 Hz with four motors gives a request every 25000 us, while 200
    // Hz would give 1250 and is raised to 2000.
    uint32_t interval = 1000000U / (uint32_t(telem_rate.get()) * num_motors);
    if (interval < MIN_REQUEST_INTERVAL_US) {
        interval = MIN_REQUEST_INTERVAL_US;
    }
    if (now - last_telem_request_us < interval) {
        return;
    }
    // The next digital ESC after the last one asked.
    uint8_t next = last_telem_esc;
    // Ends at a digital output or back at the starting ESC, which is itself tried last; the check
    // after the loop catches the case where none is digital.
    do {
        next = uint8_t((next + 1) % num_motors);
        if (SRV_Channels::have_digital_outputs(1U << motor_map[next])) {
            break;
        }
    } while (next != last_telem_esc);
    if (!SRV_Channels::have_digital_outputs(1U << motor_map[next])) {
        return;
    }
    hal.rcout->set_telem_request_mask(1U << motor_map[next]);
    last_telem_esc = next;
    last_telem_request_us = now;
}
