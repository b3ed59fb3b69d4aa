// Writes the seeds of one decoder's fuzz target from the frame generators, in the
// target's record format (rc_decoder_fuzz.cpp, without its leading options byte): good
// frames and frames made bad by the generators' knobs, from the serial port and, where
// they fit the fuzzer's input length, from the pin.
//
// usage: rc_fuzz_seeds out_dir protocol -> out_dir/seeds_<protocol>.txt (one hex line per
// seed) and out_dir/malformed_<protocol>.txt ("name hex" per line)
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sim/pins/pulse_train.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace {

using rc_frames::Bytes;
using rc_frames::Channels;
using rc_frames::Knobs;

// Seeds longer than the fuzzer's input limit are not written.
constexpr size_t MAX_SEED = 1023;

const Channels sticks = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
                         1900, 1000, 2000, 1150, 1250, 1350, 1450, 1550};

struct Protocol {
    int number;
    uint32_t baud;
    bool parity_8e2;
    bool inverted;
    uint32_t frames_to_decode;  // DSM learns its format from the first six
    Bytes (*frame)(Knobs);
    Bytes (*opening)() = nullptr;  // sent once before the frames
};

Bytes cat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const Protocol protocols[] = {
    {1, 115200, false, false, 1, [](Knobs k) { return rc_frames::ibus(sticks, k); }},
    {2, 100000, true, true, 1, [](Knobs k) { return rc_frames::sbus(sticks, k); }},
    {4, 115200, false, false, 7, [](Knobs) { return rc_frames::dsm(Channels(sticks.begin(), sticks.begin() + 7), 11)[0]; }},
    {5, 115200, false, false, 1, [](Knobs k) { return rc_frames::sumd(sticks, k); }},
    {6, 115200, false, false, 1, [](Knobs k) { return rc_frames::srxl(2, sticks, k); }},
    {9, 115200, false, false, 1, [](Knobs k) { return rc_frames::st24(1, Channels(24, 1500), k); }},
    // The receivers that talk back: their frames with what asks for an answer.
    {7, 115200, false, false, 1, [](Knobs k) { return rc_frames::srxl2_channel_data(sticks, k, 0x31); },
     [] { return rc_frames::srxl2_handshake(0x21, 0x31); }},
    {8, 416666, false, false, 1,
     [](Knobs k) { return cat(rc_frames::crsf_channels(sticks, k), rc_frames::crsf_link_statistics(60, 70, 90)); }},
    {10, 115200, false, true, 1,
     [](Knobs k) { return cat(rc_frames::fport_control(sticks, k), rc_frames::fport_downlink(0x10)); }},
    {11, 115200, false, true, 1,
     [](Knobs k) { return cat(rc_frames::fport2_control(sticks, 16, k), rc_frames::fport2_downlink(0x1B, 0x10)); }},
    {14, 416666, false, false, 1, [](Knobs k) {
         Bytes f = rc_frames::ghst_channels(0x30, {1000, 2000, 3000, 4000});
         f.back() = uint8_t(f.back() + (k.bad_checksum ? 1 : 0));
         return cat(f, rc_frames::ghst_link_statistics(90, 60, 5));
     }},
};

// Byte records: each byte a byte time after the last, each frame after a 20 ms silence.
Bytes as_bytes(const std::vector<Bytes> &frames, uint32_t baud)
{
    const uint8_t byte_time = uint8_t((11000000 / baud + 7) / 8);  // in 8 us steps
    Bytes out;
    for (const Bytes &f : frames) {
        for (size_t i = 0; i < f.size(); i++) {
            out.push_back(i == 0 ? uint8_t(0x40 | 20) : byte_time);
            out.push_back(f[i]);
        }
    }
    return out;
}

Bytes as_pulses(const sim::pins::Train &train)
{
    Bytes out;
    for (const rc_frames::PulsePair &p : rc_frames::pulse_pairs(train)) {
        const uint32_t high = p.high > 0xFFFF ? 0xFFFF : p.high;
        const uint32_t low = p.low > 0xFFFF ? 0xFFFF : p.low;
        out.insert(out.end(), {0xC0, uint8_t(high), uint8_t(high >> 8), uint8_t(low), uint8_t(low >> 8)});
    }
    return out;
}

// One frame on the line, after a silence longer than any protocol's frame gap, ended by
// two short pulses.
sim::pins::Train line(const Protocol &p, const Bytes &frame)
{
    const uint8_t idle = p.inverted ? 0 : 1;
    sim::pins::Train t{{idle, 10000}};
    const sim::pins::Train bits = p.parity_8e2
                                      ? sim::pins::serial_8e2(frame.data(), frame.size(), 1000000 / p.baud, p.inverted)
                                      : sim::pins::serial_8n1(frame.data(), frame.size(), p.baud, p.inverted);
    t.insert(t.end(), bits.begin(), bits.end());
    t.insert(t.end(), {{idle, 5000}, {uint8_t(idle ^ 1), 20}, {idle, 20}, {uint8_t(idle ^ 1), 20}});
    return t;
}

std::string hex(const Bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof(two), "%02x", v);
        s += two;
    }
    return s;
}

void write_line(FILE *f, const std::string &name, const Bytes &seed)
{
    if (!seed.empty() && seed.size() <= MAX_SEED) {
        fprintf(f, "%s%s\n", name.empty() ? "" : (name + " ").c_str(), hex(seed).c_str());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: rc_fuzz_seeds out_dir protocol\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int number = atoi(argv[2]);
    FILE *seeds = fopen((dir + "/seeds_" + argv[2] + ".txt").c_str(), "w");
    FILE *malformed = fopen((dir + "/malformed_" + argv[2] + ".txt").c_str(), "w");
    if (seeds == nullptr || malformed == nullptr) {
        perror("rc_fuzz_seeds");
        return 1;
    }
    fprintf(seeds, "# good frames from the port and from the pin\n");
    fprintf(malformed, "# frames made bad by the generators' knobs, each after a good one\n");
    if (number == 0) {
        sim::pins::Train t;
        for (int i = 0; i < 4; i++) {
            const sim::pins::Train f = sim::pins::ppm_sum_frame(Channels(sticks.begin(), sticks.begin() + 8));
            t.insert(t.end(), f.begin(), f.end());
        }
        write_line(seeds, "", as_pulses(t));
        const sim::pins::Train four = sim::pins::ppm_sum_frame({1100, 1200, 1300, 1400});
        write_line(malformed, "four_channels", as_pulses(four));
    }
    for (const Protocol &p : protocols) {
        if (p.number != number) {
            continue;
        }
        const Bytes good = p.frame({});
        const std::vector<Bytes> opening = p.opening != nullptr ? std::vector<Bytes>{p.opening()} : std::vector<Bytes>{};
        std::vector<Bytes> goods = opening;
        goods.insert(goods.end(), p.frames_to_decode + 1, good);
        write_line(seeds, "", as_bytes(goods, p.baud));
        write_line(seeds, "", as_pulses(line(p, good)));
        Knobs failsafe;
        failsafe.failsafe = true;
        Knobs bad_checksum;
        bad_checksum.bad_checksum = true;
        std::vector<Bytes> frames = opening;
        frames.insert(frames.end(), p.frames_to_decode, good);
        frames.push_back(p.frame(failsafe));
        write_line(malformed, "failsafe", as_bytes(frames, p.baud));
        frames.back() = p.frame(bad_checksum);
        write_line(malformed, "bad_checksum", as_bytes(frames, p.baud));
        frames.back() = Bytes(good.begin(), good.begin() + long(good.size() / 2));
        frames.push_back(good);
        write_line(malformed, "truncated", as_bytes(frames, p.baud));
    }
    fclose(seeds);
    fclose(malformed);
    return 0;
}
