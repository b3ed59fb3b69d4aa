/*
 * Drives a CanardInterface through a simulated CAN controller and bus, and checks the frames it
 * puts out, the handlers it calls and the counters it keeps. The fixture owns the simulation, the
 * bus, a scripted node and the transport; test bodies run on a simulated firmware thread, and what
 * the scripted node heard is mostly checked once the simulated time has run out. Where whole
 * transfers have to come from the other side, Peer encodes them with its own canard instance and
 * decodes the recorded frames afterwards. Hand-built frames are used where a sequence must be
 * malformed or its exact transfer id matters. The log writer and the controller model are
 * process-wide, so the fixture sets them up and detaches them for each test.
 */
#include "can/dronecan/canard_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/chibios/can_iface.h"
#include "board/common/memory.h"
#include "board/hal/system.h"
#include "can/manager/can_sensor.h"
#include "dronecan/dronecan_msgs.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"
#include "sim/can/scripted_node.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// These show up in the expected frame ids: 10 is 0x0A in the source field, and 20 is 0x14, which
// reads 0x94 once the request bit 0x80 is set above it.
constexpr uint8_t OWN_NODE = 10;
constexpr uint8_t PEER_NODE = 20;

// Shared by all tests in the process because the log writer is a plain function without a context
// argument; the fixture empties it before installing record_log.
std::vector<std::string> can_log;

void record_log(uint8_t level, const char *tag, const char *fmt, va_list args)
{
    char text[160];
    // vsnprintf cuts a message at 159 characters plus the terminator. A newline in the format is
    // kept, so expected log strings must include it.
    vsnprintf(text, sizeof(text), fmt, args);
    can_log.push_back(std::to_string(level) + " " + tag + ": " + text);
}

Bytes bytes_of(const sim::can::Frame &f)
{
    return Bytes(f.data, f.data + f.dlc);
}

sim::can::Frame bus_frame(const CanardCANFrame &f)
{
    sim::can::Frame out;
    // canard keeps flag bits above the 29-bit identifier. They are masked off here because the
    // simulated frame carries the extended flag in a field of its own.
    out.id = f.id & CANARD_CAN_EXT_ID_MASK;
    out.extended = true;
    out.dlc = f.data_len;
    memcpy(out.data, f.data, f.data_len);
    return out;
}

// Builds a raw frame, tail byte included in the data. The size is not checked, so the caller must
// pass no more bytes than a frame's data array holds.
sim::can::Frame bus_frame(uint32_t id, const Bytes &data, bool extended = true)
{
    sim::can::Frame out;
    out.id = id;
    out.extended = extended;
    out.dlc = uint8_t(data.size());
    memcpy(out.data, data.data(), data.size());
    return out;
}

// The other node on the bus, built on the transport library itself: it queues its
// transfers as frames for the scripted node to send, and puts together what the scripted
// node heard.
class Peer {
public:
    Peer() : ins()
    {
        // `this` becomes the user reference that both static callbacks cast back to a Peer, so the
        // object must stay at one address once constructed.
        canardInit(&ins, arena, sizeof(arena), on_reception, should_accept, this);
        canardSetLocalNodeID(&ins, PEER_NODE);
    }

    // Must be called before hear() for each kind of transfer a test wants collected. The signature
    // matters for multi-frame transfers, whose CRC is seeded with it.
    void accept(uint16_t data_type_id, CanardTransferType type, uint64_t signature)
    {
        accepted.push_back({data_type_id, type, signature});
    }

    template <typename T>
    void broadcast(const T &msg, uint8_t tid)
    {
        // The destination is ignored for broadcasts, so 0 is only a filler.
        queue(CanardTransferTypeBroadcast, 0, msg, tid);
    }
    template <typename T>
    void request(uint8_t destination, const T &msg, uint8_t tid)
    {
        queue(CanardTransferTypeRequest, destination, msg, tid);
    }
    template <typename T>
    void respond(uint8_t destination, const T &msg, uint8_t tid)
    {
        queue(CanardTransferTypeResponse, destination, msg, tid);
    }

    // Moves the queued frames to the scripted node, in queue order.
    void send_all(sim::can::ScriptedNode &node)
    {
        // The peeked frame still belongs to the queue, so it is converted to a bus frame before
        // the pop releases it.
        while (CanardCANFrame *f = canardPeekTxQueue(&ins)) {
            node.send(bus_frame(*f));
            canardPopTxQueue(&ins);
        }
    }

    // Replays recorded frames with their original reception times. It can be given everything the
    // node heard: transfers that were not accepted, or are addressed elsewhere, leave nothing in
    // `received`.
    void hear(const std::vector<sim::can::ScriptedNode::Received> &frames)
    {
        for (const auto &r : frames) {
            CanardCANFrame f{};
            // Puts back the flag that bus_frame() strips; canard tells 29-bit from 11-bit
            // identifiers by it and would not take the frame as a transfer without it.
            f.id = r.frame.id | (r.frame.extended ? CANARD_CAN_FRAME_EFF : 0);
            f.data_len = r.frame.dlc;
            memcpy(f.data, r.frame.data, r.frame.dlc);
            canardHandleRxFrame(&ins, &f, r.time_us);
        }
    }

    // Read the payload from the Bytes half. The copied CanardRxTransfer is good for its plain
    // fields, such as the transfer id, but its pointers refer to buffers that are gone after the
    // callback.
    std::vector<std::pair<CanardRxTransfer, Bytes>> received;

private:
    template <typename T>
    void queue(CanardTransferType type, uint8_t destination, const T &msg, uint8_t tid)
    {
        // The extra byte keeps the array legal for a message whose MAX_SIZE is 0.
        uint8_t buffer[T::MAX_SIZE + 1];
        CanardTxTransfer t{};
        t.transfer_type = type;
        t.data_type_signature = T::SIGNATURE;
        t.data_type_id = T::ID;
        // canard may advance the id through this pointer. It points at the by-value parameter, so
        // the caller's number is used as given and nothing carries over to the next transfer.
        t.inout_transfer_id = &tid;
        t.priority = 24;
        t.payload = buffer;
        // The final `true` asks for tail array optimisation, in which a trailing array goes out
        // without its length. A GetSet name "A" thus ends the payload as the single byte 0x41.
        t.payload_len = uint16_t(T::encode(&msg, buffer, true));
        // The latest possible deadline, so no frame goes stale between queueing and send_all().
        // Mask 1 selects interface 0.
        t.deadline_usec = UINT64_MAX;
        t.iface_mask = 1;
        if (type == CanardTransferTypeBroadcast) {
            canardBroadcastObj(&ins, &t);
        } else {
            canardRequestOrRespondObj(&ins, destination, &t);
        }
    }

    struct Accepted {
        uint16_t id;
        CanardTransferType type;
        uint64_t signature;
    };
    // The transfer type is compared as well as the id because a service's request and response
    // share one id but have different signatures. Returning false makes canard skip the transfer.
    static bool should_accept(const CanardInstance *ins, uint64_t *signature, uint16_t id, CanardTransferType type,
                              uint8_t)
    {
        for (const Accepted &a : static_cast<const Peer *>(canardGetUserReference(ins))->accepted) {
            if (a.id == id && a.type == type) {
                *signature = a.signature;
                return true;
            }
        }
        return false;
    }
    static void on_reception(CanardInstance *ins, CanardRxTransfer *t)
    {
        Peer *self = static_cast<Peer *>(canardGetUserReference(ins));
        self->received.emplace_back(*t, Bytes(t->payload, t->payload + t->payload_len));
    }

    CanardInstance ins;
    alignas(8) uint8_t arena[16384];
    std::vector<Accepted> accepted;
};

// Keeps a copy of each frame handed to it, in arrival order, so that a test can check which 11-bit
// frames were passed on.
class RecordingSensor : public CANSensor {
public:
    RecordingSensor() : CANSensor("recording") {}
    void handle_frame(NV_HAL::CANFrame &frame) override { frames.push_back(frame); }
    std::vector<NV_HAL::CANFrame> frames;
};

// CAN1 on a 1 Mbit/s bus with a scripted node; the transport of driver 0 runs on a
// firmware thread at the CAN threads' priority.
class CanardInterfaceTest : public ::testing::Test {
protected:
    CanardInterfaceTest() : bus(sim.clock(), 1000000), node(bus), transport(0)
    {
        // The order counts: the firmware heap is set up before the interface is allocated, and the
        // controller model has power and a bus before any test initialises that interface.
        malloc_init();
        mcu::host::bxcan_power_on();
        mcu::host::bxcan_attach(&bus);
        can_log.clear();
        NV_HAL::set_can_log_writer(record_log);
        hw = new ChibiOS::CANIface(0);
    }
    ~CanardInterfaceTest() override
    {
        // The controller model outlives the fixture, so it must let go of the bus before the
        // member `bus` is destroyed. The log writer is reset for the same reason.
        mcu::host::bxcan_attach(nullptr);
        NV_HAL::set_can_log_writer(nullptr);
        delete hw;
    }

    // Starts `body` on a firmware thread and advances simulated time by `us`. The body has to
    // finish within that time, or its remaining checks have not run when the test goes on to
    // inspect the results.
    void run(std::function<void()> body, uint64_t us)
    {
        threads.spawn("dronecan", 178, std::move(body), 32768);
        sim.run_for(us);
    }

    // The interface up and the transport initialised as node 10.
    void bring_up()
    {
        // A failed ASSERT here returns from bring_up() only; the calling test body carries on.
        ASSERT_TRUE(hw->init(1000000, NV_HAL::CANIface::NormalMode));
        transport.init(arena, sizeof(arena), OWN_NODE);
        ASSERT_TRUE(transport.add_interface(hw));
    }

    // Runs the transport's loop for `ms`.
    void process_for(uint32_t ms)
    {
        // The deadline is in simulated time, which moves on while process() waits. The last call
        // may overrun it slightly.
        const uint64_t end = NV_HAL::micros64() + uint64_t(ms) * 1000;
        while (NV_HAL::micros64() < end) {
            transport.process(1);
        }
    }

    std::vector<sim::can::Frame> heard() const
    {
        std::vector<sim::can::Frame> frames;
        for (const auto &r : node.received_frames()) {
            frames.push_back(r.frame);
        }
        return frames;
    }

    // Declaration order is construction order: the bus needs the simulation's clock and the node
    // needs the bus. Destruction runs the other way, so each is gone before what it depends on.
    kernel::host::Simulation sim;
    sim::can::Bus bus;
    sim::can::ScriptedNode node;
    kernel::testing::Threads threads;
    ChibiOS::CANIface *hw = nullptr;
    CanardInterface transport;
    alignas(8) uint8_t arena[8192];
};

uavcan_protocol_NodeStatus published_status()
{
    uavcan_protocol_NodeStatus status{};
    status.uptime_sec = 1;
    status.health = uavcan_protocol_NodeStatus::HEALTH_WARNING;
    status.mode = uavcan_protocol_NodeStatus::MODE_MAINTENANCE;
    status.vendor_specific_status_code = 0xABCD;
    return status;
}

uavcan_protocol_param_GetSetRequest published_getset()
{
    uavcan_protocol_param_GetSetRequest request{};
    request.value.union_tag = uavcan_protocol_param_Value::TAG_integer_value;
    request.value.integer_value = 1000;
    request.name.len = 1;
    request.name.data[0] = 'A';
    return request;
}

TEST_F(CanardInterfaceTest, NothingSentOrCountedBeforeInit)
{
    run(
        [&] {
            ASSERT_TRUE(hw->init(1000000, NV_HAL::CANIface::NormalMode));
            ASSERT_TRUE(transport.add_interface(hw));
            Canard::Publisher<uavcan_protocol_NodeStatus> status(transport);
            EXPECT_FALSE(status.broadcast(published_status()));
            // Checked again after the refused calls: a transfer that is not queued must not use up
            // a transfer id.
            uint8_t tid = 0;
            const uint8_t payload[] = {1};
            const Canard::Transfer t{CanardTransferTypeRequest, 1, 11, &tid, 16, payload, 1, 100};
            EXPECT_FALSE(transport.request(PEER_NODE, t));
            EXPECT_FALSE(transport.respond(PEER_NODE, t));
            // A well-formed single-frame NodeStatus: priority 16, type 341, source 20, and tail
            // 0xC0 for start, end and transfer id 0. On an initialised transport without a
            // subscriber it would count as not wanted, so zero counters show that it was not
            // processed at all.
            node.send(bus_frame((16U << 24) | (341U << 8) | PEER_NODE, {1, 0, 0, 0, 0, 0, 0, 0xC0}));
            kernel::sleep(1000);
            transport.process(5);
            const CanardInterface::Statistics s = transport.get_statistics();
            EXPECT_EQ(s.tx_frames + s.tx_errors + s.rx_frames + s.rx_ignored_not_wanted, 0u);
            EXPECT_EQ(tid, 0);
            EXPECT_EQ(transport.get_node_id(), 0);
        },
        20000);
    EXPECT_TRUE(heard().empty());
}

TEST_F(CanardInterfaceTest, TransfersLeaveAsFramesAndCompletedOnesReachTheirHandlers)
{
    // Handlers on driver 0: NodeStatus messages, GetSet responses, GetNodeInfo requests.
    std::vector<std::pair<uint8_t, uavcan_protocol_NodeStatus>> statuses;
    std::vector<uavcan_protocol_param_GetSetResponse> getset_answers;
    struct InfoServer {
        Canard::Server<uavcan_protocol_GetNodeInfoRequest> *server;
        void handle(const CanardRxTransfer &transfer, const uavcan_protocol_GetNodeInfoRequest &)
        {
            uavcan_protocol_GetNodeInfoResponse info{};
            info.status.uptime_sec = 42;
            // Names are delimited by length, so the 11 characters are copied without a terminator.
            memcpy(info.name.data, "org.test.fc", 11);
            info.name.len = 11;
            server->respond(transfer, info);
        }
    } info_server{};
    struct StatusSink {
        std::vector<std::pair<uint8_t, uavcan_protocol_NodeStatus>> *out;
        // The message is only passed by reference, so the sink stores a copy along with the
        // sender's node id.
        void handle(const CanardRxTransfer &t, const uavcan_protocol_NodeStatus &m) { out->emplace_back(t.source_node_id, m); }
    } status_sink{&statuses};
    struct GetSetSink {
        std::vector<uavcan_protocol_param_GetSetResponse> *out;
        void handle(const CanardRxTransfer &, const uavcan_protocol_param_GetSetResponse &m) { out->push_back(m); }
    } getset_sink{&getset_answers};
    Canard::ObjCallback<StatusSink, uavcan_protocol_NodeStatus> status_obj(&status_sink, &StatusSink::handle);
    Canard::ObjCallback<GetSetSink, uavcan_protocol_param_GetSetResponse> getset_obj(&getset_sink, &GetSetSink::handle);
    Canard::ObjCallback<InfoServer, uavcan_protocol_GetNodeInfoRequest> info_obj(&info_server, &InfoServer::handle);
    Canard::Subscriber<uavcan_protocol_NodeStatus> status_sub(status_obj, 0);
    Canard::Client<uavcan_protocol_param_GetSetResponse> getset_client(transport, getset_obj);
    Canard::Server<uavcan_protocol_GetNodeInfoRequest> info(transport, info_obj);
    // The server needs the callback and the callback needs info_server, so this pointer can only
    // be filled in last. It must be set before the transport handles a request, because handle()
    // dereferences it.
    info_server.server = &info;

    std::vector<std::pair<CanardRxTransfer, Bytes>> info_answers;
    run(
        [&] {
            bring_up();
            // On the heap, which keeps the peer's 16 KB arena off the firmware thread's stack.
            std::unique_ptr<Peer> peer(new Peer);
            // The only kind accepted, so the NodeStatus and GetSet frames replayed later do not
            // end up among the answers.
            peer->accept(uavcan_protocol_GetNodeInfoResponse::ID, CanardTransferTypeResponse,
                         uavcan_protocol_GetNodeInfoResponse::SIGNATURE);
            // The fourth NodeStatus and the sixth request carry the published transfer ids.
            Canard::Publisher<uavcan_protocol_NodeStatus> status(transport);
            status.set_priority(16);
            getset_client.set_priority(30);
            for (int i = 0; i < 4; i++) {
                EXPECT_TRUE(status.broadcast(published_status()));
            }
            for (int i = 0; i < 6; i++) {
                EXPECT_TRUE(getset_client.request(PEER_NODE, published_getset()));
            }
            process_for(10);

            uavcan_protocol_NodeStatus peer_status{};
            peer_status.uptime_sec = 77;
            peer->broadcast(peer_status, 0);
            uavcan_protocol_param_GetSetResponse answer{};
            answer.value.union_tag = uavcan_protocol_param_Value::TAG_integer_value;
            answer.value.integer_value = 1000;
            answer.name.len = 1;
            answer.name.data[0] = 'A';
            // Transfer id 5 is that of the sixth and latest request, as ids count from 0.
            peer->respond(OWN_NODE, answer, 5);
            peer->request(OWN_NODE, uavcan_protocol_GetNodeInfoRequest{}, 9);
            peer->send_all(node);
            // Gives the transport time to take in the peer's frames, run the handlers and send the
            // GetNodeInfo response before the peer replays what was heard.
            process_for(20);
            peer->hear(node.received_frames());
            info_answers = peer->received;
        },
        100000);

    const std::vector<sim::can::Frame> frames = heard();
    // Four one-frame statuses at priority 16 come before six two-frame requests at priority 30,
    // giving 4 + 6 * 2 = 16 frames. The fourth status is frame 3, and the sixth request starts at
    // 4 + 5 * 2 = 14. The GetNodeInfo response adds more, hence "at least".
    ASSERT_GE(frames.size(), 16u);
    EXPECT_EQ(frames[3].id, 0x1001550Au);
    // Uptime 1 in little-endian order, then health 1 << 6 | mode 2 << 3 = 0x50, then 0xABCD low
    // byte first. Tail 0xC3 is start, end and transfer id 3.
    EXPECT_EQ(bytes_of(frames[3]), (Bytes{0x01, 0x00, 0x00, 0x00, 0x50, 0xCD, 0xAB, 0xC3}));
    // 0x1E is priority 30, 0x0B is service 11, 0x94 is the request bit with destination 20, and
    // 0x8A is the service bit with source 10.
    EXPECT_EQ(frames[14].id, 0x1E0B948Au);
    // The first two bytes are the transfer CRC; 1000 follows the tag as 0xE8 0x03. Tail 0x85 is a
    // start with id 5, and 0x65 in the next frame is an end with the toggle set and the same id.
    EXPECT_EQ(bytes_of(frames[14]), (Bytes{0x67, 0xED, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x85}));
    EXPECT_EQ(bytes_of(frames[15]), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x65}));
    EXPECT_EQ(transport.get_statistics().tx_frames, frames.size());

    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].first, PEER_NODE);
    EXPECT_EQ(statuses[0].second.uptime_sec, 77u);
    ASSERT_EQ(getset_answers.size(), 1u);
    EXPECT_EQ(getset_answers[0].value.integer_value, 1000);

    // The GetNodeInfo response went back to the asker with its transfer id.
    ASSERT_EQ(info_answers.size(), 1u);
    EXPECT_EQ(info_answers[0].first.transfer_id, 9);
    uavcan_protocol_GetNodeInfoResponse info_back{};
    // The generated decoders return true on failure.
    ASSERT_FALSE(uavcan_protocol_GetNodeInfoResponse_decode(info_answers[0].second.data(),
                                                            uint16_t(info_answers[0].second.size()), &info_back,
                                                            true));
    EXPECT_EQ(info_back.status.uptime_sec, 42u);
    EXPECT_EQ(std::string(info_back.name.data, info_back.name.data + info_back.name.len), "org.test.fc");
    // Each frame the peer sent belonged to a transfer with a handler, so none may be missing from
    // the count.
    EXPECT_EQ(transport.get_statistics().rx_frames, node.sent_frames().size());
}

TEST_F(CanardInterfaceTest, ReceiveResultsCountedInTheStatistics)
{
    struct Sink {
        int count = 0;
        void handle(const CanardRxTransfer &, const uavcan_protocol_param_GetSetRequest &) { count++; }
    } sink;
    Canard::ObjCallback<Sink, uavcan_protocol_param_GetSetRequest> cb(&sink, &Sink::handle);
    Canard::Server<uavcan_protocol_param_GetSetRequest> server(transport, cb);
    RecordingSensor sensor;

    // Comes to 0x1E0B8A94: priority 30, service 11, the request bit with destination 10, and the
    // service bit with source 20.
    const uint32_t request_id = (30U << 24) | (11U << 16) | (1U << 15) | (OWN_NODE << 8) | 0x80 | PEER_NODE;
    const Bytes first{0x67, 0xED, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x85};  // CRC of the published request
    const Bytes last{0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x65};
    // The order is part of the test, since each frame is judged against the state the earlier ones
    // left. Tail bits are 0x80 start, 0x40 end, 0x20 toggle and the id below. For example, 0x86
    // opens transfer 6, and 0x46 then ends it with the toggle clear where 0x66 was due. After 0x87
    // opens transfer 7, a payload byte of 0x42 instead of 0x41 breaks the CRC.
    const std::vector<sim::can::Frame> script = {
        bus_frame(request_id, first),                                    // ok
        bus_frame(request_id, last),                                     // ok, delivered
        bus_frame(request_id, {0x00, 0x41, 0xC5}),                       // tid 5 again: unexpected
        bus_frame(request_id, {0x00, 0x41, 0x66}),                       // tid 6 without its start
        bus_frame(request_id, {0x67, 0xED, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x86}),  // ok
        bus_frame(request_id, {0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x46}),        // wrong toggle
        bus_frame(request_id, {0x67, 0xED, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x87}),  // ok (restarts)
        bus_frame(request_id, {0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0x67}),        // bad CRC
        bus_frame(request_id, {0x67, 0xED, 0x88}),                       // short start frame
        bus_frame(request_id ^ (OWN_NODE << 8) ^ (21U << 8), {0x00, 0xC0}),  // another node's request
        bus_frame((16U << 24) | (341U << 8) | PEER_NODE, {1, 0, 0, 0, 0, 0, 0, 0xC0}),  // not wanted
        bus_frame(0x123, {1, 2, 3}, false),                              // 11-bit, no driver: uncounted
    };
    run(
        [&] {
            bring_up();
            for (const sim::can::Frame &f : script) {
                node.send(f);
            }
            // The script has to be drained before the sensor is attached; otherwise frame 0x123
            // could reach the sensor too and upset the count of one.
            process_for(20);
            // With a sensor driver attached the 11-bit frame goes to it, still uncounted.
            EXPECT_TRUE(transport.add_11bit_driver(&sensor));
            RecordingSensor second;
            // There is room for one 11-bit driver, and a second does not replace the first.
            EXPECT_FALSE(transport.add_11bit_driver(&second));
            node.send(bus_frame(0x124, {9}, false));
            process_for(5);
            NV_HAL::CANFrame aux(0x321, (const uint8_t *)"\x05\x06", 2);
            EXPECT_TRUE(transport.write_aux_frame(aux, NV_HAL::micros64() + 10000));
            process_for(5);
        },
        100000);

    EXPECT_EQ(sink.count, 1);
    const CanardInterface::Statistics s = transport.get_statistics();
    // The two frames of the delivered request plus the start frames of transfers 6 and 7. Frames
    // that end in an error are counted under that error only.
    EXPECT_EQ(s.rx_frames, 4u);
    EXPECT_EQ(s.rx_ignored_unexpected_tid, 1u);
    EXPECT_EQ(s.rx_error_missed_start, 1u);
    EXPECT_EQ(s.rx_error_wrong_toggle, 1u);
    EXPECT_EQ(s.rx_error_bad_crc, 1u);
    EXPECT_EQ(s.rx_error_short_frame, 1u);
    EXPECT_EQ(s.rx_ignored_wrong_address, 1u);
    EXPECT_EQ(s.rx_ignored_not_wanted, 1u);
    EXPECT_EQ(s.rx_error_oom + s.rx_error_internal, 0u);
    ASSERT_EQ(sensor.frames.size(), 1u);
    EXPECT_EQ(sensor.frames[0].id, 0x124u);
    // The server's handler sends no response, so the auxiliary frame is the only thing on the bus
    // from this side.
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].id, 0x321u);
    EXPECT_FALSE(heard()[0].extended);
}

TEST_F(CanardInterfaceTest, RawCommandsOnlyLeaveANodeStatusQueued)
{
    run(
        [&] {
            bring_up();
            Canard::Publisher<uavcan_protocol_NodeStatus> status(transport);
            Canard::Publisher<uavcan_equipment_esc_RawCommand> esc(transport);
            esc.set_priority(7);
            EXPECT_TRUE(status.broadcast(published_status()));
            uavcan_equipment_esc_RawCommand cmd{};
            // Eight 14-bit values are 112 bits, or 14 bytes. The 2-byte transfer CRC makes 16, and
            // at 7 data bytes per frame that takes three frames.
            cmd.cmd.len = 8;
            EXPECT_TRUE(esc.broadcast(cmd));  // 14 bytes: three frames
            uint8_t tid = 0;
            const uint8_t payload[] = {1, 2};
            // Two bytes fit in one frame, which carries no transfer CRC, so the made-up signature
            // has no effect on the wire. The queue now holds 1 + 3 + 1 = 5 frames.
            const Canard::Transfer vendor{CanardTransferTypeBroadcast, 0x1234, 20100, &tid, 7, payload, 2, 100};
            EXPECT_TRUE(transport.broadcast(vendor));
            for (int i = 0; i < 10; i++) {
                // With `true` a pass sends the raw commands and leaves the NodeStatus alone; the
                // full process() further down sends it and clears the queue.
                transport.processTx(true);
                kernel::sleep(200);
            }
            EXPECT_EQ(transport.tx_queue_length(), 5u);  // sent frames stay until the clean-up
            process_for(2);
            EXPECT_EQ(transport.tx_queue_length(), 0u);
        },
        50000);
    const std::vector<sim::can::Frame> frames = heard();
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < 4; i++) {
        // Bits 8 to 23 of a message frame's id hold the data type: 1030 for RawCommand and 20100
        // for the vendor message.
        const uint32_t type = (frames[i].id >> 8) & 0xFFFF;
        EXPECT_TRUE(type == 1030 || type == 20100) << i;
    }
    // Queued first but last on the bus.
    EXPECT_EQ(frames[4].id, 0x1001550Au);
}

TEST_F(CanardInterfaceTest, AnInterfaceSilentFor200msDropsWhatItCannotTake)
{
    run(
        [&] {
            bring_up();
            Canard::Publisher<uavcan_protocol_NodeStatus> status(transport);
            EXPECT_TRUE(status.broadcast(published_status()));
            process_for(5);
            // An unacknowledged frame is retried by the controller, so its mailbox does not become
            // free. With three mailboxes filled, 8 - 3 = 5 frames are left waiting in the queue.
            node.set_acknowledge(false);  // nothing completes any more
            for (int i = 0; i < 8; i++) {
                EXPECT_TRUE(status.broadcast(published_status()));
            }
            process_for(150);
            EXPECT_GE(transport.tx_queue_length(), 5u);  // three went into the mailboxes
            // The two waits lie on either side of the limit: after 150 ms the frames are still
            // held, after 250 ms they are gone.
            process_for(100);
            EXPECT_EQ(transport.tx_queue_length(), 0u);
        },
        400000);
}

TEST_F(CanardInterfaceTest, ExpiredFramesAreNeverSent)
{
    run(
        [&] {
            bring_up();
            Canard::Publisher<uavcan_protocol_NodeStatus> status(transport);
            status.set_timeout_ms(2);
            EXPECT_TRUE(status.broadcast(published_status()));
            // Sleeps past the 2 ms timeout without processing, so the frame has already expired
            // when the transport first looks at it.
            kernel::sleep(5000);
            // A transmit pass skips the expired frame but leaves it queued; the clean-up in
            // process() is what removes it.
            transport.processTx(false);
            EXPECT_EQ(transport.tx_queue_length(), 1u);
            process_for(2);
            EXPECT_EQ(transport.tx_queue_length(), 0u);
            // Nothing was received, so any block still in use would be one the dropped frame had
            // not given back.
            EXPECT_EQ(transport.pool_statistics().current_usage_blocks, 0u);
        },
        50000);
    EXPECT_TRUE(heard().empty());
}

// An interface whose event handle can be refused.
class StubIface : public NV_HAL::CANIface {
public:
    explicit StubIface(bool takes_event) : takes(takes_event) {}
    bool init(uint32_t, OperatingMode) override { return true; }
    bool select(bool &read, bool &write, const NV_HAL::CANFrame *, uint64_t) override
    {
        // Reports neither direction as ready, so a caller that honours the flags moves no frames
        // through this interface.
        read = write = false;
        return true;
    }
    bool set_event_handle(NV_HAL::BinarySemaphore *) override { return takes; }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 1; }
    bool add_to_rx_queue(const CanRxItem &) override { return false; }

private:
    bool takes;
};

TEST_F(CanardInterfaceTest, AddingInterfacesLogsEachOutcome)
{
    StubIface refusing(false);
    StubIface second(true);
    StubIface third(true);
    run(
        [&] {
            // Each call depends on what the earlier ones left. The refused interface takes no
            // slot, which is why `second` still becomes interface 1; with both slots filled,
            // `third` is turned down.
            EXPECT_FALSE(transport.add_interface(nullptr));
            EXPECT_TRUE(transport.add_interface(hw));
            EXPECT_FALSE(transport.add_interface(hw));
            EXPECT_FALSE(transport.add_interface(&refusing));
            EXPECT_TRUE(transport.add_interface(&second));
            EXPECT_FALSE(transport.add_interface(&third));
        },
        1000);
    // The leading number is the log level: 1 for the refusals and 3 for the successes.
    EXPECT_THAT(can_log, ElementsAre("1 DroneCANIface: DroneCANIfaceMgr: Iface Null\n",
                                     "3 DroneCANIface: DroneCANIfaceMgr: Successfully added interface 0\n",
                                     "1 DroneCANIface: DroneCANIfaceMgr: Iface already added\n",
                                     "1 DroneCANIface: DroneCANIfaceMgr: Setting event handle failed\n",
                                     "3 DroneCANIface: DroneCANIfaceMgr: Successfully added interface 1\n",
                                     "1 DroneCANIface: DroneCANIfaceMgr: Num Ifaces Exceeded\n"));
}

}  // namespace
