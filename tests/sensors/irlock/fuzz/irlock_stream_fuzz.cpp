// libFuzzer target for the IR beacon camera's stream. The first input byte (the fuzz
// runner's option byte) is skipped; the rest is what the bus reads return, a read failing
// once the input runs out. Frames are looked for and decoded until then; every target the
// decoder gives must come from a block whose checksum holds by the protocol's own rule,
// checked here apart from the decoder, whose box lies in the image, and must be a finite
// point of the lens model's reach. The input lives on the heap at its own size, so that a
// read past it is seen.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "sensors/irlock/irlock_frame.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

class InputReader final : public irlock::Reader {
public:
    InputReader(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool read(uint8_t *buffer, uint8_t n) override
    {
        if (size - offset < n) {
            offset = size;
            return false;
        }
        memcpy(buffer, data + offset, n);
        offset += n;
        return true;
    }
    bool done() const { return offset >= size; }

private:
    const uint8_t *data;
    size_t size;
    size_t offset = 0;
};

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::vector<uint8_t> input(data + 1, data + size);
    InputReader reader(input.data(), input.size());
    while (!reader.done()) {
        if (!irlock::sync_frame_start(reader)) {
            continue;
        }
        uint8_t bytes[irlock::BLOCK_SIZE];
        if (!reader.read(bytes, sizeof(bytes))) {
            break;
        }
        irlock::PlanePoint point;
        if (!irlock::target_of(irlock::parse_block(bytes), point)) {
            continue;
        }
        uint32_t sum = 0;
        for (int i = 1; i < 6; i++) {
            sum += le16(bytes + 2 * i);
        }
        require(sum == le16(bytes));
        const int32_t x = le16(bytes + 4), y = le16(bytes + 6), w = le16(bytes + 8), h = le16(bytes + 10);
        require(x - w / 2 >= 0 && x + w / 2 < irlock::IMAGE_WIDTH);
        require(y - h / 2 >= 0 && y + h / 2 < irlock::IMAGE_HEIGHT);
        require(isfinite(point.x) && isfinite(point.y));
        // The image reaches well within a metre of the axis on the 1 m plane.
        require(fabsf(point.x) < 1.0f && fabsf(point.y) < 1.0f);
    }
    return 0;
}
