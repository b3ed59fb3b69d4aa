/*
 * Checks how parameter values travel between RAM and the storage area. Saves go into a queue that
 * the io thread empties, so a test calls drain() before it looks at the stored bytes, and boot()
 * to see what a restart would load. The layout decoder reads the raw image separately from
 * NV_Param, which lets the tests check the record format as well as the round trip. The image,
 * console, scheduler and fixture variables are shared between tests, so SetUp() puts them in a
 * known state.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/storage/storage_manager.h"
#include "tests/core/param/param_fixture.h"
#include "tests/core/support/layout_decoder.h"
#include "tests/core/support/test_board.h"

namespace {

using fixture::outer;

struct Announced {
    std::string name;
    nv_var_type type;
    float value;
};

// Stands in for the ground station and keeps the announcements in the order they are sent.
class RecordingAnnouncer : public NV_ParamAnnouncer {
public:
    void send_parameter_value(const char *name, nv_var_type type, float value) override
    {
        sent.push_back({name, type, value});
    }
    std::vector<Announced> sent;
};

class ParamStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture::reset_values();
        // A zeroed image has no valid header, so the first boot() starts an empty area.
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        test_board::console().clear();
        test_board::util().set_soft_armed(false);
        test_board::scheduler().io_paused = false;
        NV_Param::set_announcer(&announcer);
    }
    void TearDown() override
    {
        // The announcer is a member of the test object and is about to be destroyed, so NV_Param
        // must let go of it first.
        NV_Param::set_announcer(nullptr);
        fixture::reset_values();
    }

    // Starts the board as after a reset: RAM values back to their table defaults, then
    // the stored ones loaded.
    static void boot()
    {
        // This also clears the object pointers, so a test with a Backend has to attach it again
        // after boot().
        fixture::reset_values();
        NV_Param::setup();
        NV_Param::load_all();
    }
    // Waits for the io thread to drain the save queue.
    static void drain() { test_board::scheduler().delay(5); }

    static std::vector<layout::Record> records()
    {
        return layout::param_records(layout::params_area(test_board::ram_storage().image));
    }
    static const layout::Record *record(uint16_t key, uint32_t group_element)
    {
        // The result points into this vector, which is refilled on the next call; use a pointer
        // before asking for another record. Null means no match.
        static std::vector<layout::Record> all;
        all = records();
        for (const layout::Record &r : all) {
            if (r.key == key && r.group_element == group_element) {
                return &r;
            }
        }
        return nullptr;
    }
    // The record must not be null and must hold at least sizeof(T) bytes, so callers check the
    // pointer first and pick T to match the stored type. The copy avoids reading a misaligned
    // value.
    template <typename T>
    static T value_of(const layout::Record *r)
    {
        T v;
        memcpy(&v, r->value.data(), sizeof(v));
        return v;
    }

    RecordingAnnouncer announcer;
};

TEST_F(ParamStorage, SavedValuesComeBackAfterAReboot)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.gain.set_and_save(3.75f);
        outer.mid.inner.depth.set_and_save(-21);
        outer.mid.offs.set_and_save(Vector3f(1, 2, 3));
        fixture::bigkey.set_and_save(-5);
        fixture::top_vec.set_and_save(Vector3f(4, 5, 6));
        drain();
        // Resets RAM to the defaults, so the values checked below can only have come from storage.
        boot();
        EXPECT_EQ(outer.gain.get(), 3.75f);
        EXPECT_EQ(outer.mid.inner.depth.get(), -21);
        EXPECT_EQ(outer.mid.offs.get(), Vector3f(1, 2, 3));
        EXPECT_EQ(fixture::bigkey.get(), -5);
        EXPECT_EQ(fixture::top_vec.get(), Vector3f(4, 5, 6));
        EXPECT_TRUE(outer.gain.configured_in_storage());
        EXPECT_FALSE(outer.count.configured_in_storage());
    }));

    // The records as read back from the bytes of the area.
    const uint8_t *image = test_board::ram_storage().image;
    // The area opens with two marker letters and a revision byte.
    EXPECT_EQ(image[0], 'P');
    EXPECT_EQ(image[1], 'A');
    EXPECT_EQ(image[2], 6);
    bool ended = false;
    const auto all = layout::param_records(layout::params_area(image), &ended);
    EXPECT_TRUE(ended);
    // One record for each of the five saves, in the order they were made; a vector takes one
    // record, not three.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].key, 5);
    EXPECT_EQ(all[0].type, uint8_t(nv_var_type::FLOAT));
    EXPECT_EQ(all[0].group_element, 1u);
    EXPECT_EQ(value_of<float>(&all[0]), 3.75f);
    // Each nesting level takes six bits, outermost lowest: 9 for OUT_M_, 2 for I_ and 1 for DEPTH
    // give 9 + 128 + 4096 = 4233.
    EXPECT_EQ(all[1].group_element, uint32_t(9 + (2 << 6) + (1 << 12)));
    EXPECT_EQ(value_of<int16_t>(&all[1]), -21);
    EXPECT_EQ(all[2].type, uint8_t(nv_var_type::VECTOR3F));
    EXPECT_EQ(all[3].key, 300);
    EXPECT_EQ(all[4].key, 3);
    // The end marker follows the last record directly: 4 bytes of header and 12 of vector.
    EXPECT_EQ(NV_Param::get_sentinal_offset(), all[4].offset + 4 + 12);
}

TEST_F(ParamStorage, ValuesEqualToTheirDefaultAreNotStoredUnlessForced)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.i16.set(300);
        outer.i16.save(false);  // equal to its default
        outer.gain.set(2.5002f);
        outer.gain.save(false);  // within the float tolerance of 2.5
        // In relative terms this change is smaller than the one to the gain above, yet it is kept:
        // the tolerance is for floats.
        outer.count.set(100001);
        outer.count.save(false);  // an integer near its default is a change
        outer.mid.inner.depth.set(-8);
        outer.mid.inner.depth.save(false);
        fixture::scalar_i8.set_and_save(5);  // same value again: forced
        drain();
    }));
    EXPECT_EQ(record(5, 8), nullptr);
    EXPECT_EQ(record(5, 1), nullptr);
    ASSERT_NE(record(5, 2), nullptr);
    EXPECT_EQ(value_of<int32_t>(record(5, 2)), 100001);
    ASSERT_NE(record(5, 9 + (2 << 6) + (1 << 12)), nullptr);
    ASSERT_NE(record(1, 0), nullptr);

    // The ground station hears the default for a value not stored.
    ASSERT_GE(announcer.sent.size(), 5u);
    EXPECT_EQ(announcer.sent[0].name, "OUT_I16");
    EXPECT_EQ(announcer.sent[1].name, "OUT_GAIN");
    // The value in RAM is 2.5002, but since it was not stored the announcement gives 2.5, which is
    // what a reboot would bring back.
    EXPECT_EQ(announcer.sent[1].value, 2.5f);
}

TEST_F(ParamStorage, OnceStoredARecordIsOverwrittenInPlace)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.gain.set_and_save(9);
        drain();
        const uint16_t end = NV_Param::get_sentinal_offset();
        // The equal-to-default shortcut applies just to values without a record. If it applied
        // here too, the old 9 would return at the next boot.
        outer.gain.set_and_save(2.5f);  // back to the default: still stored
        outer.gain.set_and_save_ifchanged(2.5f);
        drain();
        // A second record would have moved the end by 8 bytes, 4 of header and 4 of value.
        EXPECT_EQ(NV_Param::get_sentinal_offset(), end);
        boot();
        EXPECT_EQ(outer.gain.get(), 2.5f);
    }));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(value_of<float>(record(5, 1)), 2.5f);
}

TEST_F(ParamStorage, VectorsSaveWholeAndAnnounceTheirComponents)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.ofs.set_and_save(Vector3f(0, 0, 0));  // unchanged and equal to the default
        drain();
        // A component saves the vector it belongs to.
        NV_Param *y = reinterpret_cast<NV_Param *>(reinterpret_cast<uint8_t *>(&outer.mid.offs) + 4);
        // This changes RAM without saving; the save through y then writes all three components but
        // announces Y alone.
        outer.mid.offs.set(Vector3f(7, 8, 9));
        y->save(false);
        drain();
    }));
    ASSERT_NE(record(5, 3), nullptr);  // vectors are always stored
    ASSERT_NE(record(5, 9 + (1 << 6)), nullptr);
    EXPECT_EQ(value_of<Vector3f>(record(5, 9 + (1 << 6))), Vector3f(7, 8, 9));
    // Three components from the whole-vector save and one from the save through y.
    ASSERT_EQ(announcer.sent.size(), 4u);
    EXPECT_EQ(announcer.sent[0].name, "OUT_OFS_X");
    EXPECT_EQ(announcer.sent[2].name, "OUT_OFS_Z");
    EXPECT_EQ(announcer.sent[3].name, "OUT_M_OFFS_Y");
    EXPECT_EQ(announcer.sent[3].value, 8);
}

TEST_F(ParamStorage, HiddenParametersAreSavedSilently)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        // The value differs from its default of 0 and the save is forced, so a record is due; the
        // flag affects just the announcement.
        outer.hide.set_and_save(4);
        drain();
    }));
    EXPECT_NE(record(5, 4), nullptr);
    EXPECT_TRUE(announcer.sent.empty());
}

TEST_F(ParamStorage, TheSaveQueueHoldsThirtyEntries)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        // With the io thread paused nothing leaves the queue, so its fill level is exact.
        test_board::scheduler().io_paused = true;
        static NV_Float floats[30];
        // Thirty different parameters fill the queue; a repeat of the head is merged.
        NV_Param *params[] = {&fixture::format_version, &fixture::scalar_i8, &fixture::scalar_f, &fixture::bigkey,
                              &outer.gain, &outer.count, &outer.i16, &outer.mid.mode, &outer.mid.inner.depth,
                              &outer.mid.inner.zero, &outer.quad, &outer.internal, &outer.pdef,
                              &fixture::switched.a, &fixture::switched.b, &fixture::switched.c,
                              &fixture::switched.d, &fixture::switched.e};
        size_t queued = 0;
        for (NV_Param *p : params) {
            p->save(true);
            queued++;
        }
        // Not counted in queued, because a merged save takes no slot.
        fixture::format_version.save(true);  // same as the head: merged
        fixture::format_version.save(false);  // other force flag: a new entry
        queued++;
        // The 18 parameters and the extra format_version entry make 19, so eleven of these floats
        // bring the queue to 30.
        for (size_t i = 0; queued < 30; i++, queued++) {
            floats[i].save(true);  // unknown to the tables: queued, then ignored
        }
        // Full: the armed main thread drops the save at once...
        test_board::util().set_soft_armed(true);
        // An unchanged clock shows that the armed save returned without waiting.
        const uint64_t before = NV_HAL::micros64();
        fixture::hex_only.set(1);
        fixture::hex_only.save(true);
        EXPECT_EQ(NV_HAL::micros64(), before);
        test_board::util().set_soft_armed(false);
        // ...a disarmed caller waits until the io thread frees a slot.
        test_board::scheduler().io_paused = false;
        // The io thread must be running again by now, or this call would have no slot to wait for.
        outer.mid.offs.save(true);
        EXPECT_GE(NV_HAL::micros64(), before + 500);
        drain();
    }));
    // The value was 1 against a default of 0 and the save was forced, so the missing record can
    // only mean the entry was dropped.
    EXPECT_EQ(record(9, 0), nullptr);  // dropped
    EXPECT_NE(record(5, 9 + (1 << 6)), nullptr);
    EXPECT_NE(record(0, 0), nullptr);
    // Stored although DIS_ENABLE is 0 and keeps DIS_E out of the listing.
    EXPECT_NE(record(7, 5), nullptr);
}

TEST_F(ParamStorage, AFullAreaRefusesNewRecordsButOverwritesOld)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        // This record has to exist before the area fills up, so that the later save of the gain
        // can overwrite it.
        outer.gain.set_and_save(1);
        drain();
        // Fill the area with records of a parameter no table knows (key 400).
        const uint16_t size = NV_Param::storage_size();
        uint16_t ofs = NV_Param::get_sentinal_offset();
        StorageAccess area(StorageManager::AREA_PARAMS);
        NV_Param::Param_header phdr{};
        // The key is split over two fields: 400 is 1 * 256 + 144, so the low part is 144 and the
        // high part 1.
        phdr.key_low = 400 & 0xFF;
        phdr.key_high = 1;
        phdr.type = uint8_t(nv_var_type::INT32);
        for (; ofs + 12 < size; ofs += 8) {  // up to 12 bytes from the end
            // Using the offset as the element makes each filler record distinct.
            phdr.group_element = ofs;
            area.write_block(ofs, &phdr, 4);
            area.write_uint32(uint16_t(ofs + 4), 0);
        }
        // The fillers were written straight to the area, so the end marker has to be moved behind
        // them by hand.
        NV_Param::write_sentinal(ofs);
        outer.count.set_and_save(5);  // INT32: 4 + 4 + 4 bytes would pass the end
        drain();
        EXPECT_TRUE(NV_Param::get_eeprom_full());
        EXPECT_NE(test_board::console().find("EEPROM full\n"), std::string::npos);
        // Overwriting needs no new space, so this save still works in a full area.
        outer.gain.set_and_save(2);
        drain();
        boot();
        EXPECT_EQ(outer.gain.get(), 2);
        // The refused 5 was never stored, so the reboot brings back the default.
        EXPECT_EQ(outer.count.get(), 100000);
    }));
}

TEST_F(ParamStorage, ObjectsCreatedLaterLoadTheirStoredValues)
{
    static fixture::Backend backend;
    ASSERT_TRUE(test_board::run([&] {
        boot();
        // A save finds the record's key through the table, and the Backend rows are reached
        // through this pointer, so it is attached before saving.
        outer.backend = &backend;
        NV_Param::setup_object_defaults(&backend, fixture::Backend::var_info);
        backend.rate.set_and_save(75);
        backend.id.set_and_save(1234);
        drain();
        boot();  // the backend does not exist yet at start
        outer.backend = &backend;
        NV_Param::setup_object_defaults(&backend, fixture::Backend::var_info);
        // load_all() ran while the pointer was null, so the stored 75 has not reached this object
        // yet.
        EXPECT_EQ(backend.rate.get(), 50);
        NV_Param::load_object_from_eeprom(&backend, fixture::Backend::var_info);
        EXPECT_EQ(backend.rate.get(), 75);
        EXPECT_EQ(backend.id.get(), 1234);

        // An object no row owns.
        fixture::Backend stray{};
        // The stray object is in no table pointer, so no key can be worked out for it; the failure
        // is reported on the console.
        NV_Param::load_object_from_eeprom(&stray, fixture::Backend::var_info);
        EXPECT_NE(test_board::console().find("ERROR: Unable to find param pointer\n"), std::string::npos);

        // load() of one parameter: stored value, or its default.
        backend.rate.set(1);
        // The return value tells where the value came from: true for a stored record, false for
        // the default.
        EXPECT_TRUE(backend.rate.load());
        EXPECT_EQ(backend.rate.get(), 75);
        outer.count.set(1);
        EXPECT_FALSE(outer.count.load());
        EXPECT_EQ(outer.count.get(), 100000);
    }));
}

TEST_F(ParamStorage, EraseStartsTheAreaOverAndAWrongHeaderDoesToo)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        outer.gain.set_and_save(8);
        drain();
        NV_Param::erase_all();
        // Neither the erased 8 nor the default 2.5, so the check shows which source won.
        outer.gain.set(6);
        NV_Param::load_all();
        EXPECT_EQ(outer.gain.get(), 6);  // nothing stored: RAM values stay
        // An empty area holds its 4-byte header, and the end marker sits right behind it.
        EXPECT_EQ(NV_Param::get_sentinal_offset(), 4);

        outer.gain.set_and_save(8);
        drain();
        test_board::ram_storage().image[2] = 5;  // another revision
        boot();
        EXPECT_EQ(outer.gain.get(), 2.5f);
        EXPECT_EQ(records().size(), 0u);

        // The vehicle's version check: a whole-image erase, then the new version.
        outer.gain.set_and_save(8);
        drain();
        // Wiping the whole image takes the parameter header with it, so erase_all() follows to
        // start the area again before anything is saved.
        StorageManager::erase();
        NV_Param::erase_all();
        fixture::format_version.set_and_save(120);
        drain();
        boot();
        EXPECT_EQ(fixture::format_version.get(), 120);
        EXPECT_EQ(outer.gain.get(), 2.5f);
    }));
}

TEST_F(ParamStorage, GarbageInTheAreaLoadsWithoutLosingValidRecords)
{
    // A fixed seed makes a failing round repeatable, while the one generator runs on so the rounds
    // get different bytes.
    std::mt19937 rng(5);
    for (int round = 0; round < 30; round++) {
        ASSERT_TRUE(test_board::run([&] {
            // The image is not cleared between rounds, so from the second round on this boot
            // already reads the garbage left by the one before.
            boot();
            outer.gain.set_and_save(3);
            outer.mid.inner.depth.set_and_save(44);
            drain();
            // Random bytes from the sentinel on.
            StorageAccess area(StorageManager::AREA_PARAMS);
            // Starting at the end marker overwrites it but leaves both valid records, which lie
            // before it, untouched.
            for (uint16_t ofs = NV_Param::get_sentinal_offset(); ofs < area.size(); ofs++) {
                area.write_byte(ofs, uint8_t(rng()));
            }
            boot();
            EXPECT_EQ(outer.gain.get(), 3);
            EXPECT_EQ(outer.mid.inner.depth.get(), 44);
            // No value is checked for this one, since the random bytes decide whether there is
            // room.
            outer.count.set_and_save(77);  // lands wherever the walk found room, or nowhere
            drain();
        }));
    }
}

TEST_F(ParamStorage, StorageAreasMapOntoTheImage)
{
    uint8_t *image = test_board::ram_storage().image;
    for (int i = 0; i < 15360; i++) {
        // Neighbouring bytes differ by 7, so a read from the wrong place shows up.
        image[i] = uint8_t(i * 7);
    }
    StorageAccess params(StorageManager::AREA_PARAMS);
    EXPECT_EQ(params.size(), 8960);
    uint8_t four[4];
    // The area is made of separate pieces of the image: offset 1535 is the last byte of the first
    // piece, and 1536 continues at image 4096. The four bytes are therefore 242, 249, 0 and 7.
    ASSERT_TRUE(params.read_block(four, 1534, 4));
    EXPECT_EQ(four[0], uint8_t(1534 * 7));
    EXPECT_EQ(four[1], uint8_t(1535 * 7));
    EXPECT_EQ(four[2], uint8_t(4096 * 7));
    EXPECT_EQ(four[3], uint8_t(4097 * 7));
    // Multi-byte values are kept low byte first, also across the gap.
    EXPECT_EQ(params.read_uint32(1534), uint32_t(four[0] | four[1] << 8 | four[2] << 16 | uint32_t(four[3]) << 24));

    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Five of the ten bytes fit, 8955 to 8959. The call reports failure but still writes those
    // five, and the byte after the area keeps its pattern.
    EXPECT_FALSE(params.write_block(8955, ten, 10));
    EXPECT_EQ(image[14335], 5);  // the part inside the area was written
    EXPECT_EQ(image[14336], uint8_t(14336 * 7));
    // Writing nothing succeeds, even at an offset where ten bytes did not fit.
    EXPECT_TRUE(params.write_block(8955, ten, 0));

    const struct {
        StorageManager::StorageType type;
        uint16_t size;
    } sizes[] = {{StorageManager::AREA_FENCE, 304}, {StorageManager::AREA_RALLY, 390},
                 {StorageManager::AREA_MISSION, 4554}, {StorageManager::AREA_KEYS, 64},
                 {StorageManager::AREA_BIND_INFO, 56}, {StorageManager::AREA_CAN_DNA, 1024},
                 {StorageManager::StorageType(9), 0}};
    // The unknown type 9 gives an area of size 0, from which even a single byte cannot be read.
    for (const auto &s : sizes) {
        EXPECT_EQ(StorageAccess(s.type).size(), s.size);
    }
    EXPECT_FALSE(StorageAccess(StorageManager::StorageType(9)).read_block(four, 0, 1));
    StorageAccess mission(StorageManager::AREA_MISSION);
    EXPECT_TRUE(mission.write_float(2421, 1.5f));  // spans image 3957 and 5932..5934
    EXPECT_EQ(mission.read_float(2421), 1.5f);
    // 1.5f is 0x3FC00000, so its low byte 0x00 lands in the first piece and its high byte 0x3F at
    // the end of the split. The pattern held 51 and 66 there, so both bytes were really written.
    EXPECT_EQ(image[3957], 0x00);
    EXPECT_EQ(image[5934], 0x3F);
}

}  // namespace
