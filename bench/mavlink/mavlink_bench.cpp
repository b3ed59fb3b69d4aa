// Throughput of the MAVLink codec on a mixed stream: parsing (frames and bytes per
// second, also with signature checks) and packing and sending through the channel
// hooks. The receive task parses up to 1,000 bytes per channel per call; the figures
// give the cost of such a call.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mavlink/messages.h"
#include "platform/mavlink/mavlink.h"

mavlink_system_t mavlink_system{1, 1};

namespace {

mavlink_status_t channel_status[MAVLINK_NUM_CHANNELS];
std::vector<uint8_t> wire;  // what channel 0 sent

}  // namespace

mavlink_status_t* mavlink_get_channel_status(uint8_t chan) {
    return chan < MAVLINK_NUM_CHANNELS ? &channel_status[chan] : nullptr;
}
void comm_send_lock(mavlink_channel_t, uint16_t) {}
void comm_send_unlock(mavlink_channel_t) {}
void comm_send_buffer(mavlink_channel_t, const uint8_t* buf, uint16_t len) {
    wire.insert(wire.end(), buf, buf + len);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One round of a typical telemetry mix: 8 messages of different sizes and forms.
void send_mix(mavlink_channel_t chan, uint32_t i) {
    mavlink_msg_heartbeat_send(chan, 5, 2, 3, 81, 4);
    mavlink_msg_attitude_send(chan, i, 0.1f, -0.2f, 1.5f, 0.01f, 0.02f, -0.03f);
    mavlink_msg_global_position_int_send(chan, i, -353621474, 1491651746, 584070, 10250, -12, 305, 3, 27012);
    mavlink_msg_gps_raw_int_send(chan, i * 1000ull, -353621474, 1491651746, 584070, 80, 120, 25, 9000, 3, 12,
                                 584000, 500, 800, 300, 20000, 0);
    mavlink_msg_vfr_hud_send(chan, 12.5f, 13.0f, 584.07f, -0.5f, 270, 55);
    mavlink_msg_sys_status_send(chan, 0x1234, 0x1234, 0x1230, 220, 12600, 1520, 0, 0, 0, 0, 0, 0, 87, 0, 0, 0);
    mavlink_msg_param_value_send(chan, 0.135f, 1350, static_cast<uint16_t>(i % 1350), "ATC_RAT_RLL_P", 9);
    mavlink_msg_statustext_send(chan, 6, "EKF3 IMU0 is using GPS", 0, 0);
}

constexpr uint32_t MIX_SIZE = 8;

void bench_pack(uint32_t rounds) {
    wire.clear();
    wire.reserve(rounds * 300u);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < rounds; i++) {
        send_mix(MAVLINK_COMM_0, i);
    }
    const double s = seconds_since(start);
    printf("mavlink pack+send: %.0f frames/s (%.1f MB/s)\n", rounds * MIX_SIZE / s, wire.size() / s / 1e6);
}

void bench_parse(const char* what, const std::vector<uint8_t>& bytes, mavlink_signing_t* signing,
                 uint32_t repeats) {
    mavlink_signing_streams_t streams{};
    mavlink_status_t status{};
    status.signing = signing;
    status.signing_streams = &streams;
    mavlink_message_t msg;
    uint32_t frames = 0;
    const auto start = Clock::now();
    for (uint32_t r = 0; r < repeats; r++) {
        for (uint8_t b : bytes) {
            frames += mavlink_parse_char(&status, b, &msg) ? 1 : 0;
        }
    }
    const double s = seconds_since(start);
    const double bytes_per_s = double(bytes.size()) * repeats / s;
    printf("mavlink parse%s: %.0f frames/s (%.1f MB/s, %.1f us per 1000 bytes), %u dropped\n", what,
           frames / s, bytes_per_s / 1e6, 1e9 / bytes_per_s, status.rx_drop_count);
}

}  // namespace

int main() {
    constexpr uint32_t rounds = 200000;
    bench_pack(rounds);
    const std::vector<uint8_t> plain = wire;
    bench_parse("", plain, nullptr, 1);

    // The same mix signed, checked by a receiver with the key.
    mavlink_signing_t signing{};
    memset(signing.secret_key, 0x5A, sizeof(signing.secret_key));
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    channel_status[MAVLINK_COMM_0].signing = &signing;
    wire.clear();
    for (uint32_t i = 0; i < rounds / 10; i++) {
        send_mix(MAVLINK_COMM_0, i);
    }
    mavlink_signing_t rx_signing = signing;
    rx_signing.timestamp = 0;
    bench_parse(" signed", wire, &rx_signing, 1);

    // Line noise: random bytes with start bytes among them.
    std::vector<uint8_t> noise(plain.size());
    uint32_t seed = 12345;
    for (uint8_t& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    bench_parse(" noise", noise, nullptr, 1);
    return 0;
}
