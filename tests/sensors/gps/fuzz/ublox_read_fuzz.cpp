// libFuzzer target for the u-blox driver's read path: bytes go first to the RTCM3 framer
// and then to the UBX framer, as the driver's read does for a moving-baseline base; every
// UBX frame found is given to every payload decoder, from a copy of exactly its length on
// the heap, so that a decoder reading past the payload is caught. The first input byte
// chooses whether found RTCM3 frames are dropped explicitly (bit 0) and whether the
// framers are reset halfway (bit 1).

#include <cstdint>
#include <cstring>
#include <vector>

#include "sensors/gps/rtcm3_parser.h"
#include "sensors/gps/ublox_messages.h"
#include "sensors/gps/ublox_parser.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

template <typename T>
void decode_as(const ubx::Fields &f)
{
    T out{};
    ubx::decode(f, out);
}

void decode_everything(const UBX_Parser &parser)
{
    const uint16_t n = parser.payload_length();
    require(n <= UBX_Parser::MAX_PAYLOAD);
    uint8_t *copy = new uint8_t[n > 0 ? n : 1];
    memcpy(copy, parser.payload(), n);
    const ubx::Fields f(copy, n);

    decode_as<ubx::Ack>(f);
    decode_as<ubx::CfgRate>(f);
    decode_as<ubx::NavPosllh>(f);
    decode_as<ubx::NavDop>(f);
    decode_as<ubx::NavSol>(f);
    decode_as<ubx::NavPvt>(f);
    decode_as<ubx::NavVelned>(f);
    decode_as<ubx::NavTimegps>(f);
    decode_as<ubx::NavRelposned>(f);
    decode_as<ubx::MonVer>(f);
    decode_as<ubx::MonHw>(f);
    decode_as<ubx::MonHw2>(f);
    ubx::NavFix fix;
    ubx::decode_status(f, fix);
    uint8_t byte;
    ubx::svinfo_chip_generation(f, byte);
    ubx::cfg_prt_port(f, byte);
    ubx::mon_ver_extension_mentions(f, "L1L5");

    ubx::RxmRaw raw{};
    if (ubx::decode(f, raw)) {
        require(8U + 24U * raw.blocks <= n);
        for (uint8_t i = 0; i < raw.blocks; i++) {
            ubx::raw_block(f, i);
        }
    }
    ubx::RxmRawx rawx{};
    if (ubx::decode(f, rawx)) {
        require(16U + 32U * rawx.blocks <= n);
        for (uint8_t i = 0; i < rawx.blocks; i++) {
            ubx::rawx_block(f, i);
        }
    }

    ubx::ConfigValues values(f);
    uint32_t key;
    uint64_t value;
    uint32_t walked = 4;
    while (values.next(key, value)) {
        walked += 4U + ubx::config_value_size(key);
        require(walked <= n);
    }

    uint16_t send_length = 0;
    ubx::apply_gnss_mode(copy, n, uint8_t(n * 37), (n & 1) != 0, send_length);
    require(send_length <= n);
    delete[] copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    // On the heap at their own sizes, so that a write past either object is caught.
    UBX_Parser *parser = new UBX_Parser();
    RTCM3_Parser *rtcm = new RTCM3_Parser();
    UBLOX_detect_state detect{};
    for (size_t i = 1; i < size; i++) {
        if ((options & 2) != 0 && i == size / 2) {
            parser->reset();
            rtcm->reset();
        }
        UBX_Parser::detect(detect, data[i]);
        if (rtcm->read(data[i])) {
            const uint8_t *frame = nullptr;
            require(rtcm->get_len(frame) > 0);
            parser->reset();
            if ((options & 1) != 0) {
                rtcm->clear_packet();
            }
            continue;
        }
        if (parser->read(data[i])) {
            rtcm->reset();
            decode_everything(*parser);
        }
    }
    delete rtcm;
    delete parser;
    return 0;
}
