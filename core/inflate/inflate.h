#pragma once

// gzip (RFC 1952) and DEFLATE (RFC 1951) decoding into a buffer of known size, for the
// compressed files compiled into the image. Every read of the input and every write and
// back-reference of the output is bounds-checked, so a damaged stream gives an error,
// never a stray access.

#include <stddef.h>
#include <stdint.h>

class NV_Inflate {
public:
    enum class Result : uint8_t {
        OK = 0,
        BAD_HEADER,   // not a gzip member this decoder reads
        BAD_DATA,     // an invalid block type, code table, code or distance
        TRUNCATED,    // the input ended inside the stream
        OUTPUT_FULL,  // the stream holds more bytes than the output buffer
    };

    // Checks a gzip member header (deflate method, no reserved flags) and skips its
    // optional fields; `offset` is then where the compressed blocks start.
    static Result parse_gzip_header(const uint8_t *data, size_t length, size_t &offset);

    // The decompressed size the gzip trailer records (its last 4 bytes, little-endian);
    // false when the member is too short or the size more than deflate can produce
    // from it.
    static bool gzip_size(const uint8_t *data, size_t length, uint32_t &size);

    // Inflates the DEFLATE blocks of `in` into `out`; `written` is the number of bytes
    // produced, also on failure.
    Result inflate(const uint8_t *in, size_t in_length, uint8_t *out, size_t out_capacity, size_t &written);

    // A whole gzip member: header, then the blocks. The trailer is not checked here.
    Result inflate_gzip(const uint8_t *in, size_t in_length, uint8_t *out, size_t out_capacity, size_t &written);

private:
    static constexpr uint16_t MAX_BITS = 15;
    static constexpr uint16_t MAX_LITLEN_CODES = 288;
    static constexpr uint16_t MAX_DIST_CODES = 30;

    // A canonical Huffman code: the number of codes of each length and the symbols in
    // code order.
    struct Huffman {
        uint16_t count[MAX_BITS + 1];
        uint16_t symbol[MAX_LITLEN_CODES];
    };

    bool bits(uint8_t n, uint32_t &value);
    bool decode(const Huffman &h, uint16_t &symbol);
    static bool build(Huffman &h, const uint8_t *lengths, uint16_t n);
    Result stored_block();
    Result fixed_block();
    Result dynamic_block();
    Result codes(const Huffman &litlen, const Huffman &dist);

    const uint8_t *in_ = nullptr;
    size_t in_length_ = 0;
    size_t in_pos_ = 0;
    uint32_t bit_buffer_ = 0;
    uint8_t bit_count_ = 0;
    bool ran_out_ = false;
    uint8_t *out_ = nullptr;
    size_t out_capacity_ = 0;
    size_t out_pos_ = 0;
    Huffman litlen_;
    Huffman dist_;
};
