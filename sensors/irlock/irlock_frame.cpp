/*
 * Turns the camera's byte stream into one target point. A caller runs sync_frame_start, reads
 * BLOCK_SIZE bytes from the same reader, and gives the result of parse_block to target_of, which
 * checks the block before it applies the lens model. Nothing is kept between calls, so a dropped
 * frame does not affect the next.
 */
#include "sensors/irlock/irlock_frame.h"

namespace irlock {

namespace {

uint16_t le16(const uint8_t *p)
{
    return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

bool in_image(int32_t x, int32_t y)
{
    return x >= 0 && x < IMAGE_WIDTH && y >= 0 && y < IMAGE_HEIGHT;
}

}  // namespace

bool sync_frame_start(Reader &reader)
{
    uint8_t bytes[4];
    if (!reader.read(bytes, sizeof(bytes))) {
        return false;
    }
    uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    for (uint8_t i = 0; i < SYNC_SEARCH_BYTES && word != SYNC_WORD && word != 0; i++) {
        uint8_t byte;
        if (!reader.read(&byte, 1)) {
            return false;
        }
        if (byte == 0) {
            break;
        }
        // The oldest byte falls out at the bottom: after 12 55 AA 55 the word is 0x55AA5512, and a
        // following AA makes it 0xAA55AA55, so a frame start is found at any byte offset.
        word = word >> 8 | uint32_t(byte) << 24;
    }
    return word == SYNC_WORD;
}

Block parse_block(const uint8_t (&bytes)[BLOCK_SIZE])
{
    return {le16(bytes), le16(bytes + 2), le16(bytes + 4), le16(bytes + 6), le16(bytes + 8), le16(bytes + 10)};
}

bool block_valid(const Block &block)
{
    const uint32_t sum =
        uint32_t(block.signature) + block.pixel_x + block.pixel_y + block.width + block.height;
    return sum == block.checksum;
}

PlanePoint pixel_to_plane(float pixel_x, float pixel_y)
{
    const float dx = pixel_x - 160.0f;
    const float dy = pixel_y - 100.0f;
    // The divisor is -1 at pixel (160, 100) and about -0.839 at (0, 0), so it stays well away from
    // zero inside the image. Pixel (0, 0) maps to about (-0.561, -0.364).
    const float d = 4.4301355e-6f * dx * dx + 4.793314e-6f * dy * dy - 1.0f;
    return {(-0.0029387572f * pixel_x + 0.47020116f) / d, (-0.003056843f * pixel_y + 0.3056843f) / d};
}

bool target_of(const Block &block, PlanePoint &point)
{
    if (!block_valid(block)) {
        return false;
    }
    // Integer halves drop the odd pixel: a width of 5 reaches 2 pixels to each side. The corners
    // are signed so that a box past the left or top edge goes negative instead of wrapping.
    const int32_t half_w = block.width / 2;
    const int32_t half_h = block.height / 2;
    const int32_t x0 = int32_t(block.pixel_x) - half_w;
    const int32_t y0 = int32_t(block.pixel_y) - half_h;
    const int32_t x1 = int32_t(block.pixel_x) + half_w;
    const int32_t y1 = int32_t(block.pixel_y) + half_h;
    // The box is parallel to the image's edges, so two opposite corners inside put all of it
    // inside.
    if (!in_image(x0, y0) || !in_image(x1, y1)) {
        return false;
    }
    const PlanePoint a = pixel_to_plane(float(x0), float(y0));
    const PlanePoint b = pixel_to_plane(float(x1), float(y1));
    point = {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f};
    return true;
}

}  // namespace irlock
