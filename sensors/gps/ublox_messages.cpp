/*
 * Turns UBX payloads into plain structs and edits a CFG-GNSS reply in place. Multi-byte values are
 * read through Fields::le, which builds them byte by byte, so neither host byte order nor
 * alignment matters. Most decoders check once that the payload reaches their last field and ignore
 * anything after it; the two MON-HW ones want exact lengths instead. Repeated blocks take two
 * steps: decode() works out how many are present, then raw_block() or rawx_block() fetches one.
 */
#include "sensors/gps/ublox_messages.h"

#include <string.h>

namespace ubx {

namespace {

// MON-VER: the texts, then extension texts of 30 characters each.
constexpr uint8_t MON_VER_SOFTWARE = 0;
constexpr uint8_t MON_VER_HARDWARE = 30;
constexpr uint8_t MON_VER_EXTENSIONS = 40;
// How much of the extension texts is searched.
constexpr uint8_t MON_VER_EXTENSION_SEARCH = 50;

// CFG-GNSS: a 4-byte header, then 8-byte blocks.
constexpr uint8_t GNSS_HEADER = 4;
constexpr uint8_t GNSS_BLOCK = 8;
constexpr uint8_t GNSS_COMPARED = 60;
constexpr uint8_t GNSS_ID_SBAS = 1;
constexpr uint8_t GNSS_ID_GALILEO = 2;
constexpr uint8_t GNSS_LAST_COUNTED_ID = 6;
constexpr uint8_t GNSS_MAX_ID = 7;
constexpr uint8_t SBAS_RESERVED = 1;
constexpr uint8_t SBAS_MAX = 3;
// Channels kept back from the share of the other systems.
constexpr uint8_t GNSS_SPARE_CHANNELS = 3;
constexpr uint8_t GALILEO_LIMITED_MAX = 8;
constexpr uint32_t GNSS_ENABLE = 1;

// `out` needs room for width + 1 characters: a text may fill its whole field without a terminator,
// so one is added here.
void copy_text(const Fields &f, uint32_t offset, char *out, size_t width)
{
    for (size_t i = 0; i < width; i++) {
        out[i] = char(f.u1(uint32_t(offset + i)));
    }
    out[width] = '\0';
}

}  // namespace

uint64_t Fields::le(uint32_t offset, uint8_t size) const
{
    if (!has(offset, size)) {
        return 0;
    }
    uint64_t v = 0;
    // Goes from the highest byte down: 0x10 0x27 gives 0x27, then 0x2710 = 10000. A `size` above 8
    // would shift the highest bytes out.
    for (uint8_t i = size; i > 0; i--) {
        v = (v << 8) | p[offset + i - 1];
    }
    return v;
}

float Fields::r4(uint32_t offset) const
{
    const uint32_t bits = u4(offset);
    float v;
    // The bits are copied unchanged; converting the integer to float would give its numeric value
    // instead.
    memcpy(&v, &bits, sizeof(v));
    return v;
}

double Fields::r8(uint32_t offset) const
{
    const uint64_t bits = u8(offset);
    double v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

void put_u2(uint8_t *p, uint16_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

void put_u4(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(value >> (8 * i));
    }
}

bool decode(const Fields &f, Ack &out)
{
    if (!f.has(0, 2)) {
        return false;
    }
    out = {f.u1(0), f.u1(1)};
    return true;
}

bool decode(const Fields &f, CfgRate &out)
{
    if (!f.has(0, 6)) {
        return false;
    }
    out = {f.u2(0), f.u2(2), f.u2(4)};
    return true;
}

bool decode(const Fields &f, NavPosllh &out)
{
    if (!f.has(0, 28)) {
        return false;
    }
    out = {f.u4(0), f.i4(4), f.i4(8), f.i4(12), f.i4(16), f.u4(20), f.u4(24)};
    return true;
}

bool decode_status(const Fields &f, NavFix &out)
{
    if (!f.has(0, 6)) {
        return false;
    }
    out = {f.u1(4), f.u1(5)};
    return true;
}

bool decode(const Fields &f, NavDop &out)
{
    if (!f.has(0, 14)) {
        return false;
    }
    // The struct has h_dop first while the payload has v_dop first, so the offsets run backwards.
    out = {f.u2(12), f.u2(10)};
    return true;
}

bool decode(const Fields &f, NavSol &out)
{
    if (!f.has(0, 48)) {
        return false;
    }
    out = {f.u4(0), f.i2(8), {f.u1(10), f.u1(11)}, f.u2(44), f.u1(47)};
    return true;
}

bool decode(const Fields &f, NavPvt &out)
{
    if (!f.has(0, 78)) {
        return false;
    }
    out.itow = f.u4(0);
    out.fix_type = f.u1(20);
    out.flags = f.u1(21);
    out.num_sv = f.u1(23);
    out.lon = f.i4(24);
    out.lat = f.i4(28);
    out.height = f.i4(32);
    out.hmsl = f.i4(36);
    out.h_acc = f.u4(40);
    out.v_acc = f.u4(44);
    out.vel_n = f.i4(48);
    out.vel_e = f.i4(52);
    out.vel_d = f.i4(56);
    out.g_speed = f.i4(60);
    out.head_mot = f.i4(64);
    out.s_acc = f.u4(68);
    out.p_dop = f.u2(76);
    return true;
}

bool decode(const Fields &f, NavVelned &out)
{
    if (!f.has(0, 32)) {
        return false;
    }
    out = {f.u4(0), f.i4(4), f.i4(8), f.i4(12), f.u4(20), f.i4(24), f.u4(28)};
    return true;
}

bool decode(const Fields &f, NavTimegps &out)
{
    if (!f.has(0, 12)) {
        return false;
    }
    out = {f.i2(8), f.u1(11)};
    return true;
}

bool decode(const Fields &f, NavRelposned &out)
{
    if (!f.has(0, 64)) {
        return false;
    }
    out = {f.u4(4), f.i4(16), f.i4(20), f.i4(24), f.u4(52), f.u4(60)};
    return true;
}

bool decode(const Fields &f, MonVer &out)
{
    if (!f.has(0, MON_VER_EXTENSIONS)) {
        return false;
    }
    copy_text(f, MON_VER_SOFTWARE, out.software, sizeof(out.software) - 1);
    copy_text(f, MON_VER_HARDWARE, out.hardware, sizeof(out.hardware) - 1);
    return true;
}

bool decode(const Fields &f, MonHw &out)
{
    uint8_t jamming_at;
    // The longer form has its jamming byte eight bytes further on, at 53 instead of 45; the other
    // fields are read at the same offsets in both.
    switch (f.length()) {
    case 60:
        jamming_at = 45;
        break;
    case 68:
        jamming_at = 53;
        break;
    default:
        return false;
    }
    out = {f.u2(16), f.u2(18), f.u1(21), f.u1(jamming_at)};
    return true;
}

bool decode(const Fields &f, MonHw2 &out)
{
    if (f.length() != 28) {
        return false;
    }
    out = {f.i1(0), f.u1(1), f.i1(2), f.u1(3)};
    return true;
}

bool decode(const Fields &f, RxmRaw &out)
{
    constexpr uint8_t HEADER = 8;
    constexpr uint8_t BLOCK = 24;
    if (!f.has(0, HEADER)) {
        return false;
    }
    out.itow = f.i4(0);
    out.week = f.i2(4);
    out.num_sv = f.u1(6);
    // The announced count may exceed what arrived: with num_sv 5 in an 80-byte payload, room is
    // (80 - 8) / 24 = 3 and blocks becomes 3. The smaller value is at most num_sv, so it fits
    // eight bits.
    const uint32_t room = uint32_t(f.length() - HEADER) / BLOCK;
    out.blocks = uint8_t(out.num_sv < room ? out.num_sv : room);
    return true;
}

RxmRawBlock raw_block(const Fields &f, uint8_t i)
{
    const uint32_t b = 8 + 24U * i;
    // cp_mes comes before pr_mes in this block, while rawx_block() has them the other way round.
    // An `i` past the last block is not refused; fields beyond the payload come out as 0.
    return {f.r8(b), f.r8(b + 8), f.r4(b + 16), f.u1(b + 20), f.i1(b + 21), f.i1(b + 22), f.u1(b + 23)};
}

bool decode(const Fields &f, RxmRawx &out)
{
    constexpr uint8_t HEADER = 16;
    constexpr uint8_t BLOCK = 32;
    if (!f.has(0, HEADER)) {
        return false;
    }
    out.rcv_tow = f.r8(0);
    out.week = f.u2(8);
    out.leap_s = f.i1(10);
    out.num_meas = f.u1(11);
    out.rec_stat = f.u1(12);
    const uint32_t room = uint32_t(f.length() - HEADER) / BLOCK;
    out.blocks = uint8_t(out.num_meas < room ? out.num_meas : room);
    return true;
}

RxmRawxBlock rawx_block(const Fields &f, uint8_t i)
{
    const uint32_t b = 16 + 32U * i;
    RxmRawxBlock m;
    m.pr_mes = f.r8(b);
    m.cp_mes = f.r8(b + 8);
    m.do_mes = f.r4(b + 16);
    m.gnss_id = f.u1(b + 20);
    m.sv_id = f.u1(b + 21);
    m.freq_id = f.u1(b + 23);
    m.locktime = f.u2(b + 24);
    m.cno = f.u1(b + 26);
    // The deviations are the low four bits of their bytes.
    m.pr_stdev = uint8_t(f.u1(b + 27) & 0x0F);
    m.cp_stdev = uint8_t(f.u1(b + 28) & 0x0F);
    m.do_stdev = uint8_t(f.u1(b + 29) & 0x0F);
    m.trk_stat = f.u1(b + 30);
    return m;
}

bool svinfo_chip_generation(const Fields &f, uint8_t &generation)
{
    if (!f.has(0, 6)) {
        return false;
    }
    generation = uint8_t(f.u1(5) & 0x07);
    return true;
}

bool cfg_prt_port(const Fields &f, uint8_t &port)
{
    if (!f.has(0, 1)) {
        return false;
    }
    port = f.u1(0);
    return true;
}

// Searches one flat area of at most 50 bytes, so a match may run across the border between two
// texts. With 60 bytes of extensions and a 3-character text, the starts 0 to 47 are tried. The
// comparison bypasses the checks of Fields, so the bound on `at` is what keeps it inside the
// payload. An empty text is found at once.
bool mon_ver_extension_mentions(const Fields &f, const char *text)
{
    if (!f.has(0, MON_VER_EXTENSIONS)) {
        return false;
    }
    const uint32_t available = uint32_t(f.length() - MON_VER_EXTENSIONS);
    const uint32_t searched = available < MON_VER_EXTENSION_SEARCH ? available : MON_VER_EXTENSION_SEARCH;
    const size_t n = strlen(text);
    const uint8_t *area = f.data() + MON_VER_EXTENSIONS;
    for (uint32_t at = 0; at + n <= searched; at++) {
        if (memcmp(area + at, text, n) == 0) {
            return true;
        }
    }
    return false;
}

uint8_t config_value_size(uint32_t key)
{
    switch ((key >> 28) & 0x07) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

// `offset` moves only past a complete pair, so after a false return `key` and `value` are
// unchanged and later calls return false too. With a 1-byte value the first pair takes bytes 4 to
// 8 and the next key starts at 9.
bool ConfigValues::next(uint32_t &key, uint64_t &value)
{
    if (!f.has(offset, 4)) {
        return false;
    }
    const uint32_t k = f.u4(offset);
    const uint8_t size = config_value_size(k);
    if (size == 0 || !f.has(offset + 4, size)) {
        return false;
    }
    key = k;
    value = size == 1 ? f.u1(offset + 4) : size == 2 ? f.u2(offset + 4) : size == 4 ? f.u4(offset + 4) : f.u8(offset + 4);
    offset += 4U + size;
    return true;
}

bool apply_gnss_mode(uint8_t *payload, uint16_t length, uint8_t mode, bool limit_galileo, uint16_t &send_length)
{
    send_length = 0;
    if (length < GNSS_HEADER) {
        return false;
    }
    uint8_t before[GNSS_COMPARED];
    // The copy serves to tell at the end whether the reply changed; a payload under 60 bytes is
    // compared over its own length.
    const uint16_t compared = length < GNSS_COMPARED ? length : GNSS_COMPARED;
    memcpy(before, payload, compared);

    uint8_t requested = 0;
    for (uint8_t id = 0; id <= GNSS_LAST_COUNTED_ID; id++) {
        if (id != GNSS_ID_SBAS && (mode & (1U << id)) != 0) {
            requested++;
        }
    }
    const uint8_t hardware_channels = payload[1];
    // Half of the channels left after the spare ones is divided equally: 32 channels and 3 systems
    // give (32 - 3) / (2 * 3) = 4. The conditions prevent a division by 0 and a negative
    // difference.
    const uint8_t share = requested > 0 && hardware_channels > GNSS_SPARE_CHANNELS
                              ? uint8_t((hardware_channels - GNSS_SPARE_CHANNELS) / (2 * requested))
                              : 0;
    const uint16_t room = uint16_t((length - GNSS_HEADER) / GNSS_BLOCK);
    const uint8_t blocks = uint8_t(payload[3] < room ? payload[3] : room);
    // What is sent back describes exactly the blocks it carries.
    payload[3] = blocks;
    for (uint8_t i = 0; i < blocks; i++) {
        uint8_t *block = payload + GNSS_HEADER + GNSS_BLOCK * i;
        const uint8_t id = block[0];
        // Only the enable bit is changed below; the other flag bits go back as they came.
        uint32_t flags = Fields(block, GNSS_BLOCK).u4(4);
        // The id comes from the payload, so it is bounded before it serves as a shift count;
        // `mode` has eight bits, for the ids 0 to 7.
        if (id <= GNSS_MAX_ID && (mode & (1U << id)) != 0) {
            if (id == GNSS_ID_SBAS) {
                block[1] = SBAS_RESERVED;
                block[2] = SBAS_MAX;
            } else {
                block[1] = share;
                block[2] = id == GNSS_ID_GALILEO && limit_galileo ? GALILEO_LIMITED_MAX : hardware_channels;
            }
            flags |= GNSS_ENABLE;
        } else {
            block[1] = 0;
            block[2] = 0;
            flags &= ~GNSS_ENABLE;
        }
        put_u4(block + 4, flags);
    }
    // Bytes after the last whole block are left out: a length of 63 holds 7 blocks, so at most 60
    // bytes are sent.
    send_length = uint16_t(GNSS_HEADER + GNSS_BLOCK * blocks);
    return memcmp(before, payload, compared) != 0;
}

}  // namespace ubx
