/*
 * Lets a configuration tool on a MAVLink port talk to the ESCs, and sets up the ESC outputs. init
 * builds the motor map and installs protocol_handler, which passes each byte through process_input
 * to the MSP or the 4-way parser. A completed command stamps last_valid_ms, locks the port, runs
 * and resets both parsers. update must be called regularly: it ends the passthrough on silence or
 * arming and starts a requested connection test.
 */
#include "io/blheli/blheli.h"

#include <stdarg.h>

#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/motors/motors.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs.h"
#include "io/srv_channel/srv_channels.h"

namespace {

// Applies when outputs are not idle, even if the TMOUT parameter is 0.
constexpr uint32_t NOT_IDLE_TIMEOUT_MS = 1000;
constexpr uint16_t IDLE_PULSE = 1000;
constexpr uint16_t IDLE_PULSE_REVERSIBLE = 1500;
constexpr uint8_t CONNECTION_TEST_TRIES = 5;
constexpr uint32_t CONNECTION_TEST_DELAY_MS = 3000;
// The test read's address and command depend on the interface mode connect_esc found: the ATM pair
// for imATM_BLB, the other pair for the rest.
constexpr uint16_t TEST_READ_ADDRESS_ATM = 0x0000;
constexpr uint16_t TEST_READ_ADDRESS = 0x7C00;
constexpr uint8_t CMD_READ_FLASH_ATM = 0x07;
constexpr uint8_t CMD_READ_FLASH_SIL = 0x03;
constexpr size_t DEBUG_TEXT_LENGTH = 50;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BLHeli::var_info[] = {
    // Outputs that carry BLHeli ESCs beside the motors.
    PARAM_ROW("MASK", 1, NV_BLHeli, channel_mask, 0),
    // Offer passthrough on SERVO_BLH_PORT even with an empty mask.
    PARAM_ROW("AUTO", 2, NV_BLHeli, channel_auto, 0),
    // n > 0: a connection test on motor n, then back to 0.
    PARAM_ROW("TEST", 3, NV_BLHeli, run_test, 0),
    // Seconds without a tool's command after which passthrough ends (0: never).
    PARAM_ROW("TMOUT", 4, NV_BLHeli, timeout_sec, 0),
    // Telemetry requests per second per ESC.
    PARAM_ROW("TRATE", 5, NV_BLHeli, telem_rate, 10),
    // 1: debug texts to the ground station; 2: also telemetry lines on the console.
    PARAM_ROW("DEBUG", 6, NV_BLHeli, debug_level, 0),
    // Output type of the BLHeli outputs: 0..7 give output modes 1..8.
    PARAM_ROW("OTYPE", 7, NV_BLHeli, output_type, 0),
    // MAVLink channel on which passthrough is offered.
    PARAM_ROW("PORT", 8, NV_BLHeli, control_port, 0),
    // Motor pole count, for RPM from eRPM.
    PARAM_ROW("POLES", 9, NV_BLHeli, motor_poles, 14),
    // Reversible (3-D) outputs.
    PARAM_ROW("3DMASK", 10, NV_BLHeli, channel_reversible_mask, 0),
    // Outputs whose motor spins reversed.
    PARAM_ROW("RVMASK", 12, NV_BLHeli, channel_reversed_mask, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BLHeli::NV_BLHeli()
{
    NV_Param::setup_object_defaults(this, var_info);
    // With no mode chosen, bytes go to the MSP parser until a '/' arrives between frames.
    msp.esc_mode = PROTOCOL_NONE;
}

// Silent at debug level 0; longer texts are cut to 50 characters. The finished text is sent
// through "%s" so that a percent sign in it is not read as a format.
void NV_BLHeli::debug(const char *fmt, ...) const
{
    if (debug_level.get() == 0) {
        return;
    }
    char text[DEBUG_TEXT_LENGTH + 1];
    va_list args;
    va_start(args, fmt);
    NV_HAL::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s", text);
}

// --- Start-up -----------------------------------------------------------------------------

void NV_BLHeli::set_esc_output_mode(uint32_t mask, NV_HAL::RCOutput::output_mode mode)
{
    hal.rcout->set_output_mode(mask, mode);
}

void NV_BLHeli::init(uint32_t motor_mask_in, NV_HAL::RCOutput::output_mode mode)
{
    initialised = true;
    // A test request left in the parameter must not start a test at start-up.
    run_test.set(0);

    GCS *front = GCS::get_singleton();
    if ((channel_mask.get() != 0 || channel_auto.get() != 0) && front != nullptr) {
        // 255 means no handler is installed. When init runs again with another port, the old port
        // gets an empty handler first, or both would feed the same parsers.
        if (last_control_port != 255 && last_control_port != uint8_t(control_port.get())) {
            front->install_alternative_protocol(mavlink_channel_t(last_control_port), {});
            last_control_port = 255;
        }
        const auto handler =
            GCS_MAVLINK::protocol_handler_fn_t::bind<NV_BLHeli, &NV_BLHeli::protocol_handler>(this);
        // The port is remembered only if the installation succeeded, so there is no later attempt
        // to remove a handler that was never there.
        if (front->install_alternative_protocol(mavlink_channel_t(control_port.get()), handler)) {
            last_control_port = uint8_t(control_port.get());
            debug("ESC: BLHeli installed on port %u", unsigned(last_control_port));
        }
    }

    uint32_t mask = motor_mask_in | uint32_t(channel_mask.get());
    // The parameter counts only when the caller gives no mode: 0 selects mode 1 and 7 selects mode
    // 8. Anything outside that range leaves the mode as none, and no output mode is set below.
    if (mode == NV_HAL::RCOutput::MODE_PWM_NONE && output_type.get() >= 0 && output_type.get() <= 7) {
        mode = NV_HAL::RCOutput::output_mode(output_type.get() + 1);
    }
    uint32_t digital_mask = 0;
    // This runs before the mixer's motors join the mask, so their output mode is not changed here.
    if (mode >= NV_HAL::RCOutput::MODE_PWM_ONESHOT && mode <= NV_HAL::RCOutput::MODE_PWM_DSHOT1200 && mask != 0) {
        set_esc_output_mode(mask, mode);
        if (NV_HAL::RCOutput::is_dshot_protocol(mode)) {
            digital_mask = mask;
        }
    }
    // The mixer's motors are ESCs too, digital when its output type is.
    if (NV_Motors *motors = NV::motors()) {
        const uint32_t mixer_mask = motors->get_motor_mask();
        mask |= mixer_mask;
        if (motors->is_digital_pwm_type()) {
            digital_mask |= mixer_mask;
        }
    }

    // Only digital outputs can be reversible: a digital mask of 0x0F with 3DMASK 0x3C gives 0x0C.
    const uint32_t reversible = digital_mask & uint32_t(channel_reversible_mask.get());
    SRV_Channels::set_digital_outputs(digital_mask, reversible);
    hal.rcout->set_dshot_esc_type(SRV_Channels::get_dshot_esc_type());
    hal.rcout->set_reversible_mask(reversible);
    hal.rcout->set_reversed_mask(digital_mask & uint32_t(channel_reversed_mask.get()));

    // Motor numbers are positions in this map, not output numbers: mask 0x35 maps motors 0 to 3 to
    // outputs 0, 2, 4 and 5. Outputs beyond MAX_ESCS are left out of both the map and motor_mask.
    num_motors = 0;
    motor_mask = 0;
    for (uint8_t i = 0; i < 32 && num_motors < MAX_ESCS; i++) {
        if ((mask & (1U << i)) != 0) {
            motor_map[num_motors++] = i;
            motor_mask |= 1U << i;
        }
    }
    debug("ESC: ESC: %u motors mask=0x%08lx", unsigned(num_motors), static_cast<unsigned long>(mask));
    const uint32_t mask_3d = uint32_t(channel_reversible_mask.get());
    mixed_type = (mask & ~mask_3d) != 0 && mask_3d != 0;

    if (num_motors != 0 && telem_rate.get() > 0) {
        if (NV_SerialManager *serial = NV::serialmanager()) {
            telem_uart = serial->find_serial(NV_SerialManager::PROTOCOL_ESC_TELEMETRY, 0);
        }
    }
}

// --- Passthrough state ----------------------------------------------------------------------

bool NV_BLHeli::protocol_handler(uint8_t b, NV_HAL::UARTDriver *port)
{
    // Kept for lock_port and unlock_port, which act on the port that delivered the latest byte.
    // While armed, bytes are refused before they reach a parser.
    uart = port;
    if (hal.util->get_soft_armed()) {
        return false;
    }
    return process_input(b);
}

void NV_BLHeli::lock_port()
{
    if (uart == nullptr) {
        return;
    }
    // If locking fails the flag stays false, and the next complete command tries again.
    if (!uart_locked) {
        uart_locked = uart->lock_port(PORT_KEY, 0);
    }
}

void NV_BLHeli::unlock_port()
{
    if (uart != nullptr && uart_locked) {
        uart->lock_port(0, 0);
    }
    uart_locked = false;
}

void NV_BLHeli::restore_servo_outputs()
{
    // The saved mask means something only while the MSP side drives the motors; without this check
    // an outdated mask could be put back.
    if (motors_driven_by_msp) {
        SRV_Channels::set_disabled_channel_mask(saved_disabled_mask);
        motors_driven_by_msp = false;
    }
}

// The ESC serial link is closed before the outputs are handed back, and the port is released last.
void NV_BLHeli::end_passthrough()
{
    hal.rcout->serial_end();
    serial_start_ms = 0;
    restore_servo_outputs();
    unlock_port();
}

// Needs an exact match on every mapped output: 1000, or 1500 for one in 3DMASK, so 1001 is already
// not idle. With no motors the answer is true.
bool NV_BLHeli::motors_idle() const
{
    const uint32_t mask_3d = uint32_t(channel_reversible_mask.get());
    for (uint8_t i = 0; i < num_motors; i++) {
        const uint8_t out = motor_map[i];
        const uint16_t idle = (mask_3d & (1U << out)) != 0 ? IDLE_PULSE_REVERSIBLE : IDLE_PULSE;
        if (hal.rcout->read(out) != idle) {
            return false;
        }
    }
    return true;
}

void NV_BLHeli::update()
{
    if (!initialised) {
        return;
    }
    const bool idle = motors_idle();
    // The unsigned difference stays right when the millisecond clock wraps. A TMOUT of 5 ends the
    // passthrough after more than 5000 ms without a command; arming ends it without any wait.
    const uint32_t quiet_ms = NV_HAL::millis() - last_valid_ms;
    if (uart_locked && ((timeout_sec.get() > 0 && quiet_ms > uint32_t(timeout_sec.get()) * 1000U) ||
                        (!idle && quiet_ms > NOT_IDLE_TIMEOUT_MS) || hal.util->get_soft_armed())) {
        // A vehicle armed with the tool still attached would keep the motors away from
        // the mixer: the passthrough ends then too.
        end_passthrough();
        debug("ESC: Unlocked UART");
        // Uses the reading taken before the passthrough ended. Outputs the tool left running are
        // written back to idle, once the channels have been restored.
        if (!idle) {
            const uint32_t mask_3d = uint32_t(channel_reversible_mask.get());
            for (uint8_t i = 0; i < num_motors; i++) {
                const uint8_t out = motor_map[i];
                hal.rcout->write(out, (mask_3d & (1U << out)) != 0 ? IDLE_PULSE_REVERSIBLE : IDLE_PULSE);
            }
        }
    }
    if (run_test.get() > 0) {
        // The parameter counts motors from 1, the map from 0: TEST 3 tests motor 2.
        run_connection_test(uint8_t(run_test.get() - 1));
    }
}

// --- Byte routing ---------------------------------------------------------------------------

bool NV_BLHeli::process_input(uint8_t b)
{
    bool valid_packet = false;
    // The protocol changes only between frames, since '$' and '/' may also occur as data inside
    // one. The byte that causes the change then goes to the newly chosen parser as its first.
    if (msp.esc_mode == PROTOCOL_4WAY && blheli.state == BL_IDLE && b == '$') {
        debug("ESC: Change to MSP mode");
        msp.esc_mode = PROTOCOL_NONE;
        hal.rcout->serial_end();
        serial_start_ms = 0;
    }
    if (msp.esc_mode != PROTOCOL_4WAY && msp.state == MSP_IDLE && b == '/') {
        debug("ESC: Change to BLHeli mode");
        msp.esc_mode = PROTOCOL_4WAY;
    }
    if (msp.esc_mode == PROTOCOL_4WAY) {
        valid_packet = blheli_4way_process_byte(b);
    } else {
        msp_process_byte(b);
    }

    if (blheli.state == BL_COMMAND_RECEIVED) {
        valid_packet = true;
        // Stamped before the command runs, so the time it takes counts towards the quiet time in
        // update.
        last_valid_ms = NV_HAL::millis();
        lock_port();
        blheli_process_command();
        blheli_reset_parsers();
    } else if (msp.state == MSP_COMMAND_RECEIVED) {
        if (msp.reply_direction) {
            // A tool's own reply, or our echo: nothing to answer.
            blheli_reset_parsers();
            // Returns without refreshing last_valid_ms, so echoes cannot keep a passthrough alive.
            return false;
        }
        valid_packet = true;
        last_valid_ms = NV_HAL::millis();
        lock_port();
        msp_process_command();
        blheli_reset_parsers();
    }
    return valid_packet;
}

// Clears both parsers but keeps esc_mode, so the next frame is expected in the same protocol.
void NV_BLHeli::blheli_reset_parsers()
{
    blheli.state = BL_IDLE;
    msp.state = MSP_IDLE;
}

// --- Connection test ------------------------------------------------------------------------

void NV_BLHeli::run_connection_test(uint8_t chan)
{
    // Cleared and saved first, so update does not start the same test again on its next call.
    run_test.set_and_save(0);
    // Must come before chan is used as an index into interface_mode.
    if (chan >= num_motors) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "ESC: bad channel %u", unsigned(chan));
        return;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "ESC: Running test on channel %u", unsigned(chan));
    blheli.chan = chan;
    bool passed = false;
    // Only a failed connection is tried again; once connected, the result of the reads is final.
    for (uint8_t tries = 0; tries < CONNECTION_TEST_TRIES; tries++) {
        // Announced anew for each try, as every attempt may block for a long time.
        EXPECT_DELAY_MS(CONNECTION_TEST_DELAY_MS);
        blheli.ack = ACK_OK;
        if (!connect_esc()) {
            continue;
        }
        uint8_t buf[READ_BUFFER_SIZE];
        const uint8_t mode = blheli.interface_mode[chan];
        blheli.address = mode == imATM_BLB ? TEST_READ_ADDRESS_ATM : TEST_READ_ADDRESS;
        // The buffer must hold at least the 256 bytes asked for here.
        passed = BL_ReadA(mode == imATM_BLB ? CMD_READ_FLASH_ATM : CMD_READ_FLASH_SIL, buf, 256);
        // An ARM ESC must pass a second read, of its settings, because this result replaces the
        // first.
        if (passed && mode == imARM_BLB) {
            blheli.address = ARM_SETTINGS_ADDRESS;
            passed = BL_ReadA(CMD_READ_FLASH_SIL, buf, 16);
            if (passed) {
                // The multi-byte values are put together lowest byte first: 0x10, 0x27, 0, 0 gives
                // 10000.
                debug("ESC: Prot %u Good %u Bad %u %x %x %x x%x\n", unsigned(buf[3]),
                      unsigned(buf[4] | (buf[5] << 8) | (buf[6] << 16) | (uint32_t(buf[7]) << 24)),
                      unsigned(buf[8] | (buf[9] << 8) | (buf[10] << 16) | (uint32_t(buf[11]) << 24)),
                      unsigned(buf[0]), unsigned(buf[1]), unsigned(buf[2]),
                      unsigned(buf[12] | (buf[13] << 8) | (buf[14] << 16) | (uint32_t(buf[15]) << 24)));
            }
        }
        // Sent whether or not the reads passed, as the ESC is connected either way.
        BL_SendCMDRunRestartBootloader();
        break;
    }
    // Reached after failed connections too. It does the same as end_passthrough except that the
    // port lock stays as it is.
    hal.rcout->serial_end();
    serial_start_ms = 0;
    restore_servo_outputs();
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "ESC: Test %s", passed ? "PASSED" : "FAILED");
}
