/*
 * Checks the CAN transfer layer by comparing the frames it queues with published ones and by
 * feeding frames back into it. A Node wraps one library instance with its memory pool: broadcast,
 * request and respond split a payload into frames on its transmit queue, and receive puts frames
 * together and records finished transfers in received. A node has to accept a data type, with its
 * kind and signature, before it can deliver it. Transfer ids are held by the caller and advance as
 * messages and requests are sent. The last tests follow the pool's blocks through exhaustion,
 * time-outs and clean-up.
 */
#include "platform/dronecan/canard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dronecan/dronecan_msgs.h"
#include "tests/platform/dronecan/canard_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;
using canard_test::Node;
using canard_test::frame;
using canard_test::frame_bytes;

// The signature seeds the CRC of a multi-frame transfer, so sender and receiver have to use the
// same one or the payload is refused.
constexpr uint64_t ALLOCATION_SIG = uavcan_protocol_dynamic_node_id_Allocation::SIGNATURE;
constexpr uint64_t GETSET_SIG = uavcan_protocol_param_GetSetRequest::SIGNATURE;
constexpr uint64_t NODESTATUS_SIG = uavcan_protocol_NodeStatus::SIGNATURE;

// The allocation stages send these bytes in pieces of 6, 6 and 4.
const uint8_t UNIQUE_ID[16] = {0x44, 0xC0, 0x8B, 0x63, 0x5E, 0x05, 0xF4, 0xBC,
                               0x10, 0x96, 0xDF, 0x11, 0xA8, 0xBA, 0x54, 0x47};

// The node id and the first-part flag share the first byte, so the result is 1 + len bytes long;
// id 125 gives 125 * 2 = 0xFA. The last argument drops the length of the trailing array, which the
// receiver takes from the transfer's size. len must not exceed the 16 bytes of the id.
Bytes allocation_payload(uint8_t node_id, bool first_part, const uint8_t *uid, uint8_t len)
{
    uavcan_protocol_dynamic_node_id_Allocation msg{};
    msg.node_id = node_id;
    msg.first_part_of_unique_id = first_part;
    msg.unique_id.len = len;
    memcpy(msg.unique_id.data, uid, len);
    uint8_t buffer[uavcan_protocol_dynamic_node_id_Allocation::MAX_SIZE];
    const uint32_t n = uavcan_protocol_dynamic_node_id_Allocation_encode(&msg, buffer, true);
    return Bytes(buffer, buffer + n);
}

// The published allocation exchange: an anonymous allocatee and the allocator, node 1.
struct PublishedFrame {
    // The low seven bits of the identifier are the source node, and the last data byte is the
    // tail: 0x80 marks the start, 0x40 the end, 0x20 is the toggle and the low five bits are the
    // transfer id. So 0x81, 0x21 and 0x41 are the three frames of transfer 1.
    uint32_t id;
    Bytes data;
};
const PublishedFrame ALLOCATION_EXCHANGE[] = {
    {0x1EEE8100, {0x01, 0x44, 0xC0, 0x8B, 0x63, 0x5E, 0x05, 0xC0}},
    {0x1E000101, {0x00, 0x44, 0xC0, 0x8B, 0x63, 0x5E, 0x05, 0xC0}},
    {0x1EEBE500, {0x00, 0xF4, 0xBC, 0x10, 0x96, 0xDF, 0x11, 0xC1}},
    {0x1E000101, {0x05, 0xB0, 0x00, 0x44, 0xC0, 0x8B, 0x63, 0x81}},
    {0x1E000101, {0x5E, 0x05, 0xF4, 0xBC, 0x10, 0x96, 0xDF, 0x21}},
    {0x1E000101, {0x11, 0x41}},
    {0x1E41E100, {0x00, 0xA8, 0xBA, 0x54, 0x47, 0xC2}},
    {0x1E000101, {0x29, 0xBA, 0xFA, 0x44, 0xC0, 0x8B, 0x63, 0x82}},
    {0x1E000101, {0x5E, 0x05, 0xF4, 0xBC, 0x10, 0x96, 0xDF, 0x22}},
    {0x1E000101, {0x11, 0xA8, 0xBA, 0x54, 0x47, 0x42}},
};

TEST(CanardCrc, CheckValueAndSignatureSeed)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE over the digits 1 to 9.
    EXPECT_EQ(crcAdd(0xFFFF, check, sizeof(check)), 0x29B1);
    EXPECT_EQ(crcOfSignature(GETSET_SIG), 0xFB10);
}

TEST(CanardTx, PublishedFramesByteForByte)
{
    // NodeStatus from node 10.
    Node status_node(10);
    status_node.accept(341, CanardTransferTypeBroadcast, NODESTATUS_SIG);
    uint8_t tid = 3;
    // The identifier holds priority 16 (0x10), type 341 (0x0155) and source 10 (0x0A). The tail
    // 0xC3 is a single frame with transfer id 3, and the counter moves on to 4 for the next one.
    EXPECT_EQ(status_node.broadcast(NODESTATUS_SIG, 341, &tid, 16, {0x01, 0x00, 0x00, 0x00, 0x50, 0xCD, 0xAB}), 1);
    EXPECT_EQ(tid, 4);
    EXPECT_THAT(status_node.queue(), ElementsAre(frame(0x1001550A, {0x01, 0x00, 0x00, 0x00, 0x50, 0xCD, 0xAB, 0xC3})));

    // The tail-optimised RawCommand fits one frame.
    tid = 0;
    Node esc_node(10);
    EXPECT_EQ(esc_node.broadcast(uavcan_equipment_esc_RawCommand::SIGNATURE, 1030, &tid, 7,
                                 {0x00, 0x03, 0xFD, 0xF0, 0x18, 0x00, 0x10}),
              1);
    EXPECT_THAT(esc_node.queue(), ElementsAre(frame(0x0704060A, {0x00, 0x03, 0xFD, 0xF0, 0x18, 0x00, 0x10, 0xC0})));

    // The two-frame GetSet request from node 10 to node 20; the counter is the request's.
    Node client(10);
    tid = 5;
    // Eleven bytes and two of CRC make 13, split as 7 and 6. In the identifier 0x94 is the request
    // flag with destination 20, and 0x8A the service flag with source 10. The tails 0x85 and 0x65
    // are start, then end with the toggle set, both with id 5.
    EXPECT_EQ(client.request(20, GETSET_SIG, 11, &tid, 30, {0x00, 0x01, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x41}), 2);
    EXPECT_EQ(tid, 6);
    EXPECT_THAT(client.queue(), ElementsAre(frame(0x1E0B948A, {0x67, 0xED, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x85}),
                                            frame(0x1E0B948A, {0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x65})));
}

TEST(CanardTx, PublishedAllocationExchange)
{
    // The allocator's three answers, both transfer CRCs included.
    Node allocator(1);
    uint8_t tid = 0;
    // The payloads are 7, 13 and 17 bytes. The first fits one frame without a CRC; the others grow
    // by two to 15 and 19 bytes and need three frames each. The shared counter gives them transfer
    // ids 0, 1 and 2.
    EXPECT_EQ(allocator.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, false, UNIQUE_ID, 6)), 1);
    EXPECT_EQ(allocator.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, false, UNIQUE_ID, 12)), 3);
    EXPECT_EQ(allocator.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(125, false, UNIQUE_ID, 16)), 3);
    std::vector<CanardCANFrame> expected;
    for (const PublishedFrame &f : ALLOCATION_EXCHANGE) {
        // Only the frames from source 1 are the allocator's. They share one identifier, so the
        // queue keeps them in the order sent, which is also that of the exchange.
        if ((f.id & 0x7F) == 1) {
            expected.push_back(frame(f.id, f.data));
        }
    }
    EXPECT_THAT(allocator.queue(), ElementsAreArray(expected));

    // The allocatee's anonymous stages: the published data; the identifier's
    // discriminator is the sender's choice and differs for different payloads.
    Node allocatee(0);
    tid = 0;
    EXPECT_EQ(allocatee.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, true, UNIQUE_ID, 6)), 1);
    EXPECT_EQ(allocatee.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, false, UNIQUE_ID + 6, 6)), 1);
    EXPECT_EQ(allocatee.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, false, UNIQUE_ID + 12, 4)), 1);
    std::vector<CanardCANFrame> sent = allocatee.queue();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<uint32_t> discriminators;
    for (const PublishedFrame &f : ALLOCATION_EXCHANGE) {
        if ((f.id & 0x7F) != 0) {
            continue;
        }
        // Frames are looked up by their data because the queue is sorted by identifier, and the
        // discriminator inside it decides where an anonymous frame lands.
        const auto it = std::find_if(sent.begin(), sent.end(), [&](const CanardCANFrame &s) {
            return frame_bytes(s) == f.data;
        });
        ASSERT_NE(it, sent.end());
        // The mask keeps the priority in bits 24-28 and the low ten bits, leaving out the 14 bits
        // of discriminator in between, which are collected on the next line.
        EXPECT_EQ(it->id & 0x1F0003FF, f.id & 0x1F0003FF) << std::hex << f.id;
        discriminators.push_back((it->id >> 10) & 0x3FFF);
    }
    EXPECT_NE(discriminators[0], discriminators[1]);
    EXPECT_NE(discriminators[1], discriminators[2]);

    // Anonymous nodes send single-frame messages of ids 0-3 only, and no services.
    EXPECT_EQ(allocatee.broadcast(ALLOCATION_SIG, 1, &tid, 30, allocation_payload(0, false, UNIQUE_ID, 16)),
              CANARD_ERROR_NODE_ID_NOT_SET);
    EXPECT_EQ(allocatee.broadcast(NODESTATUS_SIG, 341, &tid, 30, {1, 2}), CANARD_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(allocatee.request(20, GETSET_SIG, 11, &tid, 30, {1}), CANARD_ERROR_NODE_ID_NOT_SET);
}

TEST(CanardRx, PublishedAllocationExchangeReassembled)
{
    Node listener(1);
    listener.accept(1, CanardTransferTypeBroadcast, ALLOCATION_SIG);
    for (const PublishedFrame &f : ALLOCATION_EXCHANGE) {
        EXPECT_EQ(listener.receive(frame(f.id, f.data), 1000), CANARD_OK) << std::hex << f.id;
    }
    // The ten frames form six transfers: four of one frame and two of three. Source 0 and source 1
    // each count their transfer ids from 0, so equal ids from the two must not be taken for
    // repeats.
    ASSERT_EQ(listener.received.size(), 6u);
    const struct {
        uint8_t source;
        uint8_t transfer_id;
        Bytes payload;
    } expected[] = {
        {0, 0, allocation_payload(0, true, UNIQUE_ID, 6)},
        {1, 0, allocation_payload(0, false, UNIQUE_ID, 6)},
        {0, 1, allocation_payload(0, false, UNIQUE_ID + 6, 6)},
        {1, 1, allocation_payload(0, false, UNIQUE_ID, 12)},
        {0, 2, allocation_payload(0, false, UNIQUE_ID + 12, 4)},
        {1, 2, allocation_payload(125, false, UNIQUE_ID, 16)},
    };
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(listener.received[i].source_node_id, expected[i].source) << i;
        EXPECT_EQ(listener.received[i].transfer_id, expected[i].transfer_id) << i;
        EXPECT_EQ(listener.received[i].payload, expected[i].payload) << i;
        EXPECT_EQ(listener.received[i].data_type_id, 1) << i;
    }
}

// Frames of the multi-frame GetSet request from node 10 to node 20, transfer id `tid`.
std::vector<CanardCANFrame> getset_frames(uint8_t tid)
{
    // The counter is a by-value copy, so its advance in request is lost and a call with the same
    // id gives the same frames again.
    Node client(10);
    client.broadcast_mask = 1;
    client.request(20, GETSET_SIG, 11, &tid, 30, {0x00, 0x01, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x41});
    return client.queue();
}

// The frame is taken by value, so the original stays usable for other cases. It must hold at least
// one byte, as the tail is the last one.
CanardCANFrame with_tail(CanardCANFrame f, uint8_t tail)
{
    f.data[f.data_len - 1] = tail;
    return f;
}

CanardCANFrame status_frame(uint8_t source, uint8_t tid)
{
    // A complete single-frame NodeStatus of priority 16. The id has to stay below 32, or it would
    // spill into the toggle bit of the tail.
    return frame((16U << 24) | (341U << 8) | source, {1, 0, 0, 0, 0, 0, 0, uint8_t(0xC0 | tid)});
}

TEST(CanardRx, ReceptionResultsByCase)
{
    const std::vector<CanardCANFrame> getset = getset_frames(5);
    CanardCANFrame bad_crc = getset[1];
    // One bit of the payload's last byte changes from 0x41 to 0x40, so the frame is well formed
    // and only the CRC can reveal it.
    bad_crc.data[5] ^= 0x01;
    CanardCANFrame to_node_21 = getset[0];
    // The destination sits in bits 8-14, so the request flag above it is kept.
    to_node_21.id = (to_node_21.id & ~0x7F00U) | (21U << 8);
    // The tail says that more frames follow, yet there is nothing here beyond the two CRC bytes.
    CanardCANFrame short_start = frame(getset[0].id, {0x67, 0xED, 0x85});
    CanardCANFrame standard = frame(0x123, {1, 2, 0xC0});
    standard.id &= ~CANARD_CAN_FRAME_EFF;
    CanardCANFrame anonymous_start = frame(0x1EEE8100, {1, 2, 3, 4, 5, 6, 7, 0x80});

    struct Step {
        CanardCANFrame frame;
        uint64_t time_us;
        int16_t result;
    };
    // The second frame's proper tail is 0x65: 0x45 lacks the toggle and 0x66 belongs to transfer
    // 6. At 2100000 us the two-second time-out has passed, so id 5 counts as new and not as a
    // repeat. In the wrap case the tails 0xDF and 0xC0 carry ids 31 and 0, and both are delivered.
    const struct {
        const char *name;
        std::vector<Step> steps;
        size_t delivered;
    } cases[] = {
        {"two frames in order", {{getset[0], 0, 0}, {getset[1], 10, 0}}, 1},
        {"toggle error", {{getset[0], 0, 0}, {with_tail(getset[1], 0x45), 10, CANARD_ERROR_RX_WRONG_TOGGLE}}, 0},
        {"missed start", {{getset[1], 0, CANARD_ERROR_RX_MISSED_START}}, 0},
        {"missed start, then the next transfer",
         {{getset[1], 0, CANARD_ERROR_RX_MISSED_START}, {getset_frames(6)[0], 10, 0}, {getset_frames(6)[1], 20, 0}},
         1},
        {"a repeated transfer id is ignored",
         {{getset[0], 0, 0}, {getset[1], 10, 0}, {getset[0], 20, CANARD_ERROR_RX_UNEXPECTED_TID}},
         1},
        {"other transfer id mid-transfer",
         {{getset[0], 0, 0}, {with_tail(getset[1], 0x66), 10, CANARD_ERROR_RX_UNEXPECTED_TID}},
         0},
        {"transfer-id time-out restarts the state",
         {{getset[0], 0, 0}, {getset[1], 10, 0}, {getset[0], 2100000, 0}, {getset[1], 2100010, 0}},
         2},
        {"wrong destination", {{to_node_21, 0, CANARD_ERROR_RX_WRONG_ADDRESS}}, 0},
        {"bad CRC", {{getset[0], 0, 0}, {bad_crc, 10, CANARD_ERROR_RX_BAD_CRC}}, 0},
        {"bad CRC, then the next transfer",
         {{getset[0], 0, 0}, {bad_crc, 10, CANARD_ERROR_RX_BAD_CRC}, {getset_frames(6)[0], 20, 0},
          {getset_frames(6)[1], 30, 0}},
         1},
        {"short start frame", {{short_start, 0, CANARD_ERROR_RX_SHORT_FRAME}}, 0},
        {"standard identifier", {{standard, 0, CANARD_ERROR_RX_INCOMPATIBLE_PACKET}}, 0},
        {"anonymous multi-frame", {{anonymous_start, 0, CANARD_ERROR_RX_INCOMPATIBLE_PACKET}}, 0},
        {"not wanted", {{status_frame(30, 0), 0, CANARD_ERROR_RX_NOT_WANTED}}, 0},
        {"transfer ids wrap",
         {{frame(0x1E0B948A, {0x11, 0xDF}), 0, 0}, {frame(0x1E0B948A, {0x22, 0xC0}), 10, 0}},
         2},
    };
    for (const auto &c : cases) {
        // A new server for each case keeps the reception state of one from affecting the next. The
        // allocation type is accepted so that the anonymous frame is refused for its form, and
        // NodeStatus is not, which gives the "not wanted" result.
        Node server(20);
        server.accept(11, CanardTransferTypeRequest, GETSET_SIG);
        server.accept(1, CanardTransferTypeBroadcast, ALLOCATION_SIG);
        for (const Step &step : c.steps) {
            EXPECT_EQ(server.receive(step.frame, step.time_us), step.result) << c.name;
        }
        EXPECT_EQ(server.received.size(), c.delivered) << c.name;
        if (!server.received.empty()) {
            EXPECT_EQ(server.received[0].transfer_type, CanardTransferTypeRequest) << c.name;
            EXPECT_EQ(server.received[0].source_node_id, 10) << c.name;
        }
    }
}

TEST(CanardRx, ServicesRoutedByDestinationAndKind)
{
    Node node(20);
    node.accept(11, CanardTransferTypeRequest, GETSET_SIG);
    node.accept(11, CanardTransferTypeResponse, GETSET_SIG);
    uint8_t tid = 7;
    Node peer(10);
    // The request takes id 7 and moves the counter to 8, which the responses then carry unchanged.
    // The response to node 21 must not be delivered here, so two of the three transfers arrive.
    peer.request(20, GETSET_SIG, 11, &tid, 24, {1, 2, 3});
    peer.respond(20, GETSET_SIG, 11, tid, 24, {4, 5});
    peer.respond(21, GETSET_SIG, 11, tid, 24, {6});
    for (const CanardCANFrame &f : peer.queue()) {
        node.receive(f, 0);
    }
    // Responses win arbitration over requests, so the response arrives first.
    ASSERT_EQ(node.received.size(), 2u);
    EXPECT_EQ(node.received[0].transfer_type, CanardTransferTypeResponse);
    EXPECT_EQ(node.received[0].payload, (Bytes{4, 5}));
    EXPECT_EQ(node.received[0].transfer_id, 8);  // a response carries the id it is given
    EXPECT_EQ(node.received[0].priority, 24);
    EXPECT_EQ(node.received[1].transfer_type, CanardTransferTypeRequest);
    EXPECT_EQ(node.received[1].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(node.received[1].transfer_id, 7);
    EXPECT_EQ(node.received[1].source_node_id, 10);
}

TEST(CanardTx, QueueKeepsArbitrationOrderAndFramesOfOneIdentifierInOrder)
{
    Node node(10);
    uint8_t status_tid = 0;
    uint8_t getset_tid = 0;
    // Twenty bytes and two of CRC split into 7, 7, 7 and 1. With the two status messages the queue
    // holds 4 + 1 + 4 + 1 = 10 frames.
    node.request(20, GETSET_SIG, 11, &getset_tid, 30, Bytes(20, 0xAA));    // 4 frames
    node.broadcast(NODESTATUS_SIG, 341, &status_tid, 31, {1, 2, 3, 4, 5, 6, 7});
    node.request(20, GETSET_SIG, 11, &getset_tid, 30, Bytes(20, 0xBB));    // 4 frames, same id
    node.broadcast(NODESTATUS_SIG, 341, &status_tid, 2, {1});              // most urgent
    const std::vector<CanardCANFrame> q = node.queue();
    ASSERT_EQ(q.size(), 10u);
    // The message queued last has priority 2, and the lower number goes to the front, ahead of
    // frames that were already waiting.
    EXPECT_EQ(q[0].id & 0x1F000000, 2U << 24);
    for (size_t i = 1; i < 9; i++) {
        EXPECT_EQ(q[i].id, getset_frames(0)[0].id) << i;
        // Positions 1-4 are the first request and 5-8 the second, never interleaved, and the
        // toggle starts again from 0 at position 5. Mixed frames of one identifier could not be
        // put together by the receiver.
        EXPECT_EQ(q[i].data[q[i].data_len - 1] & 0x1F, i < 5 ? 0 : 1) << i;
        EXPECT_EQ((q[i].data[q[i].data_len - 1] >> 5) & 1, (i - 1) % 2) << i;
    }
    EXPECT_EQ(q[9].id & 0x1F000000, 31U << 24);
}

TEST(CanardPool, OutOfMemoryQueuesNothingAndCleanUpEmptiesThePool)
{
    // Six blocks: a four-frame transfer fits once.
    Node node(10, 6 * CANARD_MEM_BLOCK_SIZE + 8);
    uint8_t tid = 0;
    EXPECT_EQ(node.request(20, GETSET_SIG, 11, &tid, 30, Bytes(20, 1)), 4);
    // Each queued frame holds a block, so two are left where four are needed. The transfer is
    // refused as a whole: no frame of it stays in the queue and the counter is not advanced.
    EXPECT_EQ(node.request(20, GETSET_SIG, 11, &tid, 30, Bytes(20, 2)), CANARD_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(tid, 1);
    EXPECT_EQ(canardTxQueueLength(&node.ins), 4);

    // Reception out of blocks: a state takes one, the payload beyond its head the next.
    node.accept(11, CanardTransferTypeRequest, GETSET_SIG);
    Node peer(20);
    uint8_t peer_tid = 0;
    // Forty bytes and the CRC make six frames. The first five fit in the last two blocks, one for
    // the state and one for payload; the sixth needs a third.
    peer.request(10, GETSET_SIG, 11, &peer_tid, 30, Bytes(40, 3));
    const std::vector<CanardCANFrame> frames = peer.queue();
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(node.receive(frames[i], i), CANARD_OK) << i;
    }
    EXPECT_EQ(node.receive(frames[5], 5), CANARD_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(node.received.empty());

    // Deadlines passed and emptied masks leave the queue; idle reception states go after 2 s.
    canardPeekTxQueue(&node.ins)->iface_mask = 0;
    canardCleanupStaleTransfers(&node.ins, 100);
    EXPECT_EQ(canardTxQueueLength(&node.ins), 3);
    canardCleanupStaleTransfers(&node.ins, node.deadline_usec + 1);
    EXPECT_EQ(canardTxQueueLength(&node.ins), 0);
    // The block left is the reception state. The payload block of the failed transfer has already
    // been given back.
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&node.ins).current_usage_blocks, 1);
    canardCleanupStaleTransfers(&node.ins, 2000000);
    // The state's age counts from the transfer's first frame at time 0 and has to exceed two
    // seconds: at exactly 2000000 us it stays, one microsecond later it goes.
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&node.ins).current_usage_blocks, 1);
    canardCleanupStaleTransfers(&node.ins, 2000001);
    const CanardPoolAllocatorStatistics stats = canardGetPoolAllocatorStatistics(&node.ins);
    EXPECT_EQ(stats.current_usage_blocks, 0);
    EXPECT_EQ(stats.capacity_blocks, 6);
    EXPECT_EQ(stats.peak_usage_blocks, 6);
}

TEST(CanardRx, LongestTransferPutTogetherAndOneByteMoreDropped)
{
    for (const uint16_t len : {uint16_t(CANARD_MAX_RX_PAYLOAD), uint16_t(CANARD_MAX_RX_PAYLOAD + 1)}) {
        // The pools are large enough for the whole transfer on both sides, so the error for the
        // longer payload comes from the length limit and not from running out of blocks.
        Node node(10, 64 * 1024);
        node.accept(11, CanardTransferTypeRequest, GETSET_SIG);
        Node peer(20, 64 * 1024);
        uint8_t tid = 0;
        Bytes payload(len);
        for (uint16_t i = 0; i < len; i++) {
            // Multiplying by 7 gives values that repeat only after 256 bytes, so frames that were
            // lost or swapped would change the comparison.
            payload[i] = uint8_t(i * 7);
        }
        peer.request(10, GETSET_SIG, 11, &tid, 30, payload);
        int16_t last = 0;
        for (const CanardCANFrame &f : peer.queue()) {
            // Only the result of the final frame is kept, the one that carries the byte too many.
            last = node.receive(f, 0);
        }
        if (len == CANARD_MAX_RX_PAYLOAD) {
            ASSERT_EQ(node.received.size(), 1u);
            EXPECT_EQ(node.received[0].payload, payload);
        } else {
            EXPECT_TRUE(node.received.empty());
            EXPECT_EQ(last, CANARD_ERROR_OUT_OF_MEMORY);
        }
        // After three seconds nothing may remain in use, which shows that the dropped transfer
        // gave back its payload blocks as well as its state.
        canardCleanupStaleTransfers(&node.ins, 3000000);
        EXPECT_EQ(canardGetPoolAllocatorStatistics(&node.ins).current_usage_blocks, 0);
    }
}

}  // namespace
