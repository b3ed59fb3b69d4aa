#pragma once

// The UBX messages the u-blox driver reads, as plain values: each decoder takes a
// payload with its length and refuses one shorter than the fields it reads, and every
// field read past the end of a payload reads as 0, so no decoder looks beyond the bytes
// that arrived. Also the few in-place edits of replies that the driver sends back.

#include <stddef.h>
#include <stdint.h>

namespace ubx {

enum Class : uint8_t {
    CLASS_NAV = 0x01,
    CLASS_RXM = 0x02,
    CLASS_ACK = 0x05,
    CLASS_CFG = 0x06,
    CLASS_MON = 0x0A,
};

enum NavId : uint8_t {
    NAV_POSLLH = 0x02,
    NAV_STATUS = 0x03,
    NAV_DOP = 0x04,
    NAV_SOL = 0x06,
    NAV_PVT = 0x07,
    NAV_VELNED = 0x12,
    NAV_TIMEGPS = 0x20,
    NAV_SVINFO = 0x30,
    NAV_RELPOSNED = 0x3C,
};

enum AckId : uint8_t {
    ACK_NAK = 0x00,
    ACK_ACK = 0x01,
};

enum CfgId : uint8_t {
    CFG_PRT = 0x00,
    CFG_MSG = 0x01,
    CFG_RATE = 0x08,
    CFG_CFG = 0x09,
    CFG_SBAS = 0x16,
    CFG_NAV5 = 0x24,
    CFG_TP5 = 0x31,
    CFG_GNSS = 0x3E,
    CFG_VALSET = 0x8A,
    CFG_VALGET = 0x8B,
};

enum MonId : uint8_t {
    MON_VER = 0x04,
    MON_HW = 0x09,
    MON_HW2 = 0x0B,
};

enum RxmId : uint8_t {
    RXM_RAW = 0x10,
    RXM_RAWX = 0x15,
};

// Little-endian fields of one payload; a field that does not lie wholly inside the
// payload reads as 0.
class Fields {
public:
    Fields(const uint8_t *data, uint16_t length) : p(data), n(length) {}

    uint16_t length() const { return n; }
    const uint8_t *data() const { return p; }
    bool has(uint32_t offset, uint32_t size) const { return offset + size <= n; }

    uint8_t u1(uint32_t offset) const { return uint8_t(le(offset, 1)); }
    int8_t i1(uint32_t offset) const { return int8_t(le(offset, 1)); }
    uint16_t u2(uint32_t offset) const { return uint16_t(le(offset, 2)); }
    int16_t i2(uint32_t offset) const { return int16_t(le(offset, 2)); }
    uint32_t u4(uint32_t offset) const { return uint32_t(le(offset, 4)); }
    int32_t i4(uint32_t offset) const { return int32_t(le(offset, 4)); }
    uint64_t u8(uint32_t offset) const { return le(offset, 8); }
    float r4(uint32_t offset) const;
    double r8(uint32_t offset) const;

private:
    uint64_t le(uint32_t offset, uint8_t size) const;

    const uint8_t *p;
    uint16_t n;
};

void put_u2(uint8_t *p, uint16_t value);
void put_u4(uint8_t *p, uint32_t value);

struct Ack {
    uint8_t cls;
    uint8_t id;
};

struct CfgRate {
    uint16_t meas_rate_ms;
    uint16_t nav_rate;
    uint16_t time_ref;
};

struct NavPosllh {
    uint32_t itow;
    int32_t lon;  // 1e-7 deg
    int32_t lat;
    int32_t height;  // mm above the ellipsoid
    int32_t hmsl;  // mm above mean sea level
    uint32_t h_acc;  // mm
    uint32_t v_acc;
};

// NAV-STATUS, and the fix fields of NAV-SOL.
struct NavFix {
    uint8_t gps_fix;
    uint8_t flags;
};

struct NavDop {
    uint16_t h_dop;  // x100
    uint16_t v_dop;
};

struct NavSol {
    uint32_t itow;
    int16_t week;
    NavFix fix;
    uint16_t p_dop;
    uint8_t num_sv;
};

struct NavPvt {
    uint32_t itow;
    uint8_t fix_type;
    uint8_t flags;
    uint8_t num_sv;
    int32_t lon;
    int32_t lat;
    int32_t height;
    int32_t hmsl;
    uint32_t h_acc;
    uint32_t v_acc;
    int32_t vel_n;  // mm/s
    int32_t vel_e;
    int32_t vel_d;
    int32_t g_speed;
    int32_t head_mot;  // 1e-5 deg
    uint32_t s_acc;  // mm/s
    uint16_t p_dop;
};

struct NavVelned {
    uint32_t itow;
    int32_t vel_n;  // cm/s
    int32_t vel_e;
    int32_t vel_d;
    uint32_t g_speed;
    int32_t heading;  // 1e-5 deg
    uint32_t s_acc;  // cm/s
};

struct NavTimegps {
    int16_t week;
    uint8_t valid;
};

struct NavRelposned {
    uint32_t itow;
    int32_t rel_pos_d;  // cm
    int32_t rel_pos_length;  // cm
    int32_t rel_pos_heading;  // 1e-5 deg
    uint32_t acc_heading;  // 1e-5 deg
    uint32_t flags;
};

struct MonVer {
    char software[31];
    char hardware[11];
};

struct MonHw {
    uint16_t noise_per_ms;
    uint16_t agc_count;
    uint8_t antenna_power;
    uint8_t jamming;
};

struct MonHw2 {
    int8_t ofs_i;
    uint8_t mag_i;
    int8_t ofs_q;
    uint8_t mag_q;
};

struct RxmRaw {
    int32_t itow;
    int16_t week;
    uint8_t num_sv;
    uint8_t blocks;  // the satellites the payload holds
};

struct RxmRawBlock {
    double cp_mes;
    double pr_mes;
    float do_mes;
    uint8_t sv;
    int8_t mes_qi;
    int8_t cno;
    uint8_t lli;
};

struct RxmRawx {
    double rcv_tow;
    uint16_t week;
    int8_t leap_s;
    uint8_t num_meas;
    uint8_t rec_stat;
    uint8_t blocks;  // the measurements the payload holds
};

struct RxmRawxBlock {
    double pr_mes;
    double cp_mes;
    float do_mes;
    uint8_t gnss_id;
    uint8_t sv_id;
    uint8_t freq_id;
    uint16_t locktime;
    uint8_t cno;
    uint8_t pr_stdev;
    uint8_t cp_stdev;
    uint8_t do_stdev;
    uint8_t trk_stat;
};

// Each is false, leaving `out` unchanged, for a payload too short for its fields.
bool decode(const Fields &f, Ack &out);
bool decode(const Fields &f, CfgRate &out);
bool decode(const Fields &f, NavPosllh &out);
bool decode_status(const Fields &f, NavFix &out);
bool decode(const Fields &f, NavDop &out);
bool decode(const Fields &f, NavSol &out);
bool decode(const Fields &f, NavPvt &out);
bool decode(const Fields &f, NavVelned &out);
bool decode(const Fields &f, NavTimegps &out);
bool decode(const Fields &f, NavRelposned &out);
bool decode(const Fields &f, MonVer &out);
// Only the 60-byte and 68-byte forms.
bool decode(const Fields &f, MonHw &out);
// Only the 28-byte form.
bool decode(const Fields &f, MonHw2 &out);
bool decode(const Fields &f, RxmRaw &out);
bool decode(const Fields &f, RxmRawx &out);
// Block `i` below the header's `blocks`.
RxmRawBlock raw_block(const Fields &f, uint8_t i);
RxmRawxBlock rawx_block(const Fields &f, uint8_t i);

// The chip generation in a NAV-SVINFO payload; false when it is too short.
bool svinfo_chip_generation(const Fields &f, uint8_t &generation);
// The port id of a CFG-PRT reply.
bool cfg_prt_port(const Fields &f, uint8_t &port);
// Whether the first bytes of MON-VER's extension texts hold `text`.
bool mon_ver_extension_mentions(const Fields &f, const char *text);

// Bytes of a configuration key's value: size class (bits 28-30) 1 and 2 give 1, 3 gives
// 2, 4 gives 4, 5 gives 8; any other class 0.
uint8_t config_value_size(uint32_t key);

// The key and value pairs of a CFG-VALGET reply, in order.
class ConfigValues {
public:
    explicit ConfigValues(const Fields &reply) : f(reply) {}
    // False at the end of the payload, at a key whose size class has no size, and at a
    // value the payload cuts short.
    bool next(uint32_t &key, uint64_t &value);

private:
    Fields f;
    uint32_t offset = 4;  // after version, layer and position
};

// CFG-NAV5 and CFG-SBAS replies are sent back changed, whole.
constexpr uint16_t CFG_NAV5_LEN = 36;
constexpr uint16_t CFG_SBAS_LEN = 8;
constexpr uint8_t NAV5_MASK_DYN = 1 << 0;
constexpr uint8_t NAV5_MASK_MIN_EL = 1 << 1;
constexpr uint8_t NAV5_DYN_MODEL = 2;
constexpr uint8_t NAV5_MIN_ELEV = 12;

// Sets the blocks of a CFG-GNSS reply, in place, for the systems whose gnssId bit is
// set in `mode`: SBAS gets 1 reserved and 3 most channels, each other system an equal
// share of the hardware's channels with all of them at most (Galileo at most 8 when
// `limit_galileo`); the other systems are switched off. `send_length` becomes the
// length of the header and of the blocks the payload holds. True when that changed the
// first 60 bytes (7 blocks); false, with `send_length` 0, for a payload without header.
bool apply_gnss_mode(uint8_t *payload, uint16_t length, uint8_t mode, bool limit_galileo, uint16_t &send_length);

}  // namespace ubx
