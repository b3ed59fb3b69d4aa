/*
 * Builds the periodic frames of the streaming rangefinders. Each model's constructor hands the
 * base its baud rate, range limit and period, and the base then calls frame() on that period. A
 * frame() asks range_m for the distance, scales it with to_units, substitutes the protocol's
 * no-target value when nothing is in range, and adds the header and whatever check the protocol
 * has. Frames are built afresh on each call; only the NMEA model carries a counter from one frame
 * to the next.
 */
#include "sim/devices/rangefinder/streaming_rangefinders.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "core/crc/crc.h"

namespace sim::devices {

namespace {

// Named for the rate but valued as the period in microseconds that the base takes: 100 Hz is a
// frame every 10000 us.
constexpr uint32_t HZ_100 = 10000;
constexpr uint32_t HZ_50 = 20000;
constexpr uint32_t HZ_10 = 100000;

// Adds the bytes from `from` up to but not including `to`, wrapping at 256; `to` must not pass the
// end of the vector.
uint8_t sum8(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    uint8_t sum = 0;
    for (size_t i = from; i < to; i++) {
        sum = uint8_t(sum + bytes[i]);
    }
    return sum;
}

// Serves both as the sensing limit given to the base and, times 100, as the distance sent for no
// target, so the two cannot drift apart.
double benewake_range_m(BenewakeModel::Kind kind)
{
    switch (kind) {
    case BenewakeModel::Kind::TF02:
        return 22.0;
    case BenewakeModel::Kind::TFMini:
        return 12.0;
    case BenewakeModel::Kind::TF03:
        return 180.0;
    }
    return 0.0;
}

}  // namespace

BenewakeModel::BenewakeModel(Kind kind) : SerialRangefinder(115200, benewake_range_m(kind), HZ_100), kind_(kind) {}

SerialRangefinder::Bytes BenewakeModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    const uint16_t model_max_cm = uint16_t(benewake_range_m(kind_) * 100);
    const uint16_t cm = in_range ? uint16_t(to_units(metres, 0.01, model_max_cm)) : model_max_cm;
    std::vector<uint8_t> f = {0x59, 0x59};
    put_le16(f, cm);
    put_le16(f, in_range ? 1200 : 0);  // strength
    f.push_back(kind_ == Kind::TF02 ? (in_range ? 8 : 0) : 0);
    f.push_back(0);
    // Covers the first eight bytes, both 0x59 headers included, and becomes the ninth.
    f.push_back(sum8(f, 0, 8));
    return f;
}

Usd1Model::Usd1Model(uint8_t version) : SerialRangefinder(115200, 50.0, HZ_50), version_(version) {}

SerialRangefinder::Bytes Usd1Model::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    if (version_ == 0) {
        // The largest number two 7-bit bytes can carry. A target at 10 m is 400 units, sent as
        // 0x10 (400 & 0x7F) and then 0x03 (400 >> 7).
        constexpr uint32_t MAX_UNITS = 0x3FFF;
        const uint32_t units = in_range ? to_units(metres, 0.025, MAX_UNITS) : MAX_UNITS;
        return {'H', uint8_t(units & 0x7F), uint8_t((units >> 7) & 0x7F)};
    }
    const uint16_t cm = in_range ? uint16_t(to_units(metres, 0.01, 0xFFFF)) : 0xFFFF;
    std::vector<uint8_t> f = {0xFE, version_};
    put_le16(f, cm);
    f.push_back(in_range ? 60 : 0);  // signal to noise
    // Starts at index 1, so the 0xFE header stays out of the sum while the version byte counts.
    f.push_back(sum8(f, 1, 5));
    return f;
}

MaxsonarLvModel::MaxsonarLvModel() : SerialRangefinder(9600, 6.45, HZ_10) {}

SerialRangefinder::Bytes MaxsonarLvModel::frame()
{
    // The 6.45 m limit is 253.9 inches, so a target at the very limit and no target can read
    // alike.
    constexpr uint32_t MAX_INCHES = 254;
    bool in_range;
    const double metres = range_m(in_range);
    char text[8];
    snprintf(text, sizeof(text), "R%03u\r", unsigned(in_range ? to_units(metres, 0.0254, MAX_INCHES) : MAX_INCHES));
    return Bytes(text, text + strlen(text));
}

NmeaSounderModel::NmeaSounderModel(Sentence sentence) : SerialRangefinder(4800, 100.0, HZ_10), sentence_(sentence) {}

std::string NmeaSounderModel::sentence(const std::string &body)
{
    uint8_t checksum = 0;
    for (char c : body) {
        // The XOR runs over the body alone; the dollar sign and the star lie outside it.
        checksum ^= uint8_t(c);
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", checksum);
    return "$" + body + tail;
}

SerialRangefinder::Bytes NmeaSounderModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    char depth[16] = "";
    if (in_range) {
        snprintf(depth, sizeof(depth), "%.2f", metres);
    }
    char body[80];
    switch (sentence_) {
    case Sentence::DBT:
        if (in_range) {
            // Feet, metres and fathoms: 10 m gives 32.8, 10.00 and 5.5.
            snprintf(body, sizeof(body), "SDDBT,%.1f,f,%s,M,%.1f,F", metres / 0.3048, depth, metres / 1.8288);
        } else {
            snprintf(body, sizeof(body), "SDDBT,,f,,M,,F");
        }
        break;
    case Sentence::DPT:
        snprintf(body, sizeof(body), "SDDPT,%s,0.0", depth);
        break;
    case Sentence::ED:
        snprintf(body, sizeof(body), "SDED,A,0,0,%s", depth);
        break;
    }
    std::string out = sentence(body);
    // The count is tested before it advances, so the first frame carries the temperature and then
    // every tenth, once a second at 10 Hz.
    if (ticks_++ % 10 == 0) {
        snprintf(body, sizeof(body), "YXMTW,%.1f,C", temperature_c_);
        out += sentence(body);
    }
    return Bytes(out.begin(), out.end());
}

// The default fault would alter only the closing line feed and leave the checksum good. The first
// star belongs to the depth sentence, so an appended temperature sentence stays valid.
void NmeaSounderModel::corrupt(Bytes &frame)
{
    const auto star = std::find(frame.begin(), frame.end(), uint8_t('*'));
    *(star + 1) = *(star + 1) == '0' ? '1' : '0';
}

LanbaoModel::LanbaoModel() : SerialRangefinder(115200, 8.0, HZ_100) {}

SerialRangefinder::Bytes LanbaoModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    std::vector<uint8_t> f = {0xA5, 0x5A};
    put_be16(f, in_range ? uint16_t(to_units(metres, 0.001, 0xFFFF)) : 0xFFFF);
    // The CRC is taken over header and distance before it is appended, and goes low byte first
    // although the distance goes high byte first.
    put_le16(f, calc_crc_modbus(f.data(), f.size()));
    return f;
}

Gyus42v2Model::Gyus42v2Model() : SerialRangefinder(9600, 7.2, HZ_10) {}

SerialRangefinder::Bytes Gyus42v2Model::frame()
{
    constexpr uint32_t MAX_CM = 720;
    bool in_range;
    const double metres = range_m(in_range);
    std::vector<uint8_t> f = {'Z', 'Z', 0x45, 0x02};
    put_be16(f, uint16_t(in_range ? to_units(metres, 0.01, MAX_CM) : MAX_CM));
    f.push_back(sum8(f, 0, 6));
    return f;
}

TeraRangerModel::TeraRangerModel() : SerialRangefinder(115200, 29.9, HZ_100) {}

SerialRangefinder::Bytes TeraRangerModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    std::vector<uint8_t> f = {'T'};
    // Capping at 0xFFFE keeps 0xFFFF for no target alone.
    put_be16(f, in_range ? uint16_t(to_units(metres, 0.001, 0xFFFE)) : 0xFFFF);
    f.push_back(0);  // status: no error
    f.push_back(crc_crc8(f.data(), f.size()));
    return f;
}

}  // namespace sim::devices
