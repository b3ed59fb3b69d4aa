// The command table: what each MAVLink command keeps of a MISSION_ITEM_INT and how it
// is given back.
#include <float.h>
#include <math.h>
#include <string.h>

#include "control/mission/mission.h"

namespace {

using Cmd = NV_Mission::Mission_Command;
using Item = mavlink_mission_item_int_t;
using Result = NV_Mission::Result;

// Location flag bits of the first content byte.
constexpr uint8_t LOC_RELATIVE = 1U << 0;
constexpr uint8_t LOC_CCW = 1U << 2;
constexpr uint8_t LOC_TERRAIN = 1U << 3;
constexpr uint8_t LOC_ORIGIN = 1U << 4;
constexpr uint8_t LOC_CROSSTRACK = 1U << 5;

// Frames of mission items.
constexpr uint8_t FRAME_GLOBAL = 0;
// Read as an absolute altitude, like the global frames; it is given back as FRAME_GLOBAL.
constexpr uint8_t FRAME_MISSION = 2;
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT = 3;
constexpr uint8_t FRAME_GLOBAL_INT = 5;
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT_INT = 6;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT = 10;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT_INT = 11;

// Where a content field comes from in the item.
enum Src : uint8_t { NONE, P1, P2, P3, P4, X, Y, Z };
// How it is kept.
enum Kind : uint8_t {
    U8,
    I8,
    U16,
    I16,
    F32,
    POSITIVE,  // 1 when the value is above 0
    BIT0,      // bit 0 of the integer value
    // 12.34 is kept as 1234 and given back as 12.34; the largest value that fits is 655.35.
    U16_X100,  // the value times 100
};

// One value's place in the content bytes. Offsets are packed without alignment: ChangeSpeed has a
// byte at 0 and floats at 1 and 5, so it uses 9 of the 12 bytes.
struct Field {
    Src src;
    Kind kind;
    uint8_t offset;
};

// What a command keeps besides its content fields.
enum Form : uint8_t {
    FIELDS,       // content fields only
    P1_FIELDS,    // p1 = param1, then the content fields
    LOCATION,     // a location
    LOCATION_P1,  // a location and p1 = param1
    SPECIAL,      // converted in code below
};

// One row of the table. The seven field slots match the seven item sources, P1 to Z, so a row such
// as DigiCamCfg can fill them all and carry no END.
struct CommandInfo {
    uint16_t id;
    const char *name;
    Form form;
    Field fields[7];
};

// The long form's marker byte: 1 for this command, 0 for every other id above 255.
constexpr uint16_t CMD_LONG_MARKER_ONE = 42702;
// The 15 record bytes less the marker, the 16-bit id and p1. Fields of a command with an id above
// 255 must end within these ten bytes or they are lost in storage; Winch's last float, at offset
// 6, ends exactly there.
constexpr uint8_t LONG_CONTENT_SIZE = 10;
// Bits of the stored location flags byte that carry the command's type-specific bits.
constexpr uint8_t TYPE_BITS_SHIFT = 6;
// Bits 0, 2, 3, 4 and 5, the five location flags above. Bits 6 and 7 are left for the
// type-specific bits.
constexpr uint8_t LOCATION_FLAG_MASK = 0x3D;


// Not a stop mark: the conversion loops visit all seven slots and skip those whose source is NONE.
// Slots left out of a row are zero, which is NONE too.
constexpr Field END{NONE, U8, 0};

// Ordered by id.
const CommandInfo commands[] = {
    {16, "WP", LOCATION_P1, {END}},
    {17, "LoitUnlim", SPECIAL, {END}},
    {18, "LoitTurns", SPECIAL, {END}},
    {19, "LoitTime", SPECIAL, {END}},
    {20, "RTL", FIELDS, {END}},
    {21, "Land", SPECIAL, {END}},
    {22, "Takeoff", LOCATION_P1, {END}},
    {30, "ContinueAndChangeAlt", LOCATION_P1, {END}},
    {31, "LoitAltitude", SPECIAL, {END}},
    {82, "SplineWP", LOCATION_P1, {END}},
    {83, "AltitudeWait", FIELDS, {{P1, F32, 0}, {P2, F32, 4}, {P3, U8, 8}, END}},
    {84, "VTOLTakeoff", LOCATION, {END}},
    {85, "VTOLLand", SPECIAL, {END}},
    {92, "GuidedEnable", LOCATION_P1, {END}},
    {93, "Delay", FIELDS, {{P1, F32, 0}, {P2, I8, 4}, {P3, I8, 5}, {P4, I8, 6}, END}},
    {112, "CondDelay", FIELDS, {{P1, F32, 0}, END}},
    {114, "CondDist", FIELDS, {{P1, F32, 0}, END}},
    {115, "CondYaw", FIELDS, {{P1, F32, 0}, {P2, F32, 4}, {P3, I8, 8}, {P4, U8, 9}, END}},
    {177, "Jump", FIELDS, {{P1, U16, 0}, {P2, I16, 2}, END}},
    {178, "ChangeSpeed", FIELDS, {{P1, U8, 0}, {P2, F32, 1}, {P3, F32, 5}, END}},
    {179, "SetHome", LOCATION_P1, {END}},
    {181, "SetRelay", FIELDS, {{P1, U8, 0}, {P2, U8, 1}, END}},
    {182, "RepeatRelay", FIELDS, {{P1, U8, 0}, {P2, I16, 1}, {P3, F32, 3}, END}},
    {183, "SetServo", FIELDS, {{P1, U8, 0}, {P2, U16, 1}, END}},
    {184, "RepeatServo", FIELDS, {{P1, U8, 0}, {P2, U16, 1}, {P3, I16, 3}, {P4, F32, 5}, END}},
    {189, "LandStart", LOCATION, {END}},
    {191, "Go Around", LOCATION, {END}},
    {193, "PauseContinue", P1_FIELDS, {END}},
    {194, "SetReverse", P1_FIELDS, {END}},
    {201, "SetROI", LOCATION_P1, {END}},
    {202, "DigiCamCfg", FIELDS,
     {{P1, U8, 0}, {P2, U16, 1}, {P3, U8, 3}, {P4, U16, 4}, {X, U8, 6}, {Y, U8, 7}, {Z, F32, 8}}},
    {203, "DigiCamCtrl", FIELDS, {{P1, U8, 0}, {P2, U8, 1}, {P3, I8, 2}, {P4, U8, 3}, {X, U8, 4}, {Y, U8, 5}}},
    {205, "MountControl", FIELDS, {{P1, F32, 0}, {P2, F32, 4}, {P3, F32, 8}, END}},
    {206, "SetCamTrigDst", FIELDS, {{P1, F32, 0}, {P3, U8, 4}, END}},
    {207, "FenceEnable", P1_FIELDS, {END}},
    {208, "Parachute", P1_FIELDS, {END}},
    {210, "InvertedFlight", P1_FIELDS, {END}},
    {212, "AutoTuneEnable", P1_FIELDS, {END}},
    {213, "SetYawSpd", FIELDS, {{P1, F32, 0}, {P2, F32, 4}, {P3, U8, 8}, END}},
    {215, "SetRepeatDist", P1_FIELDS, {END}},
    {216, "Sprayer", P1_FIELDS, {END}},
    {217, "Scripting", P1_FIELDS, {{P2, F32, 0}, {P3, F32, 4}, {P4, F32, 8}, END}},
    {218, "AuxFunction", FIELDS, {{P1, U16, 0}, {P2, U8, 2}, END}},
    {222, "GuidedLimits", P1_FIELDS, {{P2, F32, 0}, {P3, F32, 4}, {P4, F32, 8}, END}},
    {223, "EngineControl", FIELDS, {{P1, POSITIVE, 0}, {P2, POSITIVE, 1}, {P3, U16_X100, 2}, {P4, BIT0, 4}, END}},
    {531, "SetCameraZoom", FIELDS, {{P1, U8, 0}, {P2, F32, 1}, END}},
    {532, "SetCameraFocus", FIELDS, {{P1, U8, 0}, {P2, F32, 1}, END}},
    {534, "SetCameraSource", FIELDS, {{P1, U8, 0}, {P2, U8, 1}, {P3, U8, 2}, END}},
    {600, "Tag", FIELDS, {{P1, U16, 0}, END}},
    {601, "JumpToTag", FIELDS, {{P1, U16, 0}, {P2, I16, 2}, END}},
    {1000, "GimbalPitchYaw", FIELDS, {{P1, I8, 0}, {P2, I16, 1}, {P3, I8, 3}, {P4, I8, 4}, {X, U8, 5}, {Z, U8, 6}}},
    {2000, "ImageStartCapture", FIELDS, {{P1, U8, 0}, {P2, F32, 1}, {P3, U16, 5}, {P4, U16, 7}, END}},
    {2001, "ImageStopCapture", P1_FIELDS, {END}},
    {2500, "VideoStartCapture", FIELDS, {{P1, U8, 0}, END}},
    {2501, "VideoStopCapture", FIELDS, {{P1, U8, 0}, END}},
    {3000, "VTOLTransition", FIELDS, {{P1, U8, 0}, END}},
    {42600, "Winch", FIELDS, {{P1, U8, 0}, {P2, U8, 1}, {P3, F32, 2}, {P4, F32, 6}, END}},
    {42703, "NavAttitudeTime", SPECIAL, {END}},
};

// A linear scan, so the lookup does not depend on the order of the rows. The callers turn a null
// result into UNSUPPORTED, false or the name "?".
const CommandInfo *find_command(uint16_t id)
{
    for (const CommandInfo &c : commands) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// A float truncated toward zero and wrapped to `bits` bits; fmodf is exact, so large
// values keep their low bits without an undefined conversion.
int32_t wrap_signed(float v, uint8_t bits)
{
    // NaN and infinity have no integer value and become 0.
    if (!isfinite(v)) {
        return 0;
    }
    // The shift needs bits below the width of unsigned long; the callers pass 8 or 16.
    const float range = float(1UL << bits);
    float w = fmodf(truncf(v), range);
    // The upper half of the range maps to negative numbers, as in two's complement: with 8 bits
    // 200 becomes -56, and -200 becomes 56.
    if (w >= range / 2) {
        w -= range;
    } else if (w < -range / 2) {
        w += range;
    }
    return int32_t(w);
}

// Negative values become 0; others keep their low `bits` bits.
uint32_t wrap_unsigned(float v, uint8_t bits)
{
    // Written as a negated comparison so that NaN is caught together with zero and negative
    // values.
    if (!(v > 0) || !isfinite(v)) {
        return 0;
    }
    // With 8 bits, 300.7 is cut to 300 and wraps to 44.
    return uint32_t(fmodf(truncf(v), float(1UL << bits)));
}

// Bytes a kind takes in the content. The default covers U8, I8, POSITIVE and BIT0, so a new wider
// kind needs its own case here.
uint8_t kind_size(Kind kind)
{
    switch (kind) {
    case U16:
    case I16:
    case U16_X100:
        return 2;
    case F32:
        return 4;
    default:
        return 1;
    }
}

// The value of a float source. X and Y are integers in the item and go through integer_source
// instead, since a float would drop the low bits of a large one; here they give 0.
float source_value(const Item &item, Src src)
{
    switch (src) {
    case P1:
        return item.param1;
    case P2:
        return item.param2;
    case P3:
        return item.param3;
    case P4:
        return item.param4;
    case Z:
        return item.z;
    default:
        return 0;
    }
}

// The integer x and y keep their low bits as they are.
int32_t integer_source(const Item &item, Src src) { return src == X ? item.x : item.y; }

// Turns one item value into raw bits according to its kind and writes them at the field's offset.
// X and Y are taken as integers by U8, U16 and I16; the remaining kinds would store 0 for them, so
// a table row should pair X or Y with one of those three.
void pack_field(const Item &item, const Field &f, uint8_t *content)
{
    uint8_t bytes[4] = {};
    const bool integer = f.src == X || f.src == Y;
    const float v = integer ? 0.0f : source_value(item, f.src);
    uint32_t raw = 0;
    switch (f.kind) {
    case U8:
        raw = integer ? uint32_t(integer_source(item, f.src)) : wrap_unsigned(v, 8);
        break;
    case I8:
        raw = uint32_t(wrap_signed(v, 8));
        break;
    case U16:
        raw = integer ? uint32_t(integer_source(item, f.src)) : wrap_unsigned(v, 16);
        break;
    case I16:
        raw = integer ? uint32_t(integer_source(item, f.src)) : uint32_t(wrap_signed(v, 16));
        break;
    case F32:
        memcpy(&raw, &v, 4);
        // The float's bits are copied unchanged, so it comes back exactly.
        break;
    case POSITIVE:
        raw = v > 0 ? 1 : 0;
        break;
    case BIT0:
        // 3 gives 1 and 2 gives 0; a fraction is cut off first.
        raw = uint32_t(wrap_signed(v, 16)) & 1U;
        break;
    case U16_X100:
        // rounded, so that the hundredths given back convert to the same number
        raw = wrap_unsigned(v * 100 + 0.5f, 16);
        break;
    }
    // Shifting fixes the stored order as low byte first, which unpack_field reverses in the same
    // way.
    for (uint8_t i = 0; i < 4; i++) {
        bytes[i] = uint8_t(raw >> (8 * i));
    }
    const uint8_t n = kind_size(f.kind);
    // A field that would run past the content is dropped instead of overwriting what follows it.
    if (f.offset + n <= NV_Mission::CONTENT_SIZE) {
        memcpy(content + f.offset, bytes, n);
    }
}

// The inverse of pack_field: gathers the bytes, rebuilds the value by kind and puts it back in the
// parameter it came from. It relies on the table keeping offset plus size within the 12 content
// bytes.
void unpack_field(const uint8_t *content, const Field &f, Item &item)
{
    uint32_t raw = 0;
    for (uint8_t i = 0; i < kind_size(f.kind); i++) {
        raw |= uint32_t(content[f.offset + i]) << (8 * i);
    }
    float v = 0;
    int32_t integer = 0;
    switch (f.kind) {
    case U8:
    case U16:
        v = float(raw);
        integer = int32_t(raw);
        break;
    case I8:
        // The narrow signed cast restores the sign: byte 0xC8 is -56, not 200.
        integer = int8_t(uint8_t(raw));
        v = float(integer);
        break;
    case I16:
        integer = int16_t(uint16_t(raw));
        v = float(integer);
        break;
    case F32:
        memcpy(&v, &raw, 4);
        break;
    case POSITIVE:
    case BIT0:
        // The original number is gone: a first parameter of 5 for EngineControl comes back as 1.
        v = raw != 0 ? 1.0f : 0.0f;
        break;
    case U16_X100:
        v = float(raw) * 0.01f;
        break;
    }
    switch (f.src) {
    case P1:
        item.param1 = v;
        break;
    case P2:
        item.param2 = v;
        break;
    case P3:
        item.param3 = v;
        break;
    case P4:
        item.param4 = v;
        break;
    case X:
        item.x = integer;
        break;
    case Y:
        item.y = integer;
        break;
    case Z:
        item.z = v;
        break;
    case NONE:
        break;
    }
}

// A parameter as p1 keeps it: the fraction is cut, negative values and NaN become 0, and larger
// values wrap, so 70000 gives 4464.
uint16_t param_u16(float v) { return uint16_t(wrap_unsigned(v, 16)); }

// The location of an item and its frame into the command.
Result item_location(const Item &item, Cmd &cmd)
{
    if (!check_lat(item.x)) {
        return NV_Mission::INVALID_PARAM5_X;
    }
    if (!check_lng(item.y)) {
        return NV_Mission::INVALID_PARAM6_Y;
    }
    // check_params does not look at z, so NaN and infinity are refused here. The limit also keeps
    // the altitude inside the 24 signed bits of set_location, which reach 8388607 cm, or about
    // 83886 m.
    if (isnan(item.z) || fabsf(item.z) >= 83000) {
        return NV_Mission::INVALID_PARAM7;
    }
    // The caller has just zeroed the command, so every flag starts clear and the frames below set
    // only what they need.
    Location loc = cmd.location();
    loc.lat = item.x;
    loc.lng = item.y;
    // rounded: an altitude given back in metres converts to the same centimetres
    loc.alt = int32_t(roundf(item.z * 100));
    switch (item.frame) {
    case FRAME_GLOBAL:
    case FRAME_MISSION:
    case FRAME_GLOBAL_INT:
        loc.flags.alt_relative = 0;
        break;
    case FRAME_GLOBAL_RELATIVE_ALT:
    case FRAME_GLOBAL_RELATIVE_ALT_INT:
        loc.flags.alt_relative = 1;
        break;
    case FRAME_GLOBAL_TERRAIN_ALT:
    case FRAME_GLOBAL_TERRAIN_ALT_INT:
        // Terrain altitudes carry both flags; location_item reports failure for a terrain flag
        // without the relative one.
        loc.flags.alt_relative = 1;
        loc.flags.alt_terrain = 1;
        break;
    default:
        // Returns before set_location, so a command with an unknown frame keeps no position.
        return NV_Mission::UNSUPPORTED_FRAME;
    }
    cmd.set_location(loc);
    return NV_Mission::ACCEPTED;
}

// Gives a stored location back in the item's units, centimetres becoming metres. The integer
// variants of the frames are not remembered: frame 6 comes back as 3, and frame 11 as 10.
bool location_item(const Cmd &cmd, Item &item)
{
    const Location loc = cmd.location();
    item.x = loc.lat;
    item.y = loc.lng;
    item.z = float(loc.alt) * 0.01f;
    item.frame = loc.flags.alt_relative ? FRAME_GLOBAL_RELATIVE_ALT : FRAME_GLOBAL;
    if (loc.flags.alt_terrain) {
        item.frame = FRAME_GLOBAL_TERRAIN_ALT;
        // The item is filled in either way; the result only says whether the two altitude flags
        // agree.
        return loc.flags.alt_relative != 0;
    }
    return true;
}

// Changes one bit of the stored location flags. It must follow set_location, which rewrites the
// whole byte.
void set_loc_flag(Cmd &cmd, uint8_t flag, bool on)
{
    cmd.content[0] = uint8_t(on ? (cmd.content[0] | flag) : (cmd.content[0] & ~flag));
}

bool loc_flag(const Cmd &cmd, uint8_t flag) { return (cmd.content[0] & flag) != 0; }

// Packs the commands whose parameters do not fit plain fields. Signs that give the loiter
// direction go into the location flags, so the magnitude can use all of p1. Runs after the
// location has been stored.
void special_from_item(const Item &item, Cmd &cmd)
{
    switch (cmd.id) {
    case 17:
        // A radius of -80 is kept as 80 with the counter-clockwise flag set.
        cmd.p1 = param_u16(fabsf(item.param3));
        set_loc_flag(cmd, LOC_CCW, item.param3 < 0);
        break;
    case 18: {
        float turns = item.param1;
        // A fraction of a turn is kept in 256ths, marked by type bit 1: 0.5 is stored as 128. From
        // one turn up whole turns are kept, so 2.5 becomes 2, and more than 255 becomes 255.
        if (turns > 0 && turns < 1) {
            turns *= 256;
            cmd.type_specific_bits |= 1U << 1;
        }
        uint16_t low = uint16_t(wrap_unsigned(fminf(turns, 255), 8));
        const float r = fabsf(item.param3);
        uint16_t high;
        if (r <= 255) {
            high = uint16_t(wrap_unsigned(r, 8));
        } else {
            // A radius above 255 is kept in tens of metres, marked by type bit 0: 1234 is stored
            // as 123 and comes back as 1230. The largest that can be kept is 2550.
            cmd.type_specific_bits |= 1U << 0;
            high = uint16_t(wrap_unsigned(fminf(r * 0.1f, 255), 8));
        }
        // Turns in the low byte and radius in the high byte: 3 turns at 100 m give 3 + 100 * 256 =
        // 25603.
        cmd.p1 = uint16_t(low | (high << 8));
        set_loc_flag(cmd, LOC_CCW, item.param3 < 0);
        set_loc_flag(cmd, LOC_CROSSTRACK, item.param4 > 0);
        break;
    }
    case 19:
        cmd.p1 = param_u16(item.param1);
        // Only the sign of param3 survives for this command; special_to_item gives it back as 1 or
        // -1.
        set_loc_flag(cmd, LOC_CCW, item.param3 < 0);
        set_loc_flag(cmd, LOC_CROSSTRACK, item.param4 > 0);
        break;
    case 21:
        cmd.p1 = param_u16(item.param1);
        // NaN passes check_params for this command and leaves the flag clear, which is given back
        // as 1. Zero also counts as clockwise.
        if (!isnan(item.param4)) {
            set_loc_flag(cmd, LOC_CCW, item.param4 <= -FLT_EPSILON);
        }
        break;
    case 31:
        cmd.p1 = param_u16(fabsf(item.param2));
        set_loc_flag(cmd, LOC_CCW, item.param2 < 0);
        set_loc_flag(cmd, LOC_CROSSTRACK, item.param4 > 0);
        break;
    case 85:
        // Just the low 8 bits are kept, so 256 becomes 0.
        cmd.p1 = uint16_t(wrap_unsigned(item.param1, 8));
        break;
    case 42703: {
        // The time is limited to what 16 bits hold, while an angle outside its range becomes 0
        // instead of being limited: a roll of 200 is stored as 0, not 180.
        const uint16_t time = uint16_t(fminf(fmaxf(item.param1, 0), 65535));
        const int16_t roll = fabsf(item.param2) <= 180 ? int16_t(item.param2) : 0;
        const int8_t pitch = fabsf(item.param3) <= 90 ? int8_t(item.param3) : 0;
        const int16_t yaw = item.param4 >= -180 && item.param4 <= 360 ? int16_t(item.param4) : 0;
        // This command stores no location, so x is free to carry a plain number. Its low 16 bits
        // are read as signed: -3 is 0xFFFD there and stays -3.
        const int16_t climb = int16_t(uint16_t(uint32_t(item.x) & 0xFFFFU));
        // The five values fill bytes 0 to 8, within the ten that a long record keeps. memcpy is
        // used because the values at 5 and 7 are not aligned; special_to_item must use the same
        // offsets.
        memcpy(cmd.content + 0, &time, 2);
        memcpy(cmd.content + 2, &roll, 2);
        memcpy(cmd.content + 4, &pitch, 1);
        memcpy(cmd.content + 5, &yaw, 2);
        memcpy(cmd.content + 7, &climb, 2);
        break;
    }
    default:
        break;
    }
}

float signed_by(bool negative, float v) { return negative ? -v : v; }

// The inverse of special_from_item. It sets only the parameters that the command keeps; the caller
// has zeroed the others and adds the location afterwards.
void special_to_item(const Cmd &cmd, Item &item)
{
    // For 42703 byte 0 is part of the time and not a flags byte, so its case uses neither of these
    // two values.
    const bool ccw = loc_flag(cmd, LOC_CCW);
    const float crosstrack = loc_flag(cmd, LOC_CROSSTRACK) ? 1.0f : 0.0f;
    switch (cmd.id) {
    case 17:
        item.param3 = signed_by(ccw, float(cmd.p1));
        break;
    case 18: {
        const float low = float(cmd.p1 & 0xFF);
        const float high = float(cmd.p1 >> 8);
        // The type bits choose the scale: 128 with bit 1 set gives 0.5, and 123 with bit 0 set
        // gives a radius of 1230.
        item.param1 = (cmd.type_specific_bits & (1U << 1)) ? low / 256 : low;
        item.param3 = signed_by(ccw, (cmd.type_specific_bits & (1U << 0)) ? high * 10 : high);
        item.param4 = crosstrack;
        break;
    }
    case 19:
        item.param1 = float(cmd.p1);
        item.param3 = ccw ? -1.0f : 1.0f;
        item.param4 = crosstrack;
        break;
    case 21:
        item.param1 = float(cmd.p1);
        item.param4 = ccw ? -1.0f : 1.0f;
        break;
    case 31:
        item.param2 = signed_by(ccw, float(cmd.p1));
        item.param4 = crosstrack;
        break;
    case 85:
        item.param1 = float(cmd.p1);
        break;
    case 42703: {
        uint16_t time;
        int16_t roll, yaw, climb;
        int8_t pitch;
        memcpy(&time, cmd.content + 0, 2);
        memcpy(&roll, cmd.content + 2, 2);
        memcpy(&pitch, cmd.content + 4, 1);
        memcpy(&yaw, cmd.content + 5, 2);
        memcpy(&climb, cmd.content + 7, 2);
        item.param1 = float(time);
        item.param2 = float(roll);
        item.param3 = float(pitch);
        item.param4 = float(yaw);
        item.x = climb;
        break;
    }
    default:
        break;
    }
}

// Which parameters may be NaN for a command: bit n for param n+1.
uint8_t nan_allowed(uint16_t id)
{
    // Bit 3 stands for param4 and bit 2 for param3. Infinity is refused even where NaN is allowed.
    switch (id) {
    case 16:
    case 21:
    case 22:
    case 84:
        return 1U << 3;
    case 85:
        return (1U << 2) | (1U << 3);
    default:
        return 0;
    }
}

// Refuses an item with a parameter that is not a number, before anything is converted. The first
// bad parameter decides the result.
Result check_params(const Item &item)
{
    const float params[4] = {item.param1, item.param2, item.param3, item.param4};
    const uint8_t allowed = nan_allowed(item.command);
    for (uint8_t i = 0; i < 4; i++) {
        const bool nan_ok = (allowed & (1U << i)) != 0 && isnan(params[i]);
        if (!isfinite(params[i]) && !nan_ok) {
            // Depends on the four result codes being consecutive: a bad param3 has i = 2 and gives
            // 6 + 2 = 8, INVALID_PARAM3.
            return Result(NV_Mission::INVALID_PARAM1 + i);
        }
    }
    return NV_Mission::ACCEPTED;
}

// An int32 from a float without an undefined conversion.
int32_t clamped_int32(float v)
{
    // True only for NaN, which is not equal to itself.
    if (!(v == v)) {
        return 0;
    }
    // 2147483520 is the largest float below 2^31. The next one up is 2^31 itself, which an int32
    // cannot hold.
    if (v >= 2147483520.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return int32_t(v);
}

// Everything but x and y, which the float and integer items hold differently.
template <typename From, typename To>
void copy_common_fields(const From &from, To &to)
{
    // The two item types use the same names for these members, so one template serves both
    // directions.
    to.param1 = from.param1;
    to.param2 = from.param2;
    to.param3 = from.param3;
    to.param4 = from.param4;
    to.z = from.z;
    to.seq = from.seq;
    to.command = from.command;
    to.target_system = from.target_system;
    to.target_component = from.target_component;
    to.frame = from.frame;
    to.current = from.current;
    to.autocontinue = from.autocontinue;
    to.mission_type = from.mission_type;
}

}  // namespace

bool NV_Mission::stores_location(uint16_t id)
{
    // This list, not the LOCATION forms of the table, decides whether a position is converted and
    // whether the first content byte is treated as flags. A new command with a location needs its
    // id here as well as a row in the table.
    static const uint16_t ids[] = {16, 17, 18, 19, 21, 22, 30, 31, 82, 84, 85, 92, 94, 179, 189, 191, 201};
    for (uint16_t i : ids) {
        if (i == id) {
            return true;
        }
    }
    return false;
}

// Ids below 96 and three further ones are navigation commands; 177 (Jump) and 189 (LandStart), for
// example, are not.
bool NV_Mission::is_nav_cmd_id(uint16_t id) { return id < 96 || id == 213 || id == 42702 || id == 42703; }

const char *NV_Mission::Mission_Command::type() const
{
    const CommandInfo *c = find_command(id);
    return c != nullptr ? c->name : "?";
}

bool NV_Mission::Mission_Command::operator==(const Mission_Command &o) const
{
    // The index takes part, so the same command moved to another slot compares as different.
    // Comparing raw content works because unused bytes are zero.
    return index == o.index && id == o.id && p1 == o.p1 && memcmp(content, o.content, sizeof(content)) == 0 &&
           type_specific_bits == o.type_specific_bits;
}

// Reads the content as flags, a 3-byte altitude, then latitude and longitude. It does not look at
// the id, so the result has meaning only for commands that stores_location names.
Location NV_Mission::Mission_Command::location() const
{
    Location loc;
    const uint8_t f = content[0];
    loc.flags.alt_relative = (f & LOC_RELATIVE) ? 1 : 0;
    loc.flags.loiter_counter_clockwise = (f & LOC_CCW) ? 1 : 0;
    loc.flags.alt_terrain = (f & LOC_TERRAIN) ? 1 : 0;
    loc.flags.alt_origin = (f & LOC_ORIGIN) ? 1 : 0;
    loc.flags.loiter_crosstrack = (f & LOC_CROSSTRACK) ? 1 : 0;
    // 24-bit altitude, sign-extended
    const uint32_t alt = uint32_t(content[1]) | (uint32_t(content[2]) << 8) | (uint32_t(content[3]) << 16);
    // The shift brings bit 23 to the sign position and the division brings the value back: -100 is
    // kept as 0xFFFF9C, becomes 0xFFFF9C00 = -25600, and divided by 256 is -100 again.
    loc.alt = int32_t(alt << 8) / 256;
    memcpy(&loc.lat, content + 4, 4);
    memcpy(&loc.lng, content + 8, 4);
    return loc;
}

// Replaces all 12 content bytes. The altitude keeps its low 24 bits, so it must lie within
// -8388608 to 8388607 cm to come back unchanged. The type-specific bits are separate and stay as
// they are.
void NV_Mission::Mission_Command::set_location(const Location &loc)
{
    uint8_t f = 0;
    f |= loc.flags.alt_relative ? LOC_RELATIVE : 0;
    f |= loc.flags.loiter_counter_clockwise ? LOC_CCW : 0;
    f |= loc.flags.alt_terrain ? LOC_TERRAIN : 0;
    f |= loc.flags.alt_origin ? LOC_ORIGIN : 0;
    f |= loc.flags.loiter_crosstrack ? LOC_CROSSTRACK : 0;
    content[0] = f;
    const uint32_t alt = uint32_t(loc.alt);
    content[1] = uint8_t(alt);
    content[2] = uint8_t(alt >> 8);
    content[3] = uint8_t(alt >> 16);
    memcpy(content + 4, &loc.lat, 4);
    memcpy(content + 8, &loc.lng, 4);
}

NV_Mission::Result NV_Mission::mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &item,
                                                          Mission_Command &cmd)
{
    // Cleared first so that unused bytes are zero, as the comparison requires. The index and id
    // are filled in even when the item is then refused.
    cmd = Mission_Command{};
    cmd.index = item.seq;
    cmd.id = item.command;
    const Result params = check_params(item);
    if (params != ACCEPTED) {
        return params;
    }
    // In a stored record a first byte of 0 or 1 marks the long form, so these two ids could not be
    // read back.
    if (item.command == 0 || item.command == 1) {
        return INVALID;
    }
    const CommandInfo *c = find_command(item.command);
    if (c == nullptr) {
        return UNSUPPORTED;
    }
    if (c->form == P1_FIELDS || c->form == LOCATION_P1) {
        cmd.p1 = param_u16(item.param1);
    }
    // The location comes before the special conversion, which adds its direction flags to the byte
    // written here.
    if (stores_location(cmd.id)) {
        const Result loc = item_location(item, cmd);
        if (loc != ACCEPTED) {
            return loc;
        }
    }
    if (c->form == SPECIAL) {
        special_from_item(item, cmd);
    }
    for (const Field &f : c->fields) {
        if (f.src != NONE) {
            pack_field(item, f, cmd.content);
        }
    }
    return ACCEPTED;
}

bool NV_Mission::mission_cmd_to_mavlink_int(const Mission_Command &cmd, mavlink_mission_item_int_t &item)
{
    // Zeroes what the command may not keep before filling in the rest. The target ids are left to
    // the caller; get_item sets them.
    item.seq = cmd.index;
    item.command = cmd.id;
    item.param1 = item.param2 = item.param3 = item.param4 = 0;
    item.x = item.y = 0;
    item.z = 0;
    item.frame = FRAME_GLOBAL;
    item.current = 0;
    item.autocontinue = 1;
    const CommandInfo *c = find_command(cmd.id);
    if (c == nullptr) {
        return false;
    }
    if (c->form == P1_FIELDS || c->form == LOCATION_P1) {
        item.param1 = float(cmd.p1);
    }
    if (c->form == SPECIAL) {
        special_to_item(cmd, item);
    }
    for (const Field &f : c->fields) {
        if (f.src != NONE) {
            unpack_field(cmd.content, f, item);
        }
    }
    // The location goes in last and supplies x, y, z and the frame; commands without one keep
    // FRAME_GLOBAL.
    return stores_location(cmd.id) ? location_item(cmd, item) : true;
}

NV_Mission::Result NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &item,
                                                                       mavlink_mission_item_int_t &item_int)
{
    // Copied before the checks, so the output is partly filled even when the position is refused.
    copy_common_fields(item, item_int);
    // Without a location x and y are plain numbers, such as DigiCamCfg's small settings, and must
    // not be scaled as degrees.
    if (!stores_location(item.command)) {
        item_int.x = clamped_int32(item.x);
        item_int.y = clamped_int32(item.y);
        return ACCEPTED;
    }
    if (!check_lat(item.x)) {
        return INVALID_PARAM5_X;
    }
    if (!check_lng(item.y)) {
        return INVALID_PARAM6_Y;
    }
    // Degrees to units of 1e-7 degree: 47 becomes 470000000. After the range check the largest
    // longitude, 180, gives 1800000000, which fits in an int32.
    item_int.x = int32_t(item.x * 1.0e7f);
    item_int.y = int32_t(item.y * 1.0e7f);
    return ACCEPTED;
}

NV_Mission::Result NV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &item_int,
                                                                       mavlink_mission_item_t &item)
{
    copy_common_fields(item_int, item);
    if (!stores_location(item_int.command)) {
        item.x = float(item_int.x);
        item.y = float(item_int.y);
        return ACCEPTED;
    }
    if (!check_lat(item_int.x)) {
        return INVALID_PARAM5_X;
    }
    if (!check_lng(item_int.y)) {
        return INVALID_PARAM6_Y;
    }
    // A float has 24 significant bits, so some precision is lost: near 470000000 neighbouring
    // floats are 32 units apart, and a position sent this way does not come back exactly.
    item.x = float(item_int.x) * 1.0e-7f;
    item.y = float(item_int.y) * 1.0e-7f;
    return ACCEPTED;
}

// Chooses between the two stored layouts by the size of the id. Only the short form carries the
// type-specific bits, which is enough because the ids in stores_location are all below 256.
void NV_Mission::encode_record(const Mission_Command &cmd, uint8_t record[RECORD_SIZE])
{
    // Leaves no stray bytes in the parts that a form does not fill.
    memset(record, 0, RECORD_SIZE);
    if (cmd.id > 255) {
        // The marker does not replace the id: both values are followed by the full 16 bits, and
        // decode_record treats them alike.
        record[0] = cmd.id == CMD_LONG_MARKER_ONE ? 1 : 0;
        record[1] = uint8_t(cmd.id);
        record[2] = uint8_t(cmd.id >> 8);
        record[3] = uint8_t(cmd.p1);
        record[4] = uint8_t(cmd.p1 >> 8);
        memcpy(record + 5, cmd.content, LONG_CONTENT_SIZE);
    } else {
        record[0] = uint8_t(cmd.id);
        record[1] = uint8_t(cmd.p1);
        record[2] = uint8_t(cmd.p1 >> 8);
        memcpy(record + 3, cmd.content, CONTENT_SIZE);
        if (stores_location(cmd.id)) {
            // A loiter of half a turn has type bit 1 set, so 2 << 6 puts 0x80 into the flags byte.
            // There is room for two such bits.
            record[3] = uint8_t((cmd.content[0] & LOCATION_FLAG_MASK) | (cmd.type_specific_bits << TYPE_BITS_SHIFT));
        }
    }
}

// Rebuilds a command from its record, choosing the layout by the first byte. The index stays 0 and
// the caller fills it in.
void NV_Mission::decode_record(const uint8_t record[RECORD_SIZE], Mission_Command &cmd)
{
    cmd = Mission_Command{};
    if (record[0] <= 1) {
        cmd.id = uint16_t(record[1] | (record[2] << 8));
        cmd.p1 = uint16_t(record[3] | (record[4] << 8));
        // Content bytes 10 and 11 have no place in the long form and stay zero from the clearing
        // above.
        memcpy(cmd.content, record + 5, LONG_CONTENT_SIZE);
    } else {
        cmd.id = record[0];
        cmd.p1 = uint16_t(record[1] | (record[2] << 8));
        memcpy(cmd.content, record + 3, CONTENT_SIZE);
    }
    // Undoes the merge made by encode_record: 0x81 gives type bits 2 and flags 0x01, a relative
    // altitude. Without the mask the type bits would stay in the content, and the command would
    // not equal the one that was stored.
    if (stores_location(cmd.id)) {
        cmd.type_specific_bits = uint8_t(cmd.content[0] >> TYPE_BITS_SHIFT);
        cmd.content[0] &= LOCATION_FLAG_MASK;
    }
}
