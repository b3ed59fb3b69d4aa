// The system around the passthrough, reduced to what it calls: a clock that moves only
// when the passthrough waits, no ground station, no serial manager, no telemetry store,
// and servo outputs that hold a disabled mask.
#include "tests/io/blheli/fuzz/blheli_fuzz_board.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/motors/motors.h"
#include "core/common/fwversion.h"
#include "core/crc/crc.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs.h"
#include "io/srv_channel/srv_channels.h"

namespace {

// A failed check traps, so libFuzzer reports it as a crash and keeps the input that caused it.
void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Simulated time in microseconds. Only the two delays and Output::serial_read_bytes() advance it,
// and Board::reset() leaves it alone, so it runs on from one input to the next.
uint64_t now_us = 1000;

class Scheduler : public NV_HAL::Scheduler {
public:
    void init() override {}
    void delay(uint16_t ms) override { now_us += uint64_t(ms) * 1000; }
    void delay_microseconds(uint16_t us) override { now_us += us; }
    void register_timer_process(Functor) override {}
    void register_io_process(Functor) override {}
    void register_timer_failsafe(TimerFailsafe, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    // A reboot request ends the process and so counts as a finding, as does panic() below.
    void reboot(bool) override { abort(); }
    bool in_main_thread() const override { return true; }
    // Refusing the thread keeps all the work on the fuzzer's own thread, in step with
    // in_main_thread().
    bool thread_create(Functor, const char *, uint32_t, priority_base, int8_t) override { return false; }
};

class Util : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
};

Scheduler scheduler;
Util util;
blheli_fuzz::Output *output_driver;

class FuzzHAL : public NV_HAL::HAL {
public:
    explicit FuzzHAL(const Drivers &d) : NV_HAL::HAL(d) {}
    void run(int, char *const[], Callbacks *) const override {}
};

// The driver and the HAL are function statics, so both exist by the time the global `hal` is bound
// to the result.
const NV_HAL::HAL &make_hal()
{
    static blheli_fuzz::Output output;
    output_driver = &output;
    NV_HAL::HAL::Drivers d{};
    d.scheduler = &scheduler;
    d.util = &util;
    d.rcout = &output;
    static const FuzzHAL the_hal(d);
    return the_hal;
}

// Raw storage, so that reset() can destroy the passthrough and build a new one at the same
// address, where Board::blheli still refers to it.
alignas(NV_BLHeli) uint8_t blheli_storage[sizeof(NV_BLHeli)];

// Sets the group's parameter `name` of the passthrough.
void set_param(NV_BLHeli &b, const char *name, int32_t value)
{
    // The table ends at the row of type NONE. Names are compared without the group's prefix, and
    // an unknown name sets nothing.
    for (const NV_Param::GroupInfo *row = NV_BLHeli::var_info; row->type != nv_var_type::NONE; row++) {
        if (strcmp(row->name, name) != 0) {
            continue;
        }
        void *p = reinterpret_cast<uint8_t *>(&b) + row->offset;
        switch (row->type) {
        case nv_var_type::INT8:
            static_cast<NV_Int8 *>(p)->set(int8_t(value));
            break;
        case nv_var_type::INT16:
            static_cast<NV_Int16 *>(p)->set(int16_t(value));
            break;
        // Any type other than the two above is written as 32-bit, so only integer parameters may
        // be set through here.
        default:
            static_cast<NV_Int32 *>(p)->set(value);
            break;
        }
    }
}

}  // namespace

const NV_HAL::HAL &hal = make_hal();

// --- What the passthrough calls --------------------------------------------------------

namespace NV_HAL {
// The division comes before the cut to 32 bits, so millis() runs on when micros() wraps, after
// about 71 minutes of simulated time.
uint32_t millis() { return uint32_t(now_us / 1000); }
uint32_t micros() { return uint32_t(now_us); }
uint64_t micros64() { return now_us; }
void panic(const char *, ...) { abort(); }
void gcs_send_text(uint8_t, const char *, ...) {}
}  // namespace NV_HAL

void console_printf(const char *, ...) {}
// The board's memory, which the passthrough never asks for.
size_t mem_available() { return 0; }
void *malloc_type(size_t, uint8_t) { return nullptr; }
void free_type(void *, size_t, uint8_t) {}
kernel::Heap *allocate_heap_memory(size_t) { return nullptr; }
void *heap_realloc(kernel::Heap *, void *, size_t, size_t) { return nullptr; }
void *std_realloc(void *, size_t) { return nullptr; }
ExpectDelay::ExpectDelay(uint32_t) {}
ExpectDelay::~ExpectDelay() {}
void NV_Param::save(bool) {}
// No defaults are applied from the parameter table, so reset() sets explicitly the values the
// target relies on.
void NV_Param::setup_object_defaults(const void *, const GroupInfo *) {}

NV_ESC_Telem_Backend::NV_ESC_Telem_Backend() : _frontend(nullptr) {}
void NV_ESC_Telem_Backend::update_rpm(uint8_t, float, float) {}
void NV_ESC_Telem_Backend::update_telem_data(uint8_t, const TelemetryData &, uint16_t) {}

GCS *GCS::_singleton;
// The link is never asked for its bytes: the fuzz target calls protocol_handler() itself.
bool GCS::install_alternative_protocol(mavlink_channel_t, GCS_MAVLINK::protocol_handler_fn_t) { return false; }
bool NV_Motors::is_digital_pwm_type() const { return false; }
namespace NV {
NV_SerialManager *serialmanager() { return nullptr; }
NV_Motors *motors() { return nullptr; }
const NV_FWVersion &fwversion()
{
    static const NV_FWVersion version{};
    return version;
}
}  // namespace NV
NV_HAL::UARTDriver *NV_SerialManager::find_serial(SerialProtocol, uint8_t) const { return nullptr; }

uint32_t SRV_Channels::disabled_mask;
uint32_t SRV_Channels::digital_mask;
SRV_Channels *SRV_Channels::_singleton;
void SRV_Channels::set_digital_outputs(uint32_t, uint32_t) {}
bool SRV_Channels::have_digital_outputs(uint32_t) { return false; }
NV_HAL::RCOutput::DshotEscType SRV_Channels::get_dshot_esc_type() { return NV_HAL::RCOutput::DSHOT_ESC_NONE; }

// --- The board ---------------------------------------------------------------------------

namespace blheli_fuzz {

void Output::write(uint8_t chan, uint16_t period_us)
{
    // Four ESCs on outputs 0-3; a value below the lowest throttle is stop.
    require(chan < 4);
    // 0 and 1000 pass, 1 and 999 trap. There is no upper limit here.
    require(period_us == 0 || period_us >= 1000);
    values[chan] = period_us;
    writes++;
}

uint16_t Output::serial_read_bytes(uint8_t *buf, uint16_t len)
{
    // The whole buffer the caller offers is written, so that one too small shows.
    memset(buf, 0xA5, len);
    // Each read costs 10 ms of simulated time, so a caller that waits against the clock reaches
    // its time-out although nothing ever answers.
    now_us += 10000;
    return 0;
}

// Builds a first passthrough at once, because reset() starts by destroying the one in the storage.
Board::Board() : blheli(*new (blheli_storage) NV_BLHeli()) {}

// Rebuilding the object drops all protocol state of the previous input, so a crash depends less on
// what ran before. The parameters are set before init() so that it runs with them.
void Board::reset()
{
    blheli.~NV_BLHeli();
    new (blheli_storage) NV_BLHeli();
    // Bits 0 to 3, the four ESCs. Output::write() traps on channel 4 and above, so a wider mask
    // needs a wider check there.
    set_param(blheli, "MASK", 0xF);
    set_param(blheli, "POLES", 14);
    set_param(blheli, "DEBUG", 1);
    blheli.init(0, NV_HAL::RCOutput::MODE_PWM_NONE);
    SRV_Channels::set_disabled_channel_mask(0);
    // The port outlives the passthrough, so its keys and sent bytes are cleared here. `checked` is
    // an index into tx and must go back to 0 with it.
    port.lock_port(0, 0);
    port.tx.clear();
    checked = 0;
}

// Walks the unchecked part of tx frame by frame, so several replies in one call are fine. As the
// target calls this after every input byte, a reply spread over two calls of protocol_handler()
// would trap as incomplete.
void Board::check_replies()
{
    const std::vector<uint8_t> &tx = port.tx;
    while (checked < tx.size()) {
        const size_t left = tx.size() - checked;
        const uint8_t *f = &tx[checked];
        if (f[0] == '$') {
            // A reply is written whole: "$M>", size, command, payload, checksum.
            require(left >= 6 && f[1] == 'M' && f[2] == '>' && left >= size_t(f[3]) + 6);
            uint8_t checksum = 0;
            for (size_t i = 3; i < size_t(f[3]) + 5; i++) {
                checksum ^= f[i];
            }
            // The checksum covers size, command and payload. With a payload of 3, bytes 3 to 7 are
            // XORed, byte 8 holds the result and the frame is 9 bytes long.
            require(checksum == f[f[3] + 5]);
            checked += size_t(f[3]) + 6;
        } else {
            // Eight bytes are enough to read the length at f[4]. The full length is checked again
            // once it is known.
            require(f[0] == 0x2E && left >= 8);
            // A length byte of 0 means 256, which makes a frame of 264 bytes. The CRC covers the
            // five header bytes, the data and the ack: with n = 1 that is 7 bytes, with the CRC in
            // bytes 7 and 8.
            const size_t n = f[4] == 0 ? 256 : f[4];
            require(left >= n + 8);
            const uint16_t crc = crc_xmodem(f, n + 6);
            require(f[n + 6] == uint8_t(crc >> 8) && f[n + 7] == uint8_t(crc));
            checked += n + 8;
        }
    }
}

Board &board()
{
    // Built at the first call, from inside the fuzz target, when the global `hal` is already in
    // place. All inputs share it, so each must begin with reset().
    static Board b;
    return b;
}

}  // namespace blheli_fuzz
