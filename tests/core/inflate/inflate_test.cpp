// The decoder against zlib's encoder: every block type and strategy, gzip headers with
// optional fields, and damaged streams that must fail without touching memory beyond
// the output buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/inflate/inflate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = NV_Inflate::Result;

// A gzip member from zlib (window bits 31) or raw DEFLATE (window bits -15).
Bytes compress(const Bytes &data, int level, int strategy, bool gzip)
{
    // Zeroed allocator fields make zlib use its default memory functions.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, gzip ? 31 : -15, 8, strategy), Z_OK);
    // The bound depends on the level and window settings, so it is asked for after the setup. With
    // room for the whole result, a single deflate call with Z_FINISH can reach the end of the
    // stream.
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytes::value_type *>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Words drawn from a small vocabulary give repeats for the encoder to match. The fixed seed makes
// the text the same on each run, and the final resize cuts the last word to reach exactly n bytes.
Bytes text_data(size_t n)
{
    static const char *words[] = {"SERIAL", "SPI3 ", "PA", "define ", "0x40", "\n", "sensor", " imu ", "baro"};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 9];
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

Bytes random_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) {
        v = uint8_t(rng());
    }
    return b;
}

struct Case {
    const char *name;
    Bytes data;
    int level;
    int strategy;
};

// Each case is decoded both raw and as gzip by the same decoder object, so state left over from
// one stream would spoil the next.
TEST(Inflate, MatchesZlibForEveryBlockKind)
{
    // A stored block holds at most 65535 bytes, so 70000 need more than one. Z_RLE limits matches
    // to distance one, which makes the decoder copy bytes it has only just written.
    const std::vector<Case> cases = {
        {"empty", {}, 6, Z_DEFAULT_STRATEGY},
        {"stored", random_data(70000, 1), 0, Z_DEFAULT_STRATEGY},  // several stored blocks
        {"fixed", text_data(5000), 9, Z_FIXED},
        {"dynamic text", text_data(40000), 9, Z_DEFAULT_STRATEGY},
        {"dynamic random", random_data(20000, 2), 6, Z_DEFAULT_STRATEGY},
        {"huffman only", text_data(10000), 6, Z_HUFFMAN_ONLY},
        {"long runs", Bytes(100000, 0xAB), 9, Z_RLE},
    };
    NV_Inflate inflater;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool gzip : {false, true}) {
            const Bytes z = compress(c.data, c.level, c.strategy, gzip);
            // The buffer has exactly the decoded size: filling it to the last byte must still
            // count as success.
            Bytes out(c.data.size());
            // A non-zero start shows that the empty case really sets the count to 0.
            size_t written = 99;
            const Result r = gzip ? inflater.inflate_gzip(z.data(), z.size(), out.data(), out.size(), written)
                                  : inflater.inflate(z.data(), z.size(), out.data(), out.size(), written);
            ASSERT_EQ(r, Result::OK);
            EXPECT_EQ(written, c.data.size());
            EXPECT_EQ(out, c.data);
        }
    }
}

TEST(Inflate, GzipHeaderFieldsAndSize)
{
    const Bytes data = text_data(3000);
    const Bytes plain = compress(data, 9, Z_DEFAULT_STRATEGY, true);
    // The same member with FEXTRA, FNAME, FCOMMENT and FHCRC spliced into the header.
    Bytes fancy(plain.begin(), plain.begin() + 10);
    // The flag bits are FHCRC, FEXTRA, FNAME and FCOMMENT. The fields themselves must follow the
    // ten fixed header bytes in the order extra, name, comment, header CRC.
    fancy[3] = 0x02 | 0x04 | 0x08 | 0x10;
    // The extra field starts with its length, low byte first: 3, 0 announces the three bytes after
    // it.
    for (uint8_t b : {3, 0, 120, 121, 122}) {
        fancy.push_back(b);
    }
    for (const char *s : {"hwdef.dat", "board"}) {
        // The + 1 copies the terminating zero, which is what ends a name or comment in the header.
        fancy.insert(fancy.end(), s, s + strlen(s) + 1);
    }
    // These two bytes fill the header CRC field without being computed from the header, so the
    // test expects the field to be skipped, not verified.
    fancy.push_back(0x12);
    fancy.push_back(0x34);
    fancy.insert(fancy.end(), plain.begin() + 10, plain.end());

    for (const Bytes *z : std::vector<const Bytes *>{&plain, &fancy}) {
        uint32_t size = 0;
        // The size comes from the last four bytes of the member, so it is known before decoding
        // and can size the buffer.
        ASSERT_TRUE(NV_Inflate::gzip_size(z->data(), z->size(), size));
        EXPECT_EQ(size, data.size());
        Bytes out(size);
        size_t written = 0;
        NV_Inflate inflater;
        ASSERT_EQ(inflater.inflate_gzip(z->data(), z->size(), out.data(), out.size(), written), Result::OK);
        EXPECT_EQ(out, data);
    }

    Bytes bad_magic = plain;
    bad_magic[1] = 0x8C;
    Bytes bad_method = plain;
    bad_method[2] = 7;
    Bytes reserved_flag = plain;
    reserved_flag[3] = 0x20;
    // The name runs to the end of the input with no terminating zero, so the parser has to stop at
    // the input's length.
    Bytes unterminated_name(plain.begin(), plain.begin() + 10);
    unterminated_name[3] = 0x08;
    unterminated_name.insert(unterminated_name.end(), 20, 'n');
    size_t offset = 0;
    for (const Bytes *z : std::vector<const Bytes *>{&bad_magic, &bad_method, &reserved_flag, &unterminated_name}) {
        EXPECT_EQ(NV_Inflate::parse_gzip_header(z->data(), z->size(), offset), Result::BAD_HEADER);
    }

    // The most compressible data keeps within deflate's expansion; a trailer claiming
    // more than the member can inflate to is refused before anyone allocates for it.
    const Bytes zeros = compress(Bytes(1 << 20, 0), 9, Z_DEFAULT_STRATEGY, true);
    uint32_t size = 0;
    EXPECT_TRUE(NV_Inflate::gzip_size(zeros.data(), zeros.size(), size));
    EXPECT_EQ(size, 1u << 20);
    Bytes overclaimed = plain;
    // Deflate expands at most 1032 to 1, so one byte more than 1032 times the member's size is the
    // smallest claim sure to be impossible.
    const uint32_t claim = uint32_t(plain.size() * 1032 + 1);
    for (int i = 0; i < 4; i++) {
        // The trailer stores the size low byte first.
        overclaimed[overclaimed.size() - 4 + i] = uint8_t(claim >> (8 * i));
    }
    EXPECT_FALSE(NV_Inflate::gzip_size(overclaimed.data(), overclaimed.size(), size));
}

TEST(Inflate, OutputLimitIsKept)
{
    const Bytes data = text_data(8000);
    for (int level : {0, 9}) {
        const Bytes z = compress(data, level, Z_DEFAULT_STRATEGY, false);
        // The buffer is larger than the limit passed to the decoder, so an overrun lands in the
        // 0xEE fill where it can be seen. The text is plain ASCII and never contains 0xEE itself.
        Bytes out(data.size() + 16, 0xEE);
        size_t written = 0;
        NV_Inflate inflater;
        EXPECT_EQ(inflater.inflate(z.data(), z.size(), out.data(), data.size() - 1, written), Result::OUTPUT_FULL);
        EXPECT_LE(written, data.size() - 1);
        for (size_t i = data.size() - 1; i < out.size(); i++) {
            ASSERT_EQ(out[i], 0xEE) << i;
        }
    }
}

// Truncations, bit flips and noise: each run must end with a result, stay inside the
// output buffer, and a truncated stream must never claim success.
TEST(Inflate, DamagedStreamsFailCleanly)
{
    const Bytes data = text_data(6000);
    const Bytes z = compress(data, 9, Z_DEFAULT_STRATEGY, false);
    NV_Inflate inflater;
    Bytes out(data.size() + 64);
    const auto run = [&](const Bytes &in) {
        std::fill(out.begin(), out.end(), 0xEE);
        size_t written = 0;
        const Result r = inflater.inflate(in.data(), in.size(), out.data(), data.size(), written);
        EXPECT_LE(written, data.size());
        for (size_t i = data.size(); i < out.size(); i++) {
            EXPECT_EQ(out[i], 0xEE);
        }
        return r;
    };
    // The first cut is 0, so empty input is covered as well.
    for (size_t cut = 0; cut < z.size(); cut += 37) {
        EXPECT_NE(run(Bytes(z.begin(), z.begin() + cut)), Result::OK) << cut;
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 500; i++) {
        Bytes damaged = z;
        damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
        // The result is not compared: raw DEFLATE has no checksum, so a flipped bit may still
        // decode, to other data. Only the bounds checked inside run apply.
        run(damaged);
    }
    for (uint32_t seed = 0; seed < 200; seed++) {
        run(random_data(1 + seed * 7, seed));
    }
    // 0x07 is binary 111: the final-block bit, then type bits 11, which DEFLATE reserves.
    EXPECT_NE(run(Bytes{0x07}), Result::OK);  // block type 3
}

}  // namespace
