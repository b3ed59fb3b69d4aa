/*
 * Finds out which protocol a receiver speaks and passes on its channel values. Pulses and serial
 * bytes both go through process_input(), which offers them to the enabled decoders until
 * try_lock() accepts one, then feeds that one alone until a new search begins. new_input() drives
 * the rest: it reads the added port, updates the decoders, looks at DroneCAN, then returns and
 * clears the new-input flag. The decoders sit in an array indexed by protocol, which init() must
 * fill before anything can lock; null entries are skipped.
 */
#include "io/rc_protocol/rc_protocol.h"

#include <new>

#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/rc_input.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/rc_protocol_crsf.h"
#include "io/rc_protocol/rc_protocol_dronecan.h"
#include "io/rc_protocol/rc_protocol_dsm.h"
#include "io/rc_protocol/rc_protocol_fport.h"
#include "io/rc_protocol/rc_protocol_ghst.h"
#include "io/rc_protocol/rc_protocol_ibus.h"
#include "io/rc_protocol/rc_protocol_ppmsum.h"
#include "io/rc_protocol/rc_protocol_sbus.h"
#include "io/rc_protocol/rc_protocol_srxl.h"
#include "io/rc_protocol/rc_protocol_srxl2.h"
#include "io/rc_protocol/rc_protocol_st24.h"
#include "io/rc_protocol/rc_protocol_sumd.h"

namespace {

// The port option that inverts the receive line.
constexpr uint16_t OPTION_RX_INVERT = 1U << 0;
// Ring sizes of every line setting.
constexpr uint16_t SERIAL_BUFFER_SIZE = 128;

// Indexed by rcprotocol_t, so the order has to follow that enum; SBUS and SBUS_NI report the same
// name.
const char *const protocol_names[NV_RCProtocol::NONE] = {
    "PPM", "IBUS", "SBUS", "SBUS", "DSM", "SUMD", "SRXL", "SRXL2",
    "CRSF", "ST24", "FPORT", "FPORT2", "FastSBUS", "DroneCAN", "GHST",
};

}  // namespace

// The settings check_added_uart() steps through while searching, in this order and back to the
// first after the last. Each row gives baud rate, parity, stop bits and receive inversion.
const NV_RCProtocol::SerialConfig NV_RCProtocol::serial_configs[NUM_SERIAL_CONFIGS] = {
    {115200, 0, 1, false},
    {115200, 0, 1, true},
    {100000, 2, 2, true},
    {200000, 2, 2, true},
    {416666, 0, 1, false},
    {2000000, 0, 1, false},
};

// The port restarts from its saved settings at every begin, which drops the parity, so
// the parity is set after it.
void NV_RCProtocol::SerialConfig::apply_to_uart(NV_HAL::UARTDriver *uart) const
{
    // Only the inversion bit changes and the port's other options are kept. It has to be cleared
    // as well as set: the 200000 baud row inverts, the 416666 row after it does not.
    const uint16_t options = uart->get_options();
    uart->set_options(invert_rx ? uint16_t(options | OPTION_RX_INVERT) : uint16_t(options & ~OPTION_RX_INVERT));
    uart->begin(baud, SERIAL_BUFFER_SIZE, SERIAL_BUFFER_SIZE);
    uart->configure_parity(parity);
    uart->set_stop_bits(stop_bits);
}

void NV_RCProtocol::init()
{
    // When memory runs out the nothrow form leaves a null entry, so one decoder is missing and the
    // others still work.
    backend[PPMSUM] = new (std::nothrow) NV_RCProtocol_PPMSum(*this);
    backend[IBUS] = new (std::nothrow) NV_RCProtocol_IBUS(*this);
    backend[SBUS] = new (std::nothrow) NV_RCProtocol_SBUS(*this, true, 100000);
    backend[SBUS_NI] = new (std::nothrow) NV_RCProtocol_SBUS(*this, false, 100000);
    backend[DSM] = new (std::nothrow) NV_RCProtocol_DSM(*this);
    backend[SUMD] = new (std::nothrow) NV_RCProtocol_SUMD(*this);
    backend[SRXL] = new (std::nothrow) NV_RCProtocol_SRXL(*this);
    backend[SRXL2] = new (std::nothrow) NV_RCProtocol_SRXL2(*this);
    backend[CRSF] = new (std::nothrow) NV_RCProtocol_CRSF(*this);
    backend[ST24] = new (std::nothrow) NV_RCProtocol_ST24(*this);
    backend[FPORT] = new (std::nothrow) NV_RCProtocol_FPort(*this);
    backend[FPORT2] = new (std::nothrow) NV_RCProtocol_FPort2(*this);
    backend[FASTSBUS] = new (std::nothrow) NV_RCProtocol_SBUS(*this, true, 200000);
    backend[DRONECAN] = new (std::nothrow) NV_RCProtocol_DroneCAN(*this);
    backend[GHST] = new (std::nothrow) NV_RCProtocol_GHST(*this);
}

bool NV_RCProtocol::requires_3_frames(rcprotocol_t p)
{
    // These lock once their count reaches 3, the others at their first frame. A protocol not
    // listed here falls into the one-frame group.
    switch (p) {
    case PPMSUM:
    case SBUS:
    case SBUS_NI:
    case DSM:
    case CRSF:
    case FPORT:
    case FPORT2:
    case FASTSBUS:
    case GHST:
        return true;
    default:
        return false;
    }
}

void NV_RCProtocol::refresh_enabled_protocols()
{
    rc_protocols_mask = RC_Channels::enabled_protocols();
}

bool NV_RCProtocol::protocol_enabled(rcprotocol_t protocol) const
{
    // Bit 0 enables every protocol, otherwise protocol n has bit n + 1: a mask of 8 has bit 3 set
    // and enables only protocol 2, SBUS. The bound of 31 keeps the shift below 32.
    return (rc_protocols_mask & 1U) != 0 || (protocol < 31 && (rc_protocols_mask & (1U << (protocol + 1))) != 0);
}

bool NV_RCProtocol::should_search(uint32_t now_ms) const
{
    const RC_Channels *channels = RC_Channels::get_singleton();
    const bool multi_receiver =
        channels != nullptr && channels->option_is_enabled(RC_Channels::Option::MULTI_RECEIVER_SUPPORT);
    // Without multi-receiver support silence does not reopen the search, so a receiver that comes
    // back is still on its locked decoder.
    if (_detected_protocol != NONE && !multi_receiver) {
        return false;
    }
    // Unsigned subtraction stays right when the millisecond clock wraps: now 5 and last input
    // 4294967290 give 11 ms.
    return now_ms - _last_input_ms >= SEARCH_SILENCE_MS;
}

bool NV_RCProtocol::try_lock(rcprotocol_t p, uint32_t frames_before, uint32_t inputs_before, uint32_t now_ms,
                             bool from_bytes)
{
    NV_RCProtocol_Backend &b = *backend[p];
    const uint32_t frames = b.get_rc_frame_count();
    // The count must have moved during this very offer, so old frames cannot cause a lock. A
    // three-frame protocol going from 1 to 2 is refused, from 2 to 3 it locks.
    if (frames == frames_before || (requires_3_frames(p) && frames < 3)) {
        return false;
    }
    // A frame can count without being new input, so a lock alone does not report any.
    _new_input = inputs_before != b.get_rc_input_count();
    _detected_protocol = p;
    // Every count restarts, the winner's included, so a later search needs fresh frames instead of
    // adding to leftovers.
    for (NV_RCProtocol_Backend *other : backend) {
        if (other != nullptr) {
            other->reset_rc_frame_count();
        }
    }
    _last_input_ms = now_ms;
    _detected_with_bytes = from_bytes;
    if (from_bytes) {
        // The receiver is on the serial port: the pin is not listened to again.
        hal.rcin->pulse_input_enable(false);
    }
    return true;
}

// What pulses and bytes share: RC_PROTOCOLS read again, a lock of a protocol no longer
// enabled dropped, then the input to the locked decoder, or, while searching, to every
// enabled decoder in protocol order until one locks. True when the input went to the
// locked decoder or made one lock.
template <typename Offer>
bool NV_RCProtocol::process_input(uint32_t now_ms, bool from_bytes, Offer offer)
{
    // Judged before a disabled lock is dropped below. Dropping it leaves NONE, which fails the
    // locked test, so the search loop runs at once without waiting for silence.
    const bool searching = should_search(now_ms);
    refresh_enabled_protocols();
    if (_detected_protocol != NONE && !protocol_enabled(_detected_protocol)) {
        _detected_protocol = NONE;
    }
    if (_detected_protocol != NONE && !searching) {
        NV_RCProtocol_Backend *locked = backend[_detected_protocol];
        if (_detected_with_bytes != from_bytes || locked == nullptr) {
            return false;  // the receiver locked is on the other input
        }
        offer(*locked);
        // Only new input renews the time; bytes that yield none let the silence grow, which can
        // reopen the search with multi-receiver support.
        if (locked->new_input()) {
            _new_input = true;
            _last_input_ms = now_ms;
        }
        return true;
    }
    for (uint8_t i = 0; i < NONE; i++) {
        const rcprotocol_t p = rcprotocol_t(i);
        if (backend[p] == nullptr || !protocol_enabled(p)) {
            continue;
        }
        // Both counts are taken before the offer because try_lock() judges by the difference.
        const uint32_t frames = backend[p]->get_rc_frame_count();
        const uint32_t inputs = backend[p]->get_rc_input_count();
        offer(*backend[p]);
        if (try_lock(p, frames, inputs, now_ms, from_bytes)) {
            return true;
        }
    }
    return false;
}

void NV_RCProtocol::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    process_input(NV_HAL::millis(), false,
                  [&](NV_RCProtocol_Backend &b) { b.process_pulse(width_s0, width_s1); });
}

bool NV_RCProtocol::process_byte(uint8_t byte, uint32_t baudrate)
{
    // One clock read serves every decoder offered this byte.
    const uint64_t now_us = NV_HAL::micros64();
    return process_input(uint32_t(now_us / 1000U), true,
                         [&](NV_RCProtocol_Backend &b) { b.process_byte(byte, baudrate, now_us); });
}

void NV_RCProtocol::process_handshake(uint32_t baudrate)
{
    // A nonzero input time means some receiver has already been heard, so the handshake stays off
    // even after its lock was dropped.
    if (_detected_protocol != NONE || _last_input_ms != 0) {
        return;
    }
    for (NV_RCProtocol_Backend *b : backend) {
        if (b != nullptr) {
            b->process_handshake(baudrate);
        }
    }
}

void NV_RCProtocol::add_uart(NV_HAL::UARTDriver *uart)
{
    added.uart = uart;
    // The port is only marked here; the next check_added_uart() that gets past its early returns
    // opens it.
    added.opened = false;
    uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
}

void NV_RCProtocol::check_added_uart()
{
    if (added.uart == nullptr) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    const bool searching = should_search(now);
    if (!searching && !_detected_with_bytes) {
        return;  // a receiver on the pin is locked
    }
    const SerialConfig &config = serial_configs[added.config_num];
    if (!added.opened) {
        // The time restarts with each opening, so every setting gets its full trial.
        added.opened = true;
        added.last_config_change_ms = now;
        config.apply_to_uart(added.uart);
    }
    refresh_enabled_protocols();
    process_handshake(config.baud);

    uint32_t n = added.uart->available();
    // Bounds the work of one call; bytes beyond the limit stay in the port's buffer for the next.
    if (n > MAX_BYTES_PER_READ) {
        n = MAX_BYTES_PER_READ;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint8_t b;
        if (added.uart->read(b)) {
            process_byte(b, config.baud);
        }
    }

    const bool config_expired = now - added.last_config_change_ms > CONFIG_CHANGE_MS;
    if (searching && config_expired) {
        // Index 5, 2000000 baud, is followed by index 0. Clearing the opened flag makes the next
        // call apply the new setting.
        added.config_num = uint8_t((added.config_num + 1) % NUM_SERIAL_CONFIGS);
        added.opened = false;
    } else if (!searching && _detected_protocol != NONE && config_expired && backend[_detected_protocol] != nullptr &&
               !backend[_detected_protocol]->is_rx_active()) {
        added.opened = false;  // the same setting again
    }
}

// DroneCAN frames arrive on the CAN thread rather than as pulses or bytes: the first one
// locks the protocol without being new input.
void NV_RCProtocol::handle_dronecan_input(uint32_t now_ms, bool searching)
{
    NV_RCProtocol_Backend *dronecan = backend[DRONECAN];
    if (dronecan == nullptr) {
        return;
    }
    // With another protocol locked and no search running, neither branch applies and DroneCAN
    // input is ignored.
    if (searching) {
        if (dronecan->new_input()) {
            _detected_protocol = DRONECAN;
            _last_input_ms = now_ms;
        }
    } else if (_detected_protocol == DRONECAN) {
        _new_input = dronecan->new_input();
        if (_new_input) {
            _last_input_ms = now_ms;
        }
    }
}

bool NV_RCProtocol::new_input()
{
    // The port is read first, so a frame completed by its bytes is reported by this same call.
    check_added_uart();
    for (NV_RCProtocol_Backend *b : backend) {
        if (b != nullptr) {
            b->update();
        }
    }
    // The clock is read again because the port's bytes may just have set the input time. An older
    // reading would make the unsigned difference wrap to a huge value and look like a long
    // silence.
    const uint32_t now = NV_HAL::millis();
    handle_dronecan_input(now, should_search(now));
    // Reading clears the flag, so several frames between two calls are reported as one.
    const bool ret = _new_input;
    _new_input = false;
    return ret;
}

uint8_t NV_RCProtocol::num_channels()
{
    return _detected_protocol != NONE && backend[_detected_protocol] != nullptr
               ? backend[_detected_protocol]->num_channels()
               : 0;
}

void NV_RCProtocol::read(uint16_t *pwm, uint8_t n)
{
    // Without a locked decoder the caller's array is left as it was, not zeroed.
    if (_detected_protocol != NONE && backend[_detected_protocol] != nullptr) {
        backend[_detected_protocol]->read(pwm, n);
    }
}

int16_t NV_RCProtocol::get_RSSI()
{
    return _detected_protocol != NONE && backend[_detected_protocol] != nullptr
               ? backend[_detected_protocol]->get_RSSI()
               : -1;
}

int16_t NV_RCProtocol::get_rx_link_quality()
{
    return _detected_protocol != NONE && backend[_detected_protocol] != nullptr
               ? backend[_detected_protocol]->get_rx_link_quality()
               : -1;
}

const char *NV_RCProtocol::protocol_name_from_protocol(rcprotocol_t protocol)
{
    // NONE is also the table's size, so this test keeps the index in range; protocol_name()
    // therefore returns null while nothing is locked.
    return protocol < NONE ? protocol_names[protocol] : nullptr;
}

const char *NV_RCProtocol::protocol_name()
{
    return protocol_name_from_protocol(_detected_protocol);
}

void NV_RCProtocol::start_bind()
{
    // Every decoder is asked, not just a locked one, so binding works before any receiver has been
    // detected.
    for (NV_RCProtocol_Backend *b : backend) {
        if (b != nullptr) {
            b->start_bind();
        }
    }
}

NV_RCProtocol &NV::RC()
{
    static NV_RCProtocol rc;
    static bool attached = false;
    if (!attached) {
        // Set before the two calls, so a nested call of RC() from either would not attach again.
        attached = true;
        hal_chibios_rcin().set_front_end(&rc);
        NV_SerialManager::set_rc_input_user(&rc);
    }
    return rc;
}
