// Cost of the DroneCAN transport on the paths that run often: publishing an eight-value
// ESC RawCommand and moving it to the interface with processTx(true), as the 400 Hz main
// loop does after every output pass (target: under 10 us a call), and putting together a
// mixed stream of received frames (frames a second).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/hal/system.h"
#include "can/dronecan/canard_interface.h"
#include "dronecan/dronecan_msgs.h"
#include "tests/core/support/test_board.h"

namespace {

using Clock = std::chrono::steady_clock;

// An interface that takes every frame at once.
class SinkIface : public NV_HAL::CANIface {
public:
    bool init(uint32_t, OperatingMode) override { return true; }
    // Clears the read flag and leaves the write flag as the caller set it, so a caller that asks
    // to write finds the interface ready at once and never has a frame to read.
    bool select(bool &read, bool &, const NV_HAL::CANFrame *, uint64_t) override
    {
        read = false;
        return true;
    }
    // Returns 1, the count of frames taken, so a frame is never refused; the counter is the only
    // trace it leaves.
    int16_t send(const NV_HAL::CANFrame &, uint64_t, CanIOFlags) override
    {
        frames++;
        return 1;
    }
    bool set_event_handle(NV_HAL::BinarySemaphore *) override { return true; }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    bool add_to_rx_queue(const CanRxItem &) override { return false; }

    uint32_t frames = 0;
};

// Times only the broadcast and processTx(true), summing over the calls; filling in the command and
// the process(0) clean-up stay outside the clock. `calls` must not be zero, since the sum is
// divided by it.
double publish_raw_command_us(uint32_t calls)
{
    static uint8_t arena[8192];
    // Declared before the transport, which is given its address, so it is destroyed after it.
    SinkIface iface;
    CanardInterface transport(0);
    transport.init(arena, sizeof(arena), 10);
    transport.add_interface(&iface);
    Canard::Publisher<uavcan_equipment_esc_RawCommand> esc(transport);
    esc.set_priority(7);
    esc.set_timeout_ms(2);
    uavcan_equipment_esc_RawCommand cmd{};
    cmd.cmd.len = 8;
    double seconds = 0;
    for (uint32_t i = 0; i < calls; i++) {
        for (uint8_t n = 0; n < 8; n++) {
            // The values change with every call and stay within 0 to 8191, the positive range of
            // the message's 14-bit signed field: call 200, value 7 gives 14400 % 8192 = 6208.
            cmd.cmd.data[n] = int16_t((i * 37 + n * 1000) % 8192);
        }
        const auto start = Clock::now();
        esc.broadcast(cmd);
        transport.processTx(true);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        transport.process(0);  // the CAN thread's clean-up, between two outputs
    }
    // Eight 14-bit values fill 14 bytes; with the 2-byte transfer CRC that is 16, and at 7 payload
    // bytes a frame they need three frames. A mismatch is only printed, and the time is still
    // returned.
    if (iface.frames != calls * 3) {
        printf("dronecan_bench: %u frames sent, %u expected\n", unsigned(iface.frames), unsigned(calls * 3));
    }
    return seconds / calls * 1e6;
}

uint32_t delivered = 0;

// Accepts just the two message types of the stream. The signature matters because libcanard works
// it into the CRC of multi-frame transfers; the node status value written for other IDs goes with
// a false return.
bool accept_all(const CanardInstance *, uint64_t *signature, uint16_t id, CanardTransferType, uint8_t)
{
    *signature = id == uavcan_equipment_esc_Status::ID ? uavcan_equipment_esc_Status::SIGNATURE
                                                       : uavcan_protocol_NodeStatus::SIGNATURE;
    return id == uavcan_equipment_esc_Status::ID || id == uavcan_protocol_NodeStatus::ID;
}

void count(CanardInstance *, CanardRxTransfer *)
{
    delivered++;
}

// Frames of ESC status (three frames each) and node status from eight nodes, interleaved.
std::vector<CanardCANFrame> mixed_stream(uint32_t rounds)
{
    static uint8_t arena[65536];
    CanardInstance sender{};
    canardInit(&sender, arena, sizeof(arena), count, accept_all, nullptr);
    std::vector<CanardCANFrame> frames;
    // One transfer ID counter per node and message type, advanced by the broadcast: ESC status
    // uses entries 1 to 8, node status 65 to 72.
    uint8_t tids[128] = {};
    for (uint32_t r = 0; r < rounds; r++) {
        for (uint8_t node = 1; node <= 8; node++) {
            canardSetLocalNodeID(&sender, node);
            uavcan_equipment_esc_Status status{};
            status.rpm = int32_t(r * node);
            status.esc_index = node;
            uint8_t buffer[uavcan_equipment_esc_Status::MAX_SIZE];
            CanardTxTransfer t{};
            t.transfer_type = CanardTransferTypeBroadcast;
            t.data_type_signature = uavcan_equipment_esc_Status::SIGNATURE;
            t.data_type_id = uavcan_equipment_esc_Status::ID;
            t.inout_transfer_id = &tids[node];
            t.priority = 20;
            t.payload = buffer;
            t.payload_len = uint16_t(uavcan_equipment_esc_Status_encode(&status, buffer, true));
            t.deadline_usec = UINT64_MAX;
            t.iface_mask = 1;
            canardBroadcastObj(&sender, &t);
            // Every tenth round, round 0 included: 2000 rounds give 16000 ESC transfers and 1600
            // node status transfers, 49600 frames in all.
            if (r % 10 == 0) {
                uavcan_protocol_NodeStatus ns{};
                ns.uptime_sec = r;
                t.data_type_signature = uavcan_protocol_NodeStatus::SIGNATURE;
                t.data_type_id = uavcan_protocol_NodeStatus::ID;
                t.inout_transfer_id = &tids[64 + node];
                // The buffer can be reused here because the ESC broadcast has already copied its
                // payload into queued frames.
                t.payload_len = uint16_t(uavcan_protocol_NodeStatus_encode(&ns, buffer, true));
                canardBroadcastObj(&sender, &t);
            }
            // Emptying the queue after each node keeps the arena from filling up; each frame is
            // copied before the pop releases it.
            while (CanardCANFrame *f = canardPeekTxQueue(&sender)) {
                frames.push_back(*f);
                canardPopTxQueue(&sender);
            }
        }
    }
    return frames;
}

double reassembly_frames_per_second(const std::vector<CanardCANFrame> &frames)
{
    static uint8_t arena[8192];
    CanardInstance receiver{};
    canardInit(&receiver, arena, sizeof(arena), count, accept_all, nullptr);
    canardSetLocalNodeID(&receiver, 10);
    // The handler adds to this shared count, so it restarts here and main reads it after the run.
    delivered = 0;
    uint64_t now = 0;
    const auto start = Clock::now();
    for (const CanardCANFrame &f : frames) {
        // Frames are stamped 100 us apart starting at 100, so a three-frame transfer spans 200 us,
        // far inside libcanard's transfer timeout.
        canardHandleRxFrame(&receiver, &f, now += 100);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return double(frames.size()) / seconds;
}

}  // namespace

int main()
{
    // The exit code tells only whether the board run succeeded; a missed target does not change
    // it.
    const bool ran = test_board::run([] {
        const double us = publish_raw_command_us(20000);
        printf("RawCommand of 8 values + processTx(true): %7.2f us a call (target: under 10 us)\n", us);
        const std::vector<CanardCANFrame> frames = mixed_stream(2000);
        const double fps = reassembly_frames_per_second(frames);
        printf("reassembly of a mixed stream:            %7.2f M frames/s (%u transfers from %u frames)\n", fps / 1e6,
               unsigned(delivered), unsigned(frames.size()));
    });
    return ran ? 0 : 1;
}
