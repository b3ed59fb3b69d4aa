// Fuzz target of the fence area: random images of the area (any size up to the largest
// board's) are indexed and, when the stream indexes, loaded relative to an origin, every
// item is read back and points are tested for breaches. Index entries must lie in the
// area and cover exactly the item count; nothing may crash or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "control/fence/polyfence_index.h"
#include "control/fence/polyfence_loaded.h"
#include "core/internal_error/internal_error.h"

// The operator texts go nowhere here.
namespace NV_HAL {
void gcs_send_text(uint8_t, const char *, ...) {}
}  // namespace NV_HAL

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

class Area : public SK_PolyFenceArea {
public:
    explicit Area(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    uint16_t size() const override { return uint16_t(bytes.size()); }
    bool read(uint16_t offset, void *data, size_t n) const override
    {
        if (size_t(offset) + n > bytes.size()) {
            return false;
        }
        memcpy(data, bytes.data() + offset, n);
        return true;
    }
    bool write(uint16_t offset, const void *data, size_t n) override
    {
        if (size_t(offset) + n > bytes.size()) {
            return false;
        }
        memcpy(bytes.data() + offset, data, n);
        return true;
    }
    std::vector<uint8_t> bytes;
};

void check_index(const Area &area, const SK_PolyFenceIndex &index)
{
    uint32_t items = 0;
    for (uint16_t i = 0; i < index.num_entries(); i++) {
        const SK_PolyFenceIndex::FenceIndex &e = index.entry(i);
        check(e.storage_offset >= SK_PolyFenceIndex::HEADER_SIZE && e.storage_offset < area.size());
        check(e.type != SK_PolyFenceType::END_OF_STORAGE);
        items += e.count;
    }
    check(items == index.item_count());
    check(index.end_offset() < area.size());
    for (uint16_t seq = 0; seq <= index.item_count(); seq++) {
        SK_PolyFenceItem item;
        const bool got = index.get_item(area, seq, item);
        check(seq < index.item_count() || !got);
        if (got) {
            check(item.type != SK_PolyFenceType::INCLUSION_CIRCLE_INT &&
                  item.type != SK_PolyFenceType::EXCLUSION_CIRCLE_INT);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first byte: bit 0 keeps the image's own header, otherwise a formatted one; the
    // image is the fence area of this board (304 bytes) or as long as the input.
    const bool own_header = data[0] & 1;
    const bool board_size = data[0] & 2;
    std::vector<uint8_t> image(data + 1, data + size);
    if (board_size) {
        image.resize(304);
    }
    if (image.size() < 5) {
        image.resize(5);
    }
    if (!own_header) {
        image[0] = 0xEB;
        image[1] = image[2] = image[3] = 0;
    }
    Area area(image);
    SK_PolyFenceIndex index;
    if (!index.build(area)) {
        check(index.num_entries() == 0 && index.item_count() == 0);
        return 0;
    }
    check(SK_PolyFenceIndex::formatted(area));
    check_index(area, index);

    const Location origin(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE);
    SK_PolyFenceLoaded loaded;
    if (loaded.load(area, index, origin)) {
        for (int32_t d : {0, 1000, -5000000, 500000000}) {
            loaded.breached(Location(origin.lat + d, origin.lng - d, 0, Location::AltFrame::ABSOLUTE), d & 1);
        }
        for (uint8_t i = 0; i < loaded.num_inclusion_polygons(); i++) {
            check(loaded.inclusion_polygon(i)->count >= 3);
        }
    } else {
        check(loaded.num_inclusion_polygons() == 0 && loaded.num_exclusion_circles() == 0 &&
              loaded.return_point() == nullptr);
    }
    return 0;
}
