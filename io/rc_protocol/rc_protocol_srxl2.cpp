#include "io/rc_protocol/rc_protocol_srxl2.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

namespace {

constexpr uint8_t SRXL2_MARKER = 0xA6;
constexpr uint8_t SRXL2_PACKET_HANDSHAKE = 0x21;
// The library may send only this soon after the receiver's last byte.
constexpr uint32_t SRXL2_SEND_WINDOW_US = 2000;
// Our handshake starts this long after the 115200 setting came, and runs the library at
// this period while nothing else does.
constexpr uint32_t SRXL2_HANDSHAKE_DELAY_MS = 250;
constexpr uint32_t SRXL2_RUN_PERIOD_MS = 50;
constexpr uint8_t SRXL2_DEVICE_PRIORITY = 20;
constexpr uint8_t SRXL2_BIND_TYPE_DSMX_22MS = 0xB2;

}  // namespace

NV_RCProtocol_SRXL2::NV_RCProtocol_SRXL2(NV_RCProtocol &_frontend)
    : NV_RCProtocol_Backend(_frontend), NV_RCProtocol_SingleDecoder(this, "Duplicate SRXL2 handler\n")
{
}

void NV_RCProtocol_SRXL2::_bootstrap(uint8_t id)
{
    if (device_id == id) {
        return;
    }
    if (!srxlInitDevice(id, SRXL2_DEVICE_PRIORITY, 0, id)) {
        NV_HAL::panic("Failed to initialize SRXL2 device\n");
    }
    if (!srxlInitBus(0, 0, 0)) {
        NV_HAL::panic("Failed to initialize SRXL2 bus\n");
    }
    device_id = id;
}

void NV_RCProtocol_SRXL2::process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us)
{
    if (baudrate != SRXL2_BAUDRATE) {
        return;
    }
    if (state == State::WAITING_FOR_MARKER) {
        if (byte == SRXL2_MARKER) {
            packet[0] = byte;
            fill = 1;
            state = State::COLLECTING;
        }
        return;
    }
    packet[fill++] = byte;
    if (fill < 3) {
        return;
    }
    if (fill == 3) {
        expected_length = byte;
    }
    if (expected_length > SRXL_MAX_PACKET_LENGTH || fill > expected_length) {
        // Too long for any packet, or shorter than its own header.
        state = State::WAITING_FOR_MARKER;
        return;
    }
    if (fill == expected_length) {
        state = State::WAITING_FOR_MARKER;
        process_packet(timestamp_us);
    }
}

void NV_RCProtocol_SRXL2::process_packet(uint64_t timestamp_us)
{
    log_data(NV_RCProtocol::SRXL2, uint32_t(timestamp_us), packet, fill);
    if (device_id == 0) {
        // Until the library runs only a receiver's handshake starts it.
        if (packet[1] != SRXL2_PACKET_HANDSHAKE) {
            return;
        }
        _bootstrap(SRXL2_DEVICE_ID_FC_ANSWERING);
        last_handshake_ms = uint32_t(timestamp_us / 1000);
    }
    if (srxlParsePacket(0, packet, fill)) {
        add_input(SRXL2_MAX_CHANNELS, channels, failsafe, rssi);
    }
    last_run_ms = NV_HAL::millis();
}

void NV_RCProtocol_SRXL2::update()
{
    if (last_run_ms == 0) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    const uint32_t elapsed = now - last_run_ms;
    if (elapsed > SRXL2_RUN_PERIOD_MS) {
        srxlRun(0, int16_t(elapsed > INT16_MAX ? INT16_MAX : elapsed));
        last_run_ms = now;
    }
}

// Only while SRXL2 is the one protocol searched for (or none is): another receiver must
// not hear our packets.
void NV_RCProtocol_SRXL2::process_handshake(uint32_t baudrate)
{
    const uint32_t others = enabled_protocols() & ~(1UL << (NV_RCProtocol::SRXL2 + 1));
    if (baudrate != SRXL2_BAUDRATE || others != 0) {
        handshake_start_ms = 0;
        return;
    }
    const uint32_t now = NV_HAL::millis();
    if (handshake_start_ms == 0) {
        handshake_start_ms = now;
        change_baud_rate(SRXL2_BAUDRATE);
        return;
    }
    if (now - handshake_start_ms <= SRXL2_HANDSHAKE_DELAY_MS) {
        return;
    }
    if (device_id == 0) {
        _bootstrap(SRXL2_DEVICE_ID_FC);
    }
    if (last_handshake_ms == 0 ||
        (now - last_run_ms > SRXL2_RUN_PERIOD_MS && now - last_handshake_ms > SRXL2_RUN_PERIOD_MS)) {
        in_bootstrap = true;
        srxlRun(0, int16_t(SRXL2_RUN_PERIOD_MS));
        in_bootstrap = false;
        last_handshake_ms = now;
    }
}

void NV_RCProtocol_SRXL2::start_bind()
{
    srxlEnterBind(SRXL2_BIND_TYPE_DSMX_22MS, true);
}

// Library values are 16-bit with 32768 the centre: 0 to 65535 give 903 to 2096 us.
// Throttle comes first: the first three go to the pilot's order (roll, pitch, throttle).
void NV_RCProtocol_SRXL2::capture_scaled_input(const uint16_t *values, bool in_failsafe, int8_t library_rssi)
{
    failsafe = in_failsafe;
    if (library_rssi >= 0) {
        // A percentage (negative values are dBm, which leave the RSSI as it was).
        const int16_t scaled = int16_t(library_rssi * 255 / 100);
        rssi = scaled > 255 ? 255 : scaled;
    }
    for (uint8_t i = 0; i < SRXL2_MAX_CHANNELS; i++) {
        const uint8_t slot = i == 0 ? 2 : (i == 1 ? 0 : (i == 2 ? 1 : i));
        channels[slot] = uint16_t(((uint32_t(values[i] >> 5) * 1194) >> 11) + 903);
    }
}

void NV_RCProtocol_SRXL2::send_on_uart(const uint8_t *buffer, uint8_t length)
{
    NV_HAL::UARTDriver *uart = get_UART();
    if (uart == nullptr || !uart->is_initialized()) {
        return;
    }
    if (!in_bootstrap && !uart_received_within(SRXL2_SEND_WINDOW_US)) {
        return;  // the receiver is not listening: the packet is dropped
    }
    const NV_RCProtocol::rcprotocol_t locked = locked_protocol();
    if (locked != NV_RCProtocol::NONE && locked != NV_RCProtocol::SRXL2) {
        return;  // the port belongs to another receiver
    }
    uart->write(buffer, length);
    uart->flush();
}

void NV_RCProtocol_SRXL2::change_baud_rate(uint32_t baudrate)
{
    NV_HAL::UARTDriver *uart = get_UART();
    if (uart == nullptr) {
        return;
    }
    uart->begin(baudrate);
    uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    uart->set_unbuffered_writes(true);
}

// --- The library's callbacks: nothing without the decoder ------------------------------

void srxlChangeBaudRate(uint8_t, uint32_t baud)
{
    if (NV_RCProtocol_SRXL2 *srxl2 = NV_RCProtocol_SRXL2::get_singleton()) {
        srxl2->change_baud_rate(baud);
    }
}

void srxlSendOnUart(uint8_t, const uint8_t *buffer, uint8_t length)
{
    if (NV_RCProtocol_SRXL2 *srxl2 = NV_RCProtocol_SRXL2::get_singleton()) {
        srxl2->send_on_uart(buffer, length);
    }
}

// No telemetry is offered.
void srxlFillTelemetry(SrxlTelemetryData *) {}

void srxlReceivedChannelData(const SrxlChannelData *data, bool is_failsafe)
{
    NV_RCProtocol_SRXL2 *srxl2 = NV_RCProtocol_SRXL2::get_singleton();
    if (srxl2 == nullptr) {
        return;
    }
    // Failsafe positions come in their own record; else the library's record holds them.
    const SrxlChannelData &record = is_failsafe ? *data : srxlChData;
    uint16_t values[NV_RCProtocol_SRXL2::SRXL2_MAX_CHANNELS];
    for (uint8_t i = 0; i < NV_RCProtocol_SRXL2::SRXL2_MAX_CHANNELS; i++) {
        values[i] = record.values[i];
    }
    srxl2->capture_scaled_input(values, is_failsafe, record.rssi);
}

bool srxlOnBind(SrxlDeviceId, SrxlBindData)
{
    return true;
}

void srxlOnVtx(const SrxlVtxData *vtx)
{
    if (NV_RCProtocol_SRXL2::get_singleton() != nullptr) {
        NV_RCProtocol_SRXL2::vtx_settings(vtx->band, vtx->channel, vtx->power, vtx->pit);
    }
}
