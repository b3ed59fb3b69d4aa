/*
 * Decodes gzip members and raw DEFLATE streams from one memory buffer into another. The header
 * parser finds where the blocks start, and the block loop then hands each block to the stored,
 * fixed or dynamic handler. The two Huffman handlers build the literal/length and distance tables
 * and share one symbol loop, which writes literals and copies earlier output. All input passes
 * through one bit reader with its position kept in members, so an object decodes one stream at a
 * time, and the output buffer itself serves as the history for back-references.
 */
#include "core/inflate/inflate.h"

#include <string.h>

namespace {

constexpr uint8_t GZIP_ID1 = 0x1F;
constexpr uint8_t GZIP_ID2 = 0x8B;
constexpr uint8_t GZIP_METHOD_DEFLATE = 8;
constexpr uint8_t GZIP_HEADER_SIZE = 10;
constexpr uint8_t GZIP_TRAILER_SIZE = 8;
// Deflate expands at most this many times (a 258-byte match in about two bits).
constexpr uint64_t DEFLATE_MAX_EXPANSION = 1032;
// Flag bit 0 is in none of these masks, so a header that sets it is accepted and the bit has no
// effect.
constexpr uint8_t FLAG_HCRC = 0x02;
constexpr uint8_t FLAG_EXTRA = 0x04;
constexpr uint8_t FLAG_NAME = 0x08;
constexpr uint8_t FLAG_COMMENT = 0x10;
constexpr uint8_t FLAGS_RESERVED = 0xE0;

constexpr uint16_t END_OF_BLOCK = 256;
constexpr uint16_t FIRST_LENGTH_CODE = 257;
constexpr uint16_t LENGTH_CODES = 29;
// The fixed code assigns lengths to 288 symbols, though the last two stand for no match length and
// are refused when decoded.
constexpr uint16_t FIXED_LITLEN_CODES = 288;
constexpr uint16_t FIXED_DIST_CODES = 30;
constexpr uint16_t CODE_LENGTH_CODES = 19;

constexpr uint16_t LENGTH_BASE[LENGTH_CODES] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Each base is the previous base plus the range its extra bits span: code 4 covers 5 to 6, code 5
// starts at 7. The last code reaches 24577 + 8191 = 32768.
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of the code-length code.
constexpr uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Skips a NUL-terminated field; false when the input ends first.
bool skip_string(const uint8_t *data, size_t length, size_t &pos)
{
    while (pos < length) {
        if (data[pos++] == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

NV_Inflate::Result NV_Inflate::parse_gzip_header(const uint8_t *data, size_t length, size_t &offset)
{
    // The minimum of 18 bytes also guarantees that the fixed header can be read and that length -
    // pos below cannot wrap.
    if (data == nullptr || length < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE || data[0] != GZIP_ID1 ||
        data[1] != GZIP_ID2 || data[2] != GZIP_METHOD_DEFLATE || (data[3] & FLAGS_RESERVED) != 0) {
        return Result::BAD_HEADER;
    }
    const uint8_t flags = data[3];
    size_t pos = GZIP_HEADER_SIZE;
    if (flags & FLAG_EXTRA) {
        if (length - pos < 2) {
            return Result::BAD_HEADER;
        }
        // The field length is little-endian: bytes 0x05 0x01 give 5 + 256 = 261 bytes to skip.
        const size_t extra = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        pos += 2;
        if (length - pos < extra) {
            return Result::BAD_HEADER;
        }
        pos += extra;
    }
    if ((flags & FLAG_NAME) && !skip_string(data, length, pos)) {
        return Result::BAD_HEADER;
    }
    if ((flags & FLAG_COMMENT) && !skip_string(data, length, pos)) {
        return Result::BAD_HEADER;
    }
    // The header checksum is skipped without being compared. This step can move pos past the end,
    // which is why the range test follows it.
    if (flags & FLAG_HCRC) {
        pos += 2;
    }
    if (pos > length) {
        return Result::BAD_HEADER;
    }
    offset = pos;
    return Result::OK;
}

// The size is left untouched when the member is too short, but it is already written when the
// ratio test fails, so use it only after true. The product is formed in 64 bits so that a large
// length does not overflow.
bool NV_Inflate::gzip_size(const uint8_t *data, size_t length, uint32_t &size)
{
    if (data == nullptr || length < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE) {
        return false;
    }
    const uint8_t *p = data + length - 4;
    size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    // A larger size is a damaged trailer; allocating for it would only fail late.
    return uint64_t(size) <= uint64_t(length) * DEFLATE_MAX_EXPANSION;
}

NV_Inflate::Result NV_Inflate::inflate_gzip(const uint8_t *in, size_t in_length, uint8_t *out, size_t out_capacity,
                                            size_t &written)
{
    written = 0;
    size_t offset = 0;
    const Result header = parse_gzip_header(in, in_length, offset);
    if (header != Result::OK) {
        return header;
    }
    // The range passed on still includes the trailer; decoding normally stops before it, at the
    // end of the block marked last.
    return inflate(in + offset, in_length - offset, out, out_capacity, written);
}

NV_Inflate::Result NV_Inflate::inflate(const uint8_t *in, size_t in_length, uint8_t *out, size_t out_capacity,
                                       size_t &written)
{
    // Every stream member is reset here, so one object can decode several streams in turn. A null
    // buffer gets length zero, which makes the ordinary bounds checks reject any access to it.
    in_ = in;
    in_length_ = in == nullptr ? 0 : in_length;
    in_pos_ = 0;
    bit_buffer_ = 0;
    bit_count_ = 0;
    ran_out_ = false;
    out_ = out;
    out_capacity_ = out == nullptr ? 0 : out_capacity;
    out_pos_ = 0;

    Result result = Result::OK;
    uint32_t last = 0;
    do {
        uint32_t type = 0;
        // Three bits open each block. A first byte of 0x05 (binary 101) gives last = 1 and then
        // type = 2, a final dynamic block.
        if (!bits(1, last) || !bits(2, type)) {
            result = Result::TRUNCATED;
            break;
        }
        switch (type) {
        case 0:
            result = stored_block();
            break;
        case 1:
            result = fixed_block();
            break;
        case 2:
            result = dynamic_block();
            break;
        default:
            result = Result::BAD_DATA;
            break;
        }
    } while (result == Result::OK && !last);
    written = out_pos_;
    return result;
}

// Takes n bits, lowest first, loading a byte only when too few are buffered. The largest request
// is 13 bits, so at most 12 + 8 = 20 bits are held and the 32-bit buffer never overflows. A
// request for zero bits succeeds with value 0 even at the end of input. On failure value is not
// written.
bool NV_Inflate::bits(uint8_t n, uint32_t &value)
{
    while (bit_count_ < n) {
        if (in_pos_ >= in_length_) {
            ran_out_ = true;
            return false;
        }
        bit_buffer_ |= uint32_t(in_[in_pos_++]) << bit_count_;
        bit_count_ += 8;
    }
    value = bit_buffer_ & ((1U << n) - 1U);
    bit_buffer_ >>= n;
    bit_count_ -= n;
    return true;
}

// Codes are read one bit at a time, most significant first: codes of each length are
// consecutive integers, so the code is found by counting how many codes precede it.
bool NV_Inflate::decode(const Huffman &h, uint16_t &symbol)
{
    // At each length, first is the first code of that length and index the position of its symbol.
    // With one 1-bit code and two 2-bit codes, the bits 1, 0 miss at length 1, leaving index 1,
    // first 2 and code 2; at length 2 the offset is 0, so symbol[1] is returned.
    int32_t code = 0;
    int32_t first = 0;
    int32_t index = 0;
    for (uint8_t len = 1; len <= MAX_BITS; len++) {
        uint32_t bit = 0;
        if (!bits(1, bit)) {
            return false;
        }
        code |= int32_t(bit);
        const int32_t count = h.count[len];
        if (code - count < first) {
            symbol = h.symbol[index + (code - first)];
            return true;
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    // No code matched within 15 bits. ran_out_ is still false here, which lets callers tell a bad
    // code from the end of input.
    return false;
}

// An over-subscribed set of lengths cannot be decoded and is refused; an incomplete set
// is kept, and its unused bit patterns fail when met.
bool NV_Inflate::build(Huffman &h, const uint8_t *lengths, uint16_t n)
{
    memset(h.count, 0, sizeof(h.count));
    for (uint16_t i = 0; i < n; i++) {
        // Each length must be at most MAX_BITS to stay inside count. Entry 0 collects unused
        // symbols, which the loops from length 1 ignore.
        h.count[lengths[i]]++;
    }
    // left is the number of unassigned codes at the current length and doubles with each extra
    // bit. Lengths 1, 2, 2 give 1 and then 0, a complete code; three codes of length 1 give 2 - 3
    // = -1 and are refused.
    int32_t left = 1;
    for (uint8_t len = 1; len <= MAX_BITS; len++) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) {
            return false;
        }
    }
    // Each length gets its own run in symbol: with counts 1 and 2 for lengths 1 and 2, the runs
    // start at 0 and 1. Filling them in rising symbol order yields the canonical code order that
    // decode() relies on.
    uint16_t offsets[MAX_BITS + 1];
    offsets[1] = 0;
    for (uint8_t len = 1; len < MAX_BITS; len++) {
        offsets[len + 1] = uint16_t(offsets[len] + h.count[len]);
    }
    for (uint16_t i = 0; i < n; i++) {
        if (lengths[i] != 0) {
            h.symbol[offsets[lengths[i]]++] = i;
        }
    }
    return true;
}

NV_Inflate::Result NV_Inflate::stored_block()
{
    // A stored block starts at the next byte boundary; the rest of this byte is padding.
    bit_buffer_ = 0;
    // bits() loads no byte before it is needed, so at most 7 bits are left over and no whole byte
    // is lost by dropping them.
    bit_count_ = 0;
    if (in_length_ - in_pos_ < 4) {
        return Result::TRUNCATED;
    }
    const uint16_t len = uint16_t(in_[in_pos_] | in_[in_pos_ + 1] << 8);
    const uint16_t nlen = uint16_t(in_[in_pos_ + 2] | in_[in_pos_ + 3] << 8);
    in_pos_ += 4;
    // The length is sent twice, the second time inverted: 5 must be paired with 0xFFFA.
    if (len != uint16_t(~nlen)) {
        return Result::BAD_DATA;
    }
    if (in_length_ - in_pos_ < len) {
        return Result::TRUNCATED;
    }
    // Room is checked for the whole block first, so a block that does not fit adds nothing to the
    // output.
    if (out_capacity_ - out_pos_ < len) {
        return Result::OUTPUT_FULL;
    }
    memcpy(out_ + out_pos_, in_ + in_pos_, len);
    out_pos_ += len;
    in_pos_ += len;
    return Result::OK;
}

NV_Inflate::Result NV_Inflate::fixed_block()
{
    uint8_t lengths[FIXED_LITLEN_CODES];
    uint16_t i = 0;
    for (; i < 144; i++) {
        lengths[i] = 8;
    }
    for (; i < 256; i++) {
        lengths[i] = 9;
    }
    for (; i < 280; i++) {
        lengths[i] = 7;
    }
    for (; i < FIXED_LITLEN_CODES; i++) {
        lengths[i] = 8;
    }
    // These lengths need no check: 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the code space
    // exactly. Both tables are built anew for each fixed block because a dynamic block overwrites
    // them.
    build(litlen_, lengths, FIXED_LITLEN_CODES);
    memset(lengths, 5, FIXED_DIST_CODES);
    // Thirty of the 32 five-bit patterns are assigned; the other two fail in decode().
    build(dist_, lengths, FIXED_DIST_CODES);
    return codes(litlen_, dist_);
}

NV_Inflate::Result NV_Inflate::dynamic_block()
{
    uint32_t hlit = 0;
    uint32_t hdist = 0;
    uint32_t hclen = 0;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) {
        return Result::TRUNCATED;
    }
    const uint16_t nlen = uint16_t(hlit + 257);
    const uint16_t ndist = uint16_t(hdist + 1);
    const uint16_t ncode = uint16_t(hclen + 4);
    // The 5-bit fields can ask for up to 288 and 32 codes, more than the format defines. This
    // limit also keeps the sum within the lengths array.
    if (nlen > 286 || ndist > MAX_DIST_CODES) {
        return Result::BAD_DATA;
    }

    // Zeroed because only ncode entries are sent; the remaining code-length symbols must count as
    // unused.
    uint8_t lengths[MAX_LITLEN_CODES + MAX_DIST_CODES] = {};
    for (uint16_t i = 0; i < ncode; i++) {
        uint32_t len = 0;
        if (!bits(3, len)) {
            return Result::TRUNCATED;
        }
        lengths[CODE_LENGTH_ORDER[i]] = uint8_t(len);
    }
    Huffman &lencode = litlen_;  // reused: the code-length code is done before the others
    if (!build(lencode, lengths, CODE_LENGTH_CODES)) {
        return Result::BAD_DATA;
    }

    uint16_t index = 0;
    // Both tables' lengths form one sequence, so a repeat may run from the literal/length part
    // into the distance part. Overwriting the array is possible because build() has already copied
    // what lencode needs.
    while (index < nlen + ndist) {
        uint16_t symbol = 0;
        if (!decode(lencode, symbol)) {
            return ran_out_ ? Result::TRUNCATED : Result::BAD_DATA;
        }
        if (symbol < 16) {
            lengths[index++] = uint8_t(symbol);
            continue;
        }
        uint8_t repeat_value = 0;
        uint32_t repeat = 0;
        // Symbol 16 repeats the previous length 3 to 6 times and so needs one before it. Symbol 17
        // writes 3 to 10 zeros, and symbol 18 writes 11 to 138.
        if (symbol == 16) {
            if (index == 0) {
                return Result::BAD_DATA;
            }
            repeat_value = lengths[index - 1];
            if (!bits(2, repeat)) {
                return Result::TRUNCATED;
            }
            repeat += 3;
        } else if (symbol == 17) {
            if (!bits(3, repeat)) {
                return Result::TRUNCATED;
            }
            repeat += 3;
        } else {
            if (!bits(7, repeat)) {
                return Result::TRUNCATED;
            }
            repeat += 11;
        }
        // Checked before writing, so a repeat cannot run past the announced number of lengths.
        if (index + repeat > uint32_t(nlen + ndist)) {
            return Result::BAD_DATA;
        }
        while (repeat-- > 0) {
            lengths[index++] = repeat_value;
        }
    }
    // Without a code for this symbol the block could never end properly. nlen is at least 257, so
    // the entry always belongs to the literal/length part.
    if (lengths[END_OF_BLOCK] == 0) {
        return Result::BAD_DATA;
    }
    if (!build(litlen_, lengths, nlen) || !build(dist_, lengths + nlen, ndist)) {
        return Result::BAD_DATA;
    }
    return codes(litlen_, dist_);
}

NV_Inflate::Result NV_Inflate::codes(const Huffman &litlen, const Huffman &dist)
{
    for (;;) {
        uint16_t symbol = 0;
        if (!decode(litlen, symbol)) {
            return ran_out_ ? Result::TRUNCATED : Result::BAD_DATA;
        }
        if (symbol < END_OF_BLOCK) {
            if (out_pos_ >= out_capacity_) {
                return Result::OUTPUT_FULL;
            }
            out_[out_pos_++] = uint8_t(symbol);
            continue;
        }
        if (symbol == END_OF_BLOCK) {
            return Result::OK;
        }
        const uint16_t length_code = uint16_t(symbol - FIRST_LENGTH_CODE);
        if (length_code >= LENGTH_CODES) {
            return Result::BAD_DATA;
        }
        uint32_t extra = 0;
        if (!bits(LENGTH_EXTRA[length_code], extra)) {
            return Result::TRUNCATED;
        }
        // Symbol 266 is length code 9 with base 13 and one extra bit, so an extra value of 1 gives
        // a match of 14 bytes.
        const size_t length = LENGTH_BASE[length_code] + extra;

        uint16_t dist_code = 0;
        if (!decode(dist, dist_code)) {
            return ran_out_ ? Result::TRUNCATED : Result::BAD_DATA;
        }
        if (dist_code >= MAX_DIST_CODES) {
            return Result::BAD_DATA;
        }
        if (!bits(DIST_EXTRA[dist_code], extra)) {
            return Result::TRUNCATED;
        }
        const size_t distance = DIST_BASE[dist_code] + extra;
        // A match may reach back into earlier blocks of the same stream, but not before the first
        // byte of output.
        if (distance > out_pos_) {
            return Result::BAD_DATA;
        }
        if (out_capacity_ - out_pos_ < length) {
            return Result::OUTPUT_FULL;
        }
        // Byte by byte: a copy may overlap the bytes it produces.
        for (size_t i = 0; i < length; i++) {
            // After the output ab, distance 2 and length 5 append ababa: the third byte onwards
            // reads bytes this loop has just written.
            out_[out_pos_] = out_[out_pos_ - distance];
            out_pos_++;
        }
    }
}
