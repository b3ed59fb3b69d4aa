/*
 * Answers the commands of three I2C rangefinders. The base class passes each finished write to
 * written() and asks read_byte() for each byte read. The TFMini model measures while handling the
 * command and keeps the reply in answer_; the other two only note an end time, and the first write
 * or read after it takes the measurement. No timer runs, so their written() and read_byte() must
 * call the finish method before anything else.
 */
#include "sim/devices/rangefinder/i2c_command_rangefinders.h"

#include "core/crc/crc.h"

namespace sim::devices {

namespace {

constexpr uint8_t TFMINI_COMMAND = 0x5A;
constexpr uint8_t TFMINI_DATA = 0x59;
constexpr uint8_t TFMINI_OBTAIN_FRAME = 0x00;
constexpr uint8_t TFMINI_VERSION = 0x01;
constexpr uint8_t TFMINI_FRAME_RATE = 0x03;
constexpr uint8_t TFMINI_TRIGGER = 0x04;
constexpr uint8_t TFMINI_OUTPUT_UNIT = 0x05;
constexpr uint8_t TFMINI_OUTPUT_ENABLE = 0x07;
constexpr uint8_t TFMINI_SAVE = 0x11;
constexpr uint8_t TFMINI_UNIT_MM = 0x06;
constexpr uint8_t TFMINI_FRAME_WITH_TIME_STAMP = 0x07;
constexpr double TFMINI_RANGE_M = 12.0;
// 25 degrees Celsius as the sensor codes it (8 x (C + 256)).
constexpr uint16_t TFMINI_TEMPERATURE = 2248;

constexpr uint8_t MAXSONAR_RANGE = 0x51;
constexpr double MAXSONAR_RANGE_M = 7.65;
constexpr uint16_t MAXSONAR_MIN_CM = 20;

constexpr uint8_t TERARANGER_MEASURE = 0x00;
constexpr uint8_t TERARANGER_WHO_AM_I = 0x01;
constexpr uint8_t TERARANGER_ID = 0xA1;
constexpr double TERARANGER_RANGE_M = 14.0;
constexpr double TERARANGER_MIN_M = 0.2;
constexpr uint16_t TERARANGER_TOO_CLOSE = 0x0000;
constexpr uint16_t TERARANGER_UNABLE = 0x0001;
constexpr uint16_t TERARANGER_NO_TARGET = 0xFFFF;

uint8_t sum_of(const std::vector<uint8_t> &bytes, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        sum = uint8_t(sum + bytes[i]);
    }
    return sum;
}

}  // namespace

TfminiPlusI2c::TfminiPlusI2c(uint8_t controller, uint8_t address, Version version)
    : I2cRangefinder(controller, address, TFMINI_RANGE_M), version_(version)
{
}

void TfminiPlusI2c::written(const Bytes &bytes)
{
    // The length byte counts the whole frame, checksum included: 5A 05 05 06 6A selects mm, as
    // 5A+05+05+06 = 6A. A rejected frame leaves the previous answer readable.
    if (bytes.size() < 4 || bytes[0] != TFMINI_COMMAND || bytes[1] != bytes.size() ||
        bytes.back() != sum_of(bytes, bytes.size() - 1)) {
        bad_frames_++;
        return;
    }
    const uint8_t id = bytes[2];
    const uint8_t data = bytes[3];
    commands_.push_back(id);
    switch (id) {
    case TFMINI_OBTAIN_FRAME:
        answer_ = data_frame(data == TFMINI_FRAME_WITH_TIME_STAMP);
        return;
    case TFMINI_TRIGGER:
        answer_ = data_frame(false);
        return;
    case TFMINI_VERSION:
        answer({TFMINI_COMMAND, 7, TFMINI_VERSION, version_.patch, version_.minor, version_.major});
        return;
    case TFMINI_OUTPUT_UNIT:
        unit_mm_ = data == TFMINI_UNIT_MM;
        break;
    case TFMINI_FRAME_RATE:
        // Six bytes carry a 16-bit rate, low byte first: 64 00 is 100. A frame of another length
        // is echoed without changing the rate.
        if (bytes.size() == 6) {
            frame_rate_ = uint16_t(bytes[3] | bytes[4] << 8);
        }
        break;
    case TFMINI_OUTPUT_ENABLE:
        output_enabled_ = data != 0;
        break;
    case TFMINI_SAVE:
        saves_++;
        answer({TFMINI_COMMAND, 5, TFMINI_SAVE, 0x00});
        return;
    default:
        // An unknown id is recorded in commands_ but keeps the previous answer.
        return;
    }
    answer_ = bytes;
}

// Callers leave the checksum out of the frame but count it in the length byte: the version reply
// passes 6 bytes and says 7.
void TfminiPlusI2c::answer(Bytes frame)
{
    frame.push_back(sum_of(frame, frame.size()));
    answer_ = std::move(frame);
}

TfminiPlusI2c::Bytes TfminiPlusI2c::data_frame(bool with_time_stamp)
{
    bool in_range;
    const double metres = measure_m(in_range);
    Bytes frame{TFMINI_DATA, TFMINI_DATA};
    // A target at 1.5 m goes out as 150 in the cm unit and 1500 in the mm unit.
    put_le16(frame, in_range ? uint16_t(to_units(metres, unit_mm_ ? 0.001 : 0.01, 0xFFFF)) : 0);
    put_le16(frame, in_range ? strength_ : 0);
    put_le16(frame, TFMINI_TEMPERATURE);
    if (with_time_stamp) {
        // Milliseconds cut to 16 bits, so the stamp wraps after 65.536 s.
        put_le16(frame, uint16_t(now_us() / 1000));
    }
    frame.push_back(sum_of(frame, frame.size()));
    return frame;
}

uint8_t TfminiPlusI2c::read_byte(uint32_t offset)
{
    return offset < answer_.size() ? answer_[offset] : 0;
}

MaxsonarI2cXl::MaxsonarI2cXl(uint8_t controller, uint8_t address)
    : I2cRangefinder(controller, address, MAXSONAR_RANGE_M)
{
}

void MaxsonarI2cXl::written(const Bytes &bytes)
{
    // A ping already due must be measured first, since a new command moves the end time; one still
    // running is replaced and its result lost.
    finish_ping();
    if (bytes.size() != 1 || bytes[0] != MAXSONAR_RANGE) {
        return;
    }
    pinging_ = true;
    ping_end_us_ = now_us() + kPingUs;
    pings_++;
}

void MaxsonarI2cXl::finish_ping()
{
    // The distance is taken at the first bus access after the ping's end, and reads repeat it
    // until a later ping is finished.
    if (!pinging_ || now_us() < ping_end_us_) {
        return;
    }
    pinging_ = false;
    bool in_range;
    const double metres = measure_m(in_range);
    const uint32_t cm = to_units(in_range ? metres : max_range_m(), 0.01, 0xFFFF);
    distance_cm_ = uint16_t(cm < MAXSONAR_MIN_CM ? MAXSONAR_MIN_CM : cm);
}

uint8_t MaxsonarI2cXl::read_byte(uint32_t offset)
{
    finish_ping();
    if (offset == 0) {
        return uint8_t(distance_cm_ >> 8);
    }
    return offset == 1 ? uint8_t(distance_cm_ & 0xFF) : 0;
}

TerarangerI2c::TerarangerI2c(uint8_t controller, uint8_t address)
    : I2cRangefinder(controller, address, TERARANGER_RANGE_M)
{
}

void TerarangerI2c::written(const Bytes &bytes)
{
    // Keeps a measurement that is due before a new one moves its end time. Selecting the identity
    // does not cancel one under way.
    finish_measurement();
    if (bytes.size() != 1) {
        return;
    }
    if (bytes[0] == TERARANGER_WHO_AM_I) {
        identity_selected_ = true;
    } else if (bytes[0] == TERARANGER_MEASURE) {
        identity_selected_ = false;
        measuring_ = true;
        measure_end_us_ = now_us() + kMeasureUs;
    }
}

uint16_t TerarangerI2c::code_mm()
{
    bool in_range;
    // Measured even when unable_ is set, so the value held for a stuck sensor stays current.
    const double metres = measure_m(in_range);
    if (unable_) {
        return TERARANGER_UNABLE;
    }
    if (!in_range) {
        return TERARANGER_NO_TARGET;
    }
    // The codes cannot collide with a distance: real ones start at 200 mm, above codes 0 and 1,
    // and are capped at 0xFFFE, just below the no-target code.
    return metres < TERARANGER_MIN_M ? TERARANGER_TOO_CLOSE : uint16_t(to_units(metres, 0.001, 0xFFFE));
}

void TerarangerI2c::finish_measurement()
{
    if (!measuring_ || now_us() < measure_end_us_) {
        return;
    }
    measuring_ = false;
    measurements_++;
    const uint16_t mm = code_mm();
    frame_[0] = uint8_t(mm >> 8);
    frame_[1] = uint8_t(mm & 0xFF);
    frame_[2] = crc_crc8(frame_, 2);
}

uint8_t TerarangerI2c::read_byte(uint32_t offset)
{
    finish_measurement();
    if (identity_selected_) {
        return TERARANGER_ID;
    }
    if (offset >= sizeof(frame_)) {
        return 0;
    }
    // XOR with a nonzero value always changes the CRC byte; frame_ itself stays intact, so reads
    // are good again once the count runs out.
    if (offset == 2 && corrupt_ > 0) {
        return uint8_t(frame_[2] ^ 0x5A);
    }
    return frame_[offset];
}

void TerarangerI2c::read_ended(uint32_t count)
{
    // One fault is used up per read that got as far as the CRC byte; shorter reads and identity
    // reads leave the count alone.
    if (!identity_selected_ && count >= sizeof(frame_) && corrupt_ > 0) {
        corrupt_--;
    }
}

}  // namespace sim::devices
