/*
 * Polls a Modbus lidar and turns the nearest segment of each completed reply into a reading.
 * get_reading drains the serial input through the parser, and each completed reply sends the next
 * request at once. Its timer only starts the exchange, or restarts it when replies stop.
 */
#include "sensors/rangefinder/rangefinder_leddarvu8.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/crc/crc.h"

namespace {

constexpr uint8_t DEFAULT_ADDRESS = 1;
constexpr uint8_t FUNCTION_READ_INPUT_REGISTERS = 4;
constexpr uint16_t FIRST_REGISTER = 0x10;
// A reading or request older than this asks again.
constexpr uint32_t REQUEST_INTERVAL_MS = 200;
// The least distance reported when every segment reads nothing, cm.
constexpr int32_t NOTHING_SEEN_MIN_CM = 18500;

}  // namespace

NV_RangeFinder_LeddarVu8::NV_RangeFinder_LeddarVu8(RangeFinder::RangeFinder_State &state_,
                                                   NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend_Serial(state_, params_)
{
    parser.set_address(address());
}

uint8_t NV_RangeFinder_LeddarVu8::address() const
{
    return params.address == 0 ? DEFAULT_ADDRESS : uint8_t(params.address);
}

void NV_RangeFinder_LeddarVu8::make_request(uint8_t station, uint8_t request[8])
{
    request[0] = station;
    request[1] = FUNCTION_READ_INPUT_REGISTERS;
    request[2] = uint8_t(FIRST_REGISTER >> 8);
    request[3] = uint8_t(FIRST_REGISTER & 0xFF);
    request[4] = 0;
    request[5] = LeddarVu8Parser::SEGMENTS;
    // The CRC covers the first six bytes and goes out low byte first, unlike the register fields,
    // which go high byte first.
    const uint16_t crc = calc_crc_modbus(request, 6);
    request[6] = uint8_t(crc & 0xFF);
    request[7] = uint8_t(crc >> 8);
}

void NV_RangeFinder_LeddarVu8::send_request()
{
    uint8_t request[8];
    make_request(address(), request);
    uart->write(request, sizeof(request));
    last_request_ms = NV_HAL::millis();
}

bool NV_RangeFinder_LeddarVu8::get_reading(float &reading_m)
{
    const uint32_t now = NV_HAL::millis();
    // Both ages must pass the interval: the second keeps a silent sensor from being asked again on
    // every call.
    if (now - state.last_reading_ms > REQUEST_INTERVAL_MS && now - last_request_ms > REQUEST_INTERVAL_MS) {
        send_request();
    }
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (!parser.parse(c)) {
            return;
        }
        const uint16_t nearest = parser.nearest_cm();
        // Zero means that no segment saw anything, so it must not be added as a distance.
        if (nearest == 0) {
            readings.add_out_of_range();
        } else {
            readings.add(nearest);
        }
        send_request();
    });
    // With a maximum of 12000 cm the sum 12100 is below the floor, so 185 m is passed; with 20000
    // cm it is 201 m.
    const int32_t beyond_cm = max_distance_cm() + 100;
    return readings.result(reading_m, 100.0f,
                           float(beyond_cm > NOTHING_SEEN_MIN_CM ? beyond_cm : NOTHING_SEEN_MIN_CM) / 100.0f);
}
