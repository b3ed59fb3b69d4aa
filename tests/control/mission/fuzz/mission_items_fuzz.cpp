// Fuzz target of the mission command conversions: the first byte chooses between random
// MISSION_ITEM_INT items and random stored records. Items are converted; an accepted one
// must survive its stored form exactly and be given back as an item that converts again
// to the same item. Records of any content are decoded and given back without a crash.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "control/mission/mission.h"

namespace {

using Cmd = NV_Mission::Mission_Command;
using Item = mavlink_mission_item_int_t;
constexpr size_t ITEM_BYTES = 38;

bool same_float(float a, float b) { return a == b || (isnan(a) && isnan(b)); }

bool same_item(const Item &a, const Item &b)
{
    return same_float(a.param1, b.param1) && same_float(a.param2, b.param2) && same_float(a.param3, b.param3) &&
           same_float(a.param4, b.param4) && a.x == b.x && a.y == b.y && same_float(a.z, b.z) &&
           a.command == b.command && a.frame == b.frame && a.seq == b.seq;
}

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void fuzz_item(const uint8_t *bytes)
{
    Item item{};
    memcpy(&item, bytes, ITEM_BYTES);
    Cmd cmd;
    const NV_Mission::Result result = NV_Mission::mavlink_int_to_mission_cmd(item, cmd);
    check(result <= NV_Mission::INVALID_PARAM7);
    mavlink_mission_item_t float_item{};
    NV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(item, float_item);
    Item again{};
    NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(float_item, again);
    if (result != NV_Mission::ACCEPTED) {
        return;
    }
    uint8_t record[NV_Mission::RECORD_SIZE];
    NV_Mission::encode_record(cmd, record);
    Cmd stored;
    NV_Mission::decode_record(record, stored);
    stored.index = cmd.index;
    check(stored == cmd);
    Item back{};
    if (!NV_Mission::mission_cmd_to_mavlink_int(stored, back)) {
        return;  // an absolute terrain altitude has no item form
    }
    Cmd reconverted;
    check(NV_Mission::mavlink_int_to_mission_cmd(back, reconverted) == NV_Mission::ACCEPTED);
    Item back_again{};
    check(NV_Mission::mission_cmd_to_mavlink_int(reconverted, back_again));
    check(same_item(back, back_again));
}

void fuzz_record(const uint8_t *bytes)
{
    Cmd cmd;
    NV_Mission::decode_record(bytes, cmd);
    (void)cmd.type();
    (void)cmd.location();
    Item item{};
    if (NV_Mission::mission_cmd_to_mavlink_int(cmd, item)) {
        Cmd again;
        const NV_Mission::Result r = NV_Mission::mavlink_int_to_mission_cmd(item, again);
        check(r <= NV_Mission::INVALID_PARAM7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool records = (data[0] & 1) != 0;
    const size_t step = records ? NV_Mission::RECORD_SIZE : ITEM_BYTES;
    for (size_t at = 1; at + step <= size; at += step) {
        if (records) {
            fuzz_record(data + at);
        } else {
            fuzz_item(data + at);
        }
    }
    return 0;
}
