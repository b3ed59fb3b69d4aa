/*
 * Checks DroneCAN message encoders and decoders against payloads written out byte by byte, and by
 * decoding what was encoded. The last argument of these calls selects tail array optimisation:
 * with it, a final array is sent without its length prefix and the decoder works out the count
 * from the payload size. Bits fill a byte from the top, and values longer than a byte go low byte
 * first. Decoders return true on failure, so ASSERT_FALSE stops a test before it reads fields that
 * were not decoded.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dronecan/dronecan_msgs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// T is deduced from both the message and the encoder, so an encoder of another type does not
// compile. The spare byte in the buffer keeps the array length above zero even for a type whose
// MAX_SIZE is 0.
template <typename T>
Bytes encode(const T &msg, uint32_t (*encoder)(const T *, uint8_t *, bool), bool tail_array_optimisation)
{
    uint8_t buffer[T::MAX_SIZE + 1];
    const uint32_t length = encoder(&msg, buffer, tail_array_optimisation);
    EXPECT_LE(length, T::MAX_SIZE);
    return Bytes(buffer, buffer + length);
}

TEST(DroneCANCodec, NodeStatusExample)
{
    uavcan_protocol_NodeStatus status{};
    status.uptime_sec = 1;
    status.health = uavcan_protocol_NodeStatus::HEALTH_WARNING;
    status.mode = uavcan_protocol_NodeStatus::MODE_MAINTENANCE;
    status.vendor_specific_status_code = 0xABCD;
    const Bytes payload = encode(status, uavcan_protocol_NodeStatus_encode, true);
    // The uptime takes four bytes. In 0x50, binary 01 010 000, the top two bits are health 1 and
    // the next three are mode 2. The vendor code 0xABCD ends the payload as CD AB.
    EXPECT_EQ(payload, (Bytes{0x01, 0x00, 0x00, 0x00, 0x50, 0xCD, 0xAB}));

    uavcan_protocol_NodeStatus back{};
    ASSERT_FALSE(uavcan_protocol_NodeStatus_decode(payload.data(), uint16_t(payload.size()), &back, true));
    EXPECT_EQ(back.health, 1);
    EXPECT_EQ(back.mode, 2);
    EXPECT_EQ(back.vendor_specific_status_code, 0xABCD);
    // Six bytes cannot hold the fixed part.
    EXPECT_TRUE(uavcan_protocol_NodeStatus_decode(payload.data(), 6, &back, true));
}

TEST(DroneCANCodec, RawCommandTailArrayOnClassicPrefixOnFD)
{
    uavcan_equipment_esc_RawCommand cmd{};
    const int16_t values[] = {0, 8191, -8191, 4096};
    cmd.cmd.len = 4;
    memcpy(cmd.cmd.data, values, sizeof(values));
    const Bytes classic = encode(cmd, uavcan_equipment_esc_RawCommand_encode, true);
    // Four values of 14 bits fill exactly 7 bytes. Each value sends its low 8 bits, then its high
    // 6: 8191 goes out as 11111111 011111, right after the 14 zero bits of the first value, which
    // gives 0x03, 0xFD and the top of 0xF0.
    EXPECT_EQ(classic, (Bytes{0x00, 0x03, 0xFD, 0xF0, 0x18, 0x00, 0x10}));
    const Bytes fd = encode(cmd, uavcan_equipment_esc_RawCommand_encode, false);
    EXPECT_EQ(fd.size(), 8u);  // 5 + 56 bits
    // The 5-bit count sits at the top of the first byte; the shift drops the three bits that
    // already belong to the first value.
    EXPECT_EQ(fd[0] >> 3, 4);

    // A payload has to be decoded in the mode it was encoded in, since nothing in the bytes tells
    // the two apart.
    for (const bool tail : {true, false}) {
        const Bytes &payload = tail ? classic : fd;
        uavcan_equipment_esc_RawCommand back{};
        ASSERT_FALSE(uavcan_equipment_esc_RawCommand_decode(payload.data(), uint16_t(payload.size()), &back, tail));
        ASSERT_EQ(back.cmd.len, 4);
        EXPECT_EQ(memcmp(back.cmd.data, values, sizeof(values)), 0);
    }

    // Values beyond int14 saturate; more than 20 values are cut to 20.
    cmd.cmd.len = 25;
    cmd.cmd.data[0] = 10000;
    const Bytes full = encode(cmd, uavcan_equipment_esc_RawCommand_encode, true);
    // 20 values of 14 bits are 280 bits, or 35 bytes without a prefix. The decoder gets its count
    // of 20 back from that size.
    EXPECT_EQ(full.size(), 35u);
    uavcan_equipment_esc_RawCommand back{};
    ASSERT_FALSE(uavcan_equipment_esc_RawCommand_decode(full.data(), uint16_t(full.size()), &back, true));
    EXPECT_EQ(back.cmd.len, 20);
    EXPECT_EQ(back.cmd.data[0], 8191);
}

TEST(DroneCANCodec, GetSetRequestExample)
{
    uavcan_protocol_param_GetSetRequest request{};
    request.value.union_tag = uavcan_protocol_param_Value::TAG_integer_value;
    request.value.integer_value = 1000;
    request.name.len = 1;
    request.name.data[0] = 'A';
    const Bytes payload = encode(request, uavcan_protocol_param_GetSetRequest_encode, true);
    // The low three bits of the second byte are the union tag, 1 for an integer. Then 1000, which
    // is 0x03E8, follows as eight bytes, and the name comes last as a bare 0x41 with no count.
    EXPECT_EQ(payload, (Bytes{0x00, 0x01, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41}));

    uavcan_protocol_param_GetSetRequest back{};
    ASSERT_FALSE(uavcan_protocol_param_GetSetRequest_decode(payload.data(), uint16_t(payload.size()), &back, true));
    EXPECT_EQ(back.value.union_tag, uavcan_protocol_param_Value::TAG_integer_value);
    EXPECT_EQ(back.value.integer_value, 1000);
    ASSERT_EQ(back.name.len, 1);
    EXPECT_EQ(back.name.data[0], 'A');

    // Union tags 5 to 7 name no field.
    Bytes bad_tag = payload;
    // Only the tag bits change, from 1 to 7, so the failure can come from nothing but the tag.
    bad_tag[1] = 0x07;
    EXPECT_TRUE(uavcan_protocol_param_GetSetRequest_decode(bad_tag.data(), uint16_t(bad_tag.size()), &back, true));
}

TEST(DroneCANCodec, AllocationExamplePayloads)
{
    const uint8_t unique_id[16] = {0x44, 0xC0, 0x8B, 0x63, 0x5E, 0x05, 0xF4, 0xBC,
                                   0x10, 0x96, 0xDF, 0x11, 0xA8, 0xBA, 0x54, 0x47};
    uavcan_protocol_dynamic_node_id_Allocation allocation{};
    allocation.node_id = 125;
    allocation.unique_id.len = 16;
    memcpy(allocation.unique_id.data, unique_id, 16);
    const Bytes payload = encode(allocation, uavcan_protocol_dynamic_node_id_Allocation_encode, true);
    // The node id takes the top seven bits and the first-part flag the lowest: 125 * 2 + 0 = 0xFA.
    Bytes expected{0xFA};
    expected.insert(expected.end(), unique_id, unique_id + 16);
    EXPECT_EQ(payload, expected);

    // 0x01 is node id 0 with the first-part flag set. Of the seven bytes, six remain for the
    // unique id, which is where the decoded length comes from.
    const Bytes stage1{0x01, 0x44, 0xC0, 0x8B, 0x63, 0x5E, 0x05};
    uavcan_protocol_dynamic_node_id_Allocation back{};
    ASSERT_FALSE(uavcan_protocol_dynamic_node_id_Allocation_decode(stage1.data(), 7, &back, true));
    EXPECT_EQ(back.node_id, 0);
    EXPECT_TRUE(back.first_part_of_unique_id);
    EXPECT_EQ(back.unique_id.len, 6);
    // Seventeen id bytes are one more than the array holds.
    Bytes too_long = payload;
    too_long.push_back(0);
    EXPECT_TRUE(uavcan_protocol_dynamic_node_id_Allocation_decode(too_long.data(), uint16_t(too_long.size()), &back, true));
}

TEST(DroneCANCodec, TailPathEndsAtTheFirstDroppedPrefix)
{
    // Fix2 drops the 1-bit prefix of its last array; the covariance inside that element
    // keeps its 6-bit prefix.
    uavcan_equipment_gnss_Fix2 fix{};
    fix.ecef_position_velocity.len = 1;
    fix.ecef_position_velocity.data[0].covariance.len = 2;
    // 2.5 has a short exact binary form, so it can be compared exactly even after passing through
    // a narrower float. Being in the second element, it also shows a prefix that was misread.
    fix.ecef_position_velocity.data[0].covariance.data[1] = 2.5f;
    const Bytes classic = encode(fix, uavcan_equipment_gnss_Fix2_encode, true);
    const Bytes fd = encode(fix, uavcan_equipment_gnss_Fix2_encode, false);
    for (const bool tail : {true, false}) {
        const Bytes &payload = tail ? classic : fd;
        uavcan_equipment_gnss_Fix2 back{};
        ASSERT_FALSE(uavcan_equipment_gnss_Fix2_decode(payload.data(), uint16_t(payload.size()), &back, tail));
        ASSERT_EQ(back.ecef_position_velocity.len, 1);
        ASSERT_EQ(back.ecef_position_velocity.data[0].covariance.len, 2);
        EXPECT_EQ(back.ecef_position_velocity.data[0].covariance.data[1], 2.5f);
    }

    // LogMessage keeps the prefix of `source` and drops that of `text`.
    uavcan_protocol_debug_LogMessage log{};
    log.level.value = 2;
    log.source.len = 2;
    memcpy(log.source.data, "gp", 2);
    log.text.len = 3;
    memcpy(log.text.data, "fix", 3);
    // The level takes the top three bits and the count of `source` the low five, so the first byte
    // is 0x42.
    EXPECT_EQ(encode(log, uavcan_protocol_debug_LogMessage_encode, true),
              (Bytes{(2 << 5) | 2, 'g', 'p', 'f', 'i', 'x'}));
}

TEST(DroneCANCodec, FamilyTypesAsTheyAreSpecified)
{
    norvane_indication_NotifyState notify{};
    notify.aux_data.len = 2;
    notify.aux_data.data[0] = 0x28;
    notify.aux_data.data[1] = 0x23;
    notify.vehicle_state = 0x1;
    // The array is not the last field, so its count 0x02 is sent even with the optimisation on.
    // The state follows as eight bytes, low byte first.
    EXPECT_EQ(encode(notify, norvane_indication_NotifyState_encode, true),
              (Bytes{0x00, 0x02, 0x28, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0}));

    // 0xC0 sets the top two bits, which decode as the two validity flags. Four bytes are too short
    // for the message.
    const uint8_t heading_payload[5] = {0xC0, 0, 0, 0, 0};
    norvane_gnss_Heading heading{};
    EXPECT_TRUE(norvane_gnss_Heading_decode(heading_payload, 4, &heading, true));
    EXPECT_FALSE(norvane_gnss_Heading_decode(heading_payload, 5, &heading, true));
    EXPECT_TRUE(heading.heading_valid && heading.heading_accuracy_valid);

    uint8_t baseline_payload[301] = {};
    norvane_gnss_MovingBaselineData baseline{};
    // The count is the payload size here, so 301 bytes ask for one element more than the array
    // takes.
    EXPECT_TRUE(norvane_gnss_MovingBaselineData_decode(baseline_payload, 301, &baseline, true));
    EXPECT_FALSE(norvane_gnss_MovingBaselineData_decode(baseline_payload, 300, &baseline, true));
    EXPECT_EQ(baseline.data.len, 300);

    norvane_equipment_power_BatteryInfoAux aux{};
    aux.voltage_cell.len = 12;
    aux.battery_id = 3;
    const Bytes aux_payload = encode(aux, norvane_equipment_power_BatteryInfoAux_encode, true);
    EXPECT_EQ(aux_payload.size(), 42u);
    norvane_equipment_power_BatteryInfoAux aux_back{};
    ASSERT_FALSE(norvane_equipment_power_BatteryInfoAux_decode(aux_payload.data(), 42, &aux_back, true));
    EXPECT_EQ(aux_back.voltage_cell.len, 12);
    EXPECT_EQ(aux_back.battery_id, 3);

    EXPECT_EQ(norvane_equipment_trafficmonitor_TrafficReport::MAX_SIZE, 47);
    EXPECT_EQ(norvane_gnss_RelPosHeading::MAX_SIZE, 20);
    EXPECT_EQ(norvane_gnss_Status::MAX_SIZE, 7);
    // A signature enters the transfer CRC, so a changed value would break multi-frame transfers
    // with other nodes.
    EXPECT_EQ(norvane_indication_SafetyState::SIGNATURE, 0xE965701A95A1A6A1ULL);
    EXPECT_EQ(norvane_equipment_trafficmonitor_TrafficReport::ID, 20790);
}

TEST(DroneCANCodec, LargestSizesFollowTheTypes)
{
    EXPECT_EQ(uavcan_protocol_param_GetSetResponse::MAX_SIZE, 371);
    EXPECT_EQ(uavcan_protocol_GetNodeInfoResponse::MAX_SIZE, 377);
    // The largest size includes the prefix: 5 + 20 * 14 = 285 bits, rounded up to 36 bytes, one
    // more than the optimised form needs.
    EXPECT_EQ(uavcan_equipment_esc_RawCommand::MAX_SIZE, 36);
    EXPECT_EQ(uavcan_protocol_GetNodeInfoRequest::MAX_SIZE, 0);
    EXPECT_EQ(uavcan_protocol_dynamic_node_id_Allocation::SIGNATURE, 0x0B2A812620A11D40ULL);
}

}  // namespace
