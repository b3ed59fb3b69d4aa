#pragma once

// The IR beacon camera's stream, free of the board so that the fuzz target builds it
// alone. The camera sends little-endian 16-bit words: a frame starts with the sync word
// 0xAA55AA55 (read as one 32-bit value), then one block of six words per object
// (checksum, signature, pixel x, pixel y, width, height); a block is valid when its
// checksum is the sum of the other five, without 16-bit wrap. Between frames the camera
// sends zero bytes. The first object's box becomes a point on the plane 1 m in front of
// the lens through the camera's fixed lens model.

#include <stddef.h>
#include <stdint.h>

namespace irlock {

constexpr uint32_t SYNC_WORD = 0xAA55AA55;
// Bytes shifted in after the first four before the search gives up.
constexpr uint8_t SYNC_SEARCH_BYTES = 40;
constexpr uint8_t BLOCK_SIZE = 12;
// The image, pixels.
constexpr int32_t IMAGE_WIDTH = 320;
constexpr int32_t IMAGE_HEIGHT = 200;

struct Block {
    uint16_t checksum;
    uint16_t signature;
    uint16_t pixel_x;
    uint16_t pixel_y;
    uint16_t width;
    uint16_t height;
};

// A point on the plane 1 m in front of the lens (z = 1).
struct PlanePoint {
    float x;
    float y;
};

// Reads `n` bytes of the stream; false when the bus read failed.
class Reader {
public:
    virtual bool read(uint8_t *buffer, uint8_t n) = 0;

protected:
    ~Reader() = default;
};

// Finds the start of a frame: four bytes, then up to SYNC_SEARCH_BYTES more shifted in
// one by one (the newest as the most significant byte), stopping at a zero word or byte
// (the camera has nothing to send). False at a failed read or without the sync word.
bool sync_frame_start(Reader &reader);
Block parse_block(const uint8_t (&bytes)[BLOCK_SIZE]);
bool block_valid(const Block &block);
// The lens model: a pixel as a point on the 1 m plane.
PlanePoint pixel_to_plane(float pixel_x, float pixel_y);
// The middle of a valid block's box on the 1 m plane (the mean of its corners). False for
// a bad checksum and for a box that reaches outside the image, where the lens model no
// longer holds and its divisor can reach zero.
bool target_of(const Block &block, PlanePoint &point);

}  // namespace irlock
