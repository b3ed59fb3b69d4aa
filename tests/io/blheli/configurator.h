// A configuration tool, as the passthrough's peer: MSP requests, then 4-way interface
// frames, and the replies it reads back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/crc/crc.h"

namespace blheli_test {

struct Configurator {
    using Bytes = std::vector<uint8_t>;

    // "$M<", size, command, payload, XOR checksum.
    static Bytes msp(uint8_t cmd, const Bytes &payload)
    {
        Bytes f = {'$', 'M', '<', uint8_t(payload.size()), cmd};
        f.insert(f.end(), payload.begin(), payload.end());
        uint8_t checksum = 0;
        for (size_t i = 3; i < f.size(); i++) {
            checksum ^= f[i];
        }
        f.push_back(checksum);
        return f;
    }

    // 0x2F, command, address, length (256 as 0), parameters, CRC-16/XMODEM high first.
    static Bytes four_way(uint8_t cmd, uint16_t address, const Bytes &params)
    {
        Bytes f = {0x2F, cmd, uint8_t(address >> 8), uint8_t(address), uint8_t(params.size() == 256 ? 0 : params.size())};
        f.insert(f.end(), params.begin(), params.end());
        const uint16_t crc = crc_xmodem(f.data(), f.size());
        f.push_back(uint8_t(crc >> 8));
        f.push_back(uint8_t(crc));
        return f;
    }

    struct FourWayReply {
        uint8_t cmd = 0;
        uint16_t address = 0;
        Bytes data;
        uint8_t ack = 0;
    };

    // The first 4-way reply in `bytes` whose CRC holds.
    static bool parse_four_way(const Bytes &bytes, FourWayReply &out, size_t from = 0)
    {
        for (size_t at = from; at + 8 <= bytes.size(); at++) {
            if (bytes[at] != 0x2E) {
                continue;
            }
            const size_t n = bytes[at + 4] == 0 ? 256 : bytes[at + 4];
            if (at + n + 8 > bytes.size()) {
                continue;
            }
            const uint16_t crc = crc_xmodem(&bytes[at], n + 6);
            if (bytes[at + n + 6] != uint8_t(crc >> 8) || bytes[at + n + 7] != uint8_t(crc)) {
                continue;
            }
            out.cmd = bytes[at + 1];
            out.address = uint16_t((bytes[at + 2] << 8) | bytes[at + 3]);
            out.data.assign(bytes.begin() + long(at + 5), bytes.begin() + long(at + 5 + n));
            out.ack = bytes[at + 5 + n];
            return true;
        }
        return false;
    }
};

}  // namespace blheli_test
