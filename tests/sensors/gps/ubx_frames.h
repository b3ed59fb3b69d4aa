// UBX frames for the u-blox driver's tests, written here from the published layouts
// byte by byte: payloads built field by field, frames with their checksum, the frames
// found in what the driver sent, and the worked NAV-PVT frame of the layout notes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace ubx_test {

// A payload of `size` zero bytes whose fields are set by offset, little-endian.
class Payload {
public:
    explicit Payload(size_t size = 0) : bytes(size, 0) {}
    Payload &u1(size_t at, uint32_t v) { return put(at, 1, v); }
    Payload &u2(size_t at, uint32_t v) { return put(at, 2, v); }
    Payload &u4(size_t at, uint32_t v) { return put(at, 4, v); }
    Payload &i4(size_t at, int32_t v) { return put(at, 4, uint32_t(v)); }
    Payload &text(size_t at, const char *t)
    {
        for (size_t i = 0; t[i] != '\0'; i++) {
            u1(at + i, uint8_t(t[i]));
        }
        return *this;
    }
    operator const std::vector<uint8_t> &() const { return bytes; }

    std::vector<uint8_t> bytes;

private:
    Payload &put(size_t at, size_t n, uint64_t v)
    {
        if (bytes.size() < at + n) {
            bytes.resize(at + n);
        }
        for (size_t i = 0; i < n; i++) {
            bytes[at + i] = uint8_t(v >> (8 * i));
        }
        return *this;
    }
};

inline std::vector<uint8_t> frame(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
    const size_t n = payload.size();
    std::vector<uint8_t> f(n + 8, 0);
    f[0] = 0xB5;
    f[1] = 0x62;
    f[2] = cls;
    f[3] = id;
    f[4] = uint8_t(n);
    f[5] = uint8_t(n >> 8);
    for (size_t i = 0; i < n; i++) {
        f[6 + i] = payload[i];
    }
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 2; i < n + 6; i++) {
        a = uint8_t(a + f[i]);
        b = uint8_t(b + a);
    }
    f[n + 6] = a;
    f[n + 7] = b;
    return f;
}

inline std::vector<uint8_t> frame(uint8_t cls, uint8_t id)
{
    return frame(cls, id, std::vector<uint8_t>{});
}

struct Frame {
    uint8_t cls;
    uint8_t id;
    std::vector<uint8_t> payload;

    bool is(uint8_t c, uint8_t i) const { return cls == c && id == i; }
    uint32_t u(size_t at, size_t n) const
    {
        uint32_t v = 0;
        for (size_t k = n; k > 0; k--) {
            v = (v << 8) | (at + k - 1 < payload.size() ? payload[at + k - 1] : 0);
        }
        return v;
    }
};

// Every frame with a valid checksum in `bytes`, in order.
inline std::vector<Frame> split(const std::vector<uint8_t> &bytes)
{
    std::vector<Frame> out;
    for (size_t i = 0; i + 8 <= bytes.size(); i++) {
        if (bytes[i] != 0xB5 || bytes[i + 1] != 0x62) {
            continue;
        }
        const size_t n = size_t(bytes[i + 4] | bytes[i + 5] << 8);
        if (i + 8 + n > bytes.size()) {
            continue;
        }
        uint8_t a = 0;
        uint8_t b = 0;
        for (size_t k = i + 2; k < i + 6 + n; k++) {
            a = uint8_t(a + bytes[k]);
            b = uint8_t(b + a);
        }
        if (a == bytes[i + 6 + n] && b == bytes[i + 7 + n]) {
            out.push_back({bytes[i + 2], bytes[i + 3],
                           std::vector<uint8_t>(bytes.begin() + long(i) + 6, bytes.begin() + long(i + 6 + n))});
            i += 7 + n;
        }
    }
    return out;
}

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            i++;
            continue;
        }
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The worked example of the layout notes: iTOW 302400000 ms, 2024-06-12 11:59:42 UTC,
// valid 0x07, tAcc 25 ns, fixType 3, flags 0x83, flags2 0xE0, 18 satellites, lon
// 8.5455938 deg, lat 47.3977419 deg, height 535120 mm, hMSL 487620 mm, hAcc 14 mm, vAcc
// 21 mm, velocity (1200, -350, -150) mm/s, gSpeed 1250 mm/s, headMot 343.73980 deg, sAcc
// 40 mm/s, headAcc 1.5 deg, pDOP 1.12, flags3 0x0002.
inline std::vector<uint8_t> worked_nav_pvt_frame()
{
    return from_hex(
        "B5 62 01 07 5C 00 00 42 06 12 E8 07 06 0C 0B 3B"
        "2A 07 19 00 00 00 00 00 00 00 03 83 E0 12 42 F4"
        "17 05 4B 52 40 1C 50 2A 08 00 C4 70 07 00 0E 00"
        "00 00 15 00 00 00 B0 04 00 00 A2 FE FF FF 6A FF"
        "FF FF E2 04 00 00 5C 81 0C 02 28 00 00 00 F0 49"
        "02 00 70 00 02 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 51 77");
}

}  // namespace ubx_test
