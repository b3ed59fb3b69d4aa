// The frames of the serial rangefinders, built from their protocols' descriptions for the
// tests and the fuzz target (independently of the firmware's parsers). Each builder
// takes the reading in the sensor's own units.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace rangefinder_frames {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes repeat(const Bytes &b, int times)
{
    Bytes out;
    for (int i = 0; i < times; i++) {
        out = out + b;
    }
    return out;
}

inline uint8_t sum8(const Bytes &b, size_t from, size_t to)
{
    uint8_t sum = 0;
    for (size_t i = from; i < to; i++) {
        sum = uint8_t(sum + b[i]);
    }
    return sum;
}

// CRC-16/MODBUS bit by bit.
inline uint16_t modbus_crc(const Bytes &b, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= b[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

// CRC-8, polynomial 0x07, initial 0, bit by bit.
inline uint8_t crc8(const Bytes &b, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= b[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

inline void append_modbus_crc(Bytes &b)
{
    const uint16_t crc = modbus_crc(b, b.size());
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
}

// Benewake: distance cm, strength, the TF02's signal byte; `sum_delta` spoils the sum.
inline Bytes benewake(uint16_t cm, uint16_t strength = 1000, uint8_t signal = 8, int sum_delta = 0)
{
    Bytes f = {0x59, 0x59, uint8_t(cm & 0xFF), uint8_t(cm >> 8), uint8_t(strength & 0xFF), uint8_t(strength >> 8),
               signal, 0};
    f.push_back(uint8_t(sum8(f, 0, 8) + sum_delta));
    return f;
}

inline Bytes lightware_binary(uint16_t cm)
{
    return {uint8_t(0x80 | ((cm >> 7) & 0x7F)), uint8_t(cm & 0x7F)};
}

// USD1 version 1 frame (cm), and the old version 0 frame in 2.5 cm units.
inline Bytes usd1(uint16_t cm, int sum_delta = 0)
{
    Bytes f = {0xFE, 0x01, uint8_t(cm & 0xFF), uint8_t(cm >> 8), 50};
    f.push_back(uint8_t(sum8(f, 1, 5) + sum_delta));
    return f;
}
inline Bytes usd1_v0(uint16_t units)
{
    return {'H', uint8_t(units & 0x7F), uint8_t((units >> 7) & 0x7F)};
}

// The LeddarOne's 25-byte reply with up to three detections (mm).
inline Bytes leddarone_reply(const std::vector<uint16_t> &mm, int crc_delta = 0)
{
    Bytes r = {0x01, 0x04, 20, 0, 0, 0, 0, 0, 0, 0, uint8_t(mm.size())};
    for (size_t k = 0; k < 3; k++) {
        const uint16_t d = k < mm.size() ? mm[k] : 0;
        r.push_back(uint8_t(d >> 8));
        r.push_back(uint8_t(d & 0xFF));
        r.push_back(0x03);  // amplitude
        r.push_back(0x20);
    }
    r.resize(23, 0);
    append_modbus_crc(r);
    r[23] = uint8_t(r[23] + crc_delta);
    return r;
}

// The LeddarVu8's reply: eight segments in cm.
inline Bytes leddarvu8_reply(uint8_t address, const std::vector<uint16_t> &cm, int crc_delta = 0)
{
    Bytes r = {address, 0x04, 16};
    for (size_t k = 0; k < 8; k++) {
        const uint16_t d = k < cm.size() ? cm[k] : 0;
        r.push_back(uint8_t(d >> 8));
        r.push_back(uint8_t(d & 0xFF));
    }
    append_modbus_crc(r);
    r[19] = uint8_t(r[19] + crc_delta);
    return r;
}

// An NMEA sentence with its checksum (`checksum_delta` spoils it).
inline Bytes nmea(const std::string &body, int checksum_delta = 0)
{
    uint8_t checksum = 0;
    for (char c : body) {
        checksum ^= uint8_t(c);
    }
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", uint8_t(checksum + checksum_delta));
    return text("$" + body + tail);
}

// A Ping protocol message; `sum_delta` spoils the checksum.
inline Bytes blping(uint16_t id, const Bytes &payload, int sum_delta = 0)
{
    Bytes f = {'B', 'R', uint8_t(payload.size() & 0xFF), uint8_t(payload.size() >> 8), uint8_t(id & 0xFF),
               uint8_t(id >> 8), 1, 0};
    f = f + payload;
    uint16_t sum = 0;
    for (uint8_t b : f) {
        sum = uint16_t(sum + b);
    }
    sum = uint16_t(sum + sum_delta);
    f.push_back(uint8_t(sum & 0xFF));
    f.push_back(uint8_t(sum >> 8));
    return f;
}
inline Bytes blping_distance(uint32_t mm, uint8_t confidence, int sum_delta = 0)
{
    return blping(1211, {uint8_t(mm), uint8_t(mm >> 8), uint8_t(mm >> 16), uint8_t(mm >> 24), confidence, 0, 0, 0},
                  sum_delta);
}

inline Bytes lanbao(uint16_t mm, int crc_delta = 0)
{
    Bytes f = {0xA5, 0x5A, uint8_t(mm >> 8), uint8_t(mm & 0xFF)};
    append_modbus_crc(f);
    f[4] = uint8_t(f[4] + crc_delta);
    return f;
}

inline Bytes gyus42v2(uint16_t cm, int sum_delta = 0)
{
    Bytes f = {'Z', 'Z', 0x45, 0x02, uint8_t(cm >> 8), uint8_t(cm & 0xFF)};
    f.push_back(uint8_t(sum8(f, 0, 6) + sum_delta));
    return f;
}

inline Bytes teraranger(uint16_t mm, uint8_t status = 0, int crc_delta = 0)
{
    Bytes f = {'T', uint8_t(mm >> 8), uint8_t(mm & 0xFF), status};
    f.push_back(uint8_t(crc8(f, 4) + crc_delta));
    return f;
}

}  // namespace rangefinder_frames
