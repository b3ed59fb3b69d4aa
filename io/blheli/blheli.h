#pragma once

#include <stdint.h>

#include "board/hal/rc_output.h"
#include "board/hal/uart_driver.h"
#include "core/param/param.h"
#include "io/esc_telem/esc_telem_backend.h"

// ESC configuration passthrough and ESC serial telemetry for BLHeli ESCs on the motor
// outputs. It also owns the ESC motor map and the digital-output set-up at start.
//
// Passthrough: a configuration tool on one of the board's MAVLink ports first speaks MSP
// as to a flight controller, asks for passthrough, then speaks the 4-way interface
// protocol; each 4-way command is carried to the addressed ESC over its motor wire,
// turned into a 19200-baud half-duplex serial line, in the ESC bootloader's protocol.
// While a tool is talking the port is locked with a key of this code's own, so the
// link's frames stay off it.
//
// Telemetry: DShot ESCs answer a frame with the telemetry bit with a 10-byte frame on a
// serial wire all ESCs share; one ESC is asked at a time and the answers go to the ESC
// telemetry store.
//
// A member of the servo outputs (SERVO_BLH_), running in the main thread.
class NV_BLHeli : public NV_ESC_Telem_Backend {
public:
    static constexpr uint8_t MAX_ESCS = 8;

    NV_BLHeli();

    // From the servo outputs' init: the motor map, the digital outputs and the handler on
    // the passthrough's MAVLink channel.
    void init(uint32_t motor_mask, NV_HAL::RCOutput::output_mode mode);
    // Once a second: ends a passthrough that went quiet, runs a connection test.
    void update();
    // After every output push: asks the next ESC for telemetry and reads the answers.
    void update_telemetry();

    // The link's handler of the passthrough's bytes: none while soft-armed.
    bool protocol_handler(uint8_t b, NV_HAL::UARTDriver *port);
    // One byte from the tool; true when it completed a valid frame.
    bool process_input(uint8_t b);

    uint8_t num_escs() const { return num_motors; }
    const uint8_t *motor_outputs() const { return motor_map; }
    bool port_locked() const { return uart_locked; }

    static const NV_Param::GroupInfo var_info[];

    // Interface modes of an ESC's bootloader.
    enum InterfaceMode : uint8_t {
        imNONE = 0,
        imSIL_BLB = 1,  // SiLabs
        imATM_BLB = 2,  // Atmel
        imSK = 3,       // not supported for flashing
        imARM_BLB = 4,  // ARM
    };
    // Ack codes of 4-way replies.
    enum Ack : uint8_t {
        ACK_OK = 0,
        ACK_I_INVALID_CMD = 2,
        ACK_D_VERIFY_ERROR = 4,
        ACK_I_INVALID_CHANNEL = 8,
        ACK_D_GENERAL_ERROR = 15,
    };

private:
    // --- Parameters -------------------------------------------------------------------
    NV_Int32 channel_mask;
    NV_Int8 channel_auto;
    NV_Int8 run_test;
    NV_Int16 timeout_sec;
    NV_Int16 telem_rate;
    NV_Int8 debug_level;
    NV_Int8 output_type;
    NV_Int8 control_port;
    NV_Int8 motor_poles;
    NV_Int32 channel_reversible_mask;
    NV_Int32 channel_reversed_mask;

    // --- MSP ---------------------------------------------------------------------------
    static constexpr uint8_t MSP_MAX_PAYLOAD = 192;
    static constexpr uint8_t PROTOCOL_NONE = 254;
    static constexpr uint8_t PROTOCOL_4WAY = 255;
    enum MSPState : uint8_t {
        MSP_IDLE,
        MSP_HEADER_START,
        MSP_HEADER_M,
        MSP_HEADER_ARROW,
        MSP_HEADER_SIZE,
        MSP_HEADER_CMD,
        MSP_FILLBUF,
        MSP_CHECKSUM,
        MSP_COMMAND_RECEIVED,
    };
    struct {
        MSPState state;
        bool reply_direction;
        uint8_t offset;
        uint8_t size;
        uint8_t checksum;
        uint8_t cmd;
        uint8_t buf[MSP_MAX_PAYLOAD];
        uint8_t esc_mode;
        uint8_t port_index;
    } msp{};

    // --- 4-way interface ------------------------------------------------------------------
    enum BLState : uint8_t {
        BL_IDLE,
        BL_HEADER_START,
        BL_HEADER_CMD,
        BL_HEADER_ADDR_LOW,
        BL_HEADER_ADDR_HIGH,
        BL_HEADER_LEN,
        BL_CRC1,
        BL_CRC2,
        BL_COMMAND_RECEIVED,
    };
    struct {
        BLState state;
        uint8_t command;
        uint16_t address;
        uint16_t param_len;
        uint16_t offset;
        uint8_t buf[256 + 3 + 8];
        uint16_t crc;
        bool connected[MAX_ESCS];
        uint8_t interface_mode[MAX_ESCS];
        uint8_t device_info[MAX_ESCS][4];
        uint8_t chan;
        uint8_t ack;
    } blheli{};
    // A read of up to 256 bytes with the bootloader's CRC and ack behind them.
    static constexpr uint16_t READ_BUFFER_SIZE = 256 + 3;
    // Where the settings of an ARM ESC live.
    static constexpr uint16_t ARM_SETTINGS_ADDRESS = 0xEB00;

    // Written with every reply: while the port is locked with it no one else writes there.
    static constexpr uint32_t PORT_KEY = 0x7A3C91E5;

    // --- Motor map and passthrough ----------------------------------------------------------
    uint8_t num_motors = 0;
    uint8_t motor_map[MAX_ESCS] = {};
    uint32_t motor_mask = 0;
    bool mixed_type = false;
    bool initialised = false;
    NV_HAL::UARTDriver *uart = nullptr;
    bool uart_locked = false;
    uint32_t last_valid_ms = 0;
    uint32_t serial_start_ms = 0;
    bool motors_driven_by_msp = false;
    uint32_t saved_disabled_mask = 0;
    uint8_t last_control_port = 255;

    // --- Telemetry ----------------------------------------------------------------------------
    static constexpr uint8_t TELEM_FRAME = 10;
    NV_HAL::UARTDriver *telem_uart = nullptr;
    bool telem_uart_started = false;
    uint32_t last_telem_request_us = 0;
    uint8_t last_telem_esc = 0;
    uint32_t partial_frame_us = 0;

    // blheli.cpp
    void debug(const char *fmt, ...) const NV_PRINTF_FORMAT(2, 3);
    void lock_port();
    void unlock_port();
    void end_passthrough();
    void restore_servo_outputs();
    bool motors_idle() const;
    void run_connection_test(uint8_t chan);
    void set_esc_output_mode(uint32_t mask, NV_HAL::RCOutput::output_mode mode);

    // blheli_msp.cpp
    void msp_process_byte(uint8_t c);
    void msp_process_command();
    void msp_send_reply(uint8_t cmd, const uint8_t *buf, uint8_t len);
    void msp_set_motor();
    void msp_set_passthrough();

    // blheli_4way.cpp
    bool blheli_4way_process_byte(uint8_t c);
    void blheli_process_command();
    void blheli_send_reply(const uint8_t *buf, uint16_t len);
    void blheli_reset_parsers();
    void cmd_device_init_flash(uint8_t esc);
    void cmd_device_read(uint16_t n);
    void cmd_device_page_erase(uint8_t page);

    // blheli_bootloader.cpp: the ESC bootloader's protocol on the current ESC's wire.
    bool BL_SendBuf(const uint8_t *buf, uint16_t len);
    bool BL_ReadBuf(uint8_t *buf, uint16_t len);
    uint8_t BL_GetACK(uint16_t timeout_ms);
    bool BL_SendCMDSetAddress();
    bool BL_SendCMDSetBuffer(const uint8_t *buf, uint16_t nbytes);
    bool BL_ReadA(uint8_t cmd, uint8_t *buf, uint16_t n);
    bool BL_WriteA(uint8_t cmd, const uint8_t *buf, uint16_t n, uint32_t timeout_ms);
    bool BL_ReadFlash(uint8_t interface_mode, uint8_t *buf, uint16_t n);
    bool BL_PageErase();
    uint8_t BL_VerifyFlash(const uint8_t *buf, uint16_t n);
    bool BL_SendCMDKeepAlive();
    void BL_SendCMDRunRestartBootloader();
    bool BL_ConnectEx();
    bool connect_esc();

    // blheli_telemetry.cpp
    void read_telemetry_packet();
};

// CRC-16/ARC (reflected polynomial 0xA001, initial 0), as ESC bootloaders check it.
uint16_t crc16_arc(const uint8_t *data, uint16_t length, uint16_t crc = 0);
