/*
 * Runs one test body at a time against freshly built mission and rally stores, and lets a test
 * read or change the bytes they are kept in. A run clears the RAM image if asked, constructs both
 * stores in static buffers, loads the parameters and sets home before it calls the body. The image
 * outlives the run, so bytes written between two runs are what the next one starts from, provided
 * it does not wipe.
 */
#include "tests/control/mission/mission_fixture.h"

#include <string.h>

#include <gtest/gtest.h>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "core/param/param.h"
#include "core/param/stored_count.h"
#include "core/storage/storage_manager.h"
#include "tests/core/support/test_board.h"

namespace mission_test {

namespace {

// Raw bytes, because the parameter table needs fixed addresses while each run constructs the
// stores anew; before the first run, mission() and rally() refer to no constructed object.
alignas(NV_Mission) uint8_t mission_storage[sizeof(NV_Mission)];
alignas(NV_Rally) uint8_t rally_storage[sizeof(NV_Rally)];

const NV_Param::Info var_info[] = {
    {"MIS_", mission_storage, NV_Param::group(NV_Mission::var_info), 0, 10, nv_var_type::GROUP},
    {"RALLY_", rally_storage, NV_Param::group(NV_Rally::var_info), 0, 11, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

void capture_text(uint8_t, const char *text) { texts().push_back(text); }

// Calls `chunk(image offset, area offset, length)` for each chunk of an area.
template <typename F>
void for_each_chunk(StorageManager::StorageType type, F &&chunk)
{
    // Advances over chunks of this type only: chunks of 100 and 50 bytes get area offsets 0 and
    // 100, wherever they lie in the image.
    uint16_t at = 0;
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        if (a.type == type) {
            chunk(a.offset, at, a.length);
            at = uint16_t(at + a.length);
        }
    }
}

}  // namespace

NV_Mission &mission() { return *reinterpret_cast<NV_Mission *>(mission_storage); }
NV_Rally &rally() { return *reinterpret_cast<NV_Rally *>(rally_storage); }

NV_AHRS &ahrs()
{
    static NV_AHRS object;
    return object;
}

std::vector<std::string> &texts()
{
    static std::vector<std::string> list;
    return list;
}

void run(const std::function<void()> &body, bool wipe, bool settle)
{
    if (wipe) {
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
    }
    texts().clear();
    ASSERT_TRUE(test_board::run([&body, settle] {
        NV_HAL::set_gcs_text_sender(capture_text);
        // Must come before the parameters load, as the table points into these buffers.
        new (mission_storage) NV_Mission;
        new (rally_storage) NV_Rally;
        NV_Param::setup();
        NV_Param::load_all();
        ASSERT_TRUE(ahrs().set_home(Location(HOME_LAT, HOME_LNG, HOME_ALT_CM, Location::AltFrame::ABSOLUTE)));
        body();
        NV_Param::flush();
        while (settle && !NV_StoredCount::all_on_flash()) {
            test_board::scheduler().delay(1);
        }
        NV_HAL::set_gcs_text_sender(nullptr);
    }));
}

std::vector<uint8_t> area_bytes(StorageManager::StorageType type)
{
    std::vector<uint8_t> bytes;
    for_each_chunk(type, [&](uint16_t image_offset, uint16_t, uint16_t length) {
        const uint8_t *image = test_board::ram_storage().image + image_offset;
        bytes.insert(bytes.end(), image, image + length);
    });
    return bytes;
}

void poke_area(StorageManager::StorageType type, uint16_t offset, const std::vector<uint8_t> &bytes)
{
    for_each_chunk(type, [&](uint16_t image_offset, uint16_t area_offset, uint16_t length) {
        for (size_t i = 0; i < bytes.size(); i++) {
            const size_t at = offset + i;
            // A write may straddle chunks: with those sizes, four bytes at offset 98 put two at
            // the end of the first chunk and two at the start of the second. Bytes beyond the area
            // match no chunk and are dropped.
            if (at >= area_offset && at < size_t(area_offset + length)) {
                test_board::ram_storage().image[image_offset + (at - area_offset)] = bytes[i];
            }
        }
    });
}

}  // namespace mission_test
