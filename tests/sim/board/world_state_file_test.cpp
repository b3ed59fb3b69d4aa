/*
 * Checks that a simulated world can be saved to a file and taken up again without losing a single
 * bit of its motion. One test flies a world, saves it, restores it into a second world and lets
 * both fly on side by side. The other damages a good file in many ways, or offers it to a world
 * with different options, and expects a refusal that changes neither the file nor the world. Byte
 * helpers work on the file directly, and the comparison helpers look at bit patterns rather than
 * at numeric closeness.
 */
#include "sim/board/world_state_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crc/crc.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using sim::board::WorldStateFile;
using sim::board::testing::TempDir;
using sim::world::Vec3;
using sim::world::World;
using sim::world::WorldMotion;
using sim::world::WorldOptions;
using Restored = WorldStateFile::Restored;

// Stricter than ==, which takes 0.0 and -0.0 as equal, and unlike == it accepts a NaN with the
// same bits. A value that was rounded on its way through the file shows up here.
bool same_bits(double a, double b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Goes member by member, so padding in the struct could not affect the result.
bool same_bits(const Vec3 &a, const Vec3 &b)
{
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// Sizes come first, so memcmp never reads past the shorter vector. The empty case is split off
// because data() may then be null, which memcmp does not allow even for a length of 0.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Uses only non-fatal checks, so one run reports all the fields that differ. A field added to
// WorldMotion needs a line here, or its loss in the file would go unnoticed.
void expect_same_motion(const WorldMotion &a, const WorldMotion &b)
{
    EXPECT_EQ(a.time_us, b.time_us);
    EXPECT_TRUE(same_bits(a.body.position_ned, b.body.position_ned));
    EXPECT_TRUE(same_bits(a.body.velocity_ned, b.body.velocity_ned));
    EXPECT_TRUE(same_bits(a.body.attitude.w, b.body.attitude.w) &&
                same_bits(Vec3{a.body.attitude.x, a.body.attitude.y, a.body.attitude.z},
                          Vec3{b.body.attitude.x, b.body.attitude.y, b.body.attitude.z}));
    EXPECT_TRUE(same_bits(a.body.rates_body, b.body.rates_body));
    EXPECT_TRUE(same_bits(a.body.accel_ned, b.body.accel_ned));
    EXPECT_TRUE(same_bits(a.body.angular_accel_body, b.body.angular_accel_body));
    EXPECT_EQ(a.resting, b.resting);
    EXPECT_EQ(a.settle_steps, b.settle_steps);
    EXPECT_EQ(a.ground_points, b.ground_points);
    EXPECT_EQ(a.crash.cause, b.crash.cause);
    EXPECT_EQ(a.crash.time_us, b.crash.time_us);
    EXPECT_TRUE(same_bits(a.rotor_speed, b.rotor_speed));
    EXPECT_TRUE(same_bits(a.rotor_health, b.rotor_health));
    EXPECT_TRUE(same_bits(a.servo_position, b.servo_position));
    EXPECT_TRUE(same_bits(a.battery_charge, b.battery_charge));
    EXPECT_TRUE(same_bits(a.battery_consumed_mah, b.battery_consumed_mah));
    EXPECT_TRUE(same_bits(a.battery_voltage, b.battery_voltage));
    EXPECT_TRUE(same_bits(a.battery_current_a, b.battery_current_a));
    EXPECT_TRUE(same_bits(a.board_temperature_c, b.board_temperature_c));
}

// A quad climbing and turning with one damaged rotor: every part of the motion is
// away from its start value.
void fly(World &world)
{
    // Four different widths give the rotors different speeds, so values stored in the wrong order
    // would be noticed.
    const double widths[] = {1620, 1580, 1650, 1600};
    for (int output = 0; output < 4; output++) {
        world.outputs().set_pulse_us(output, widths[output]);
    }
    // The z axis points down: -20 is 20 m above the origin and a speed of -0.8 is a climb.
    world.place_in_air({300.0, -200.0, -20.0}, {1.5, 0.5, -0.8}, sim::world::Quat::from_euler(0.1, -0.05, 0.7),
                       {0.2, -0.1, 0.3});
    world.set_motor_health(2, 0.8);
    world.run_for(1.25);
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    // An int, not a byte: EOF has to stay distinct from a data byte of 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF) {
        bytes.push_back(uint8_t(c));
    }
    fclose(f);
    return bytes;
}

// Returns void because ASSERT_NE needs that. A failed open ends only this helper, and the calling
// test goes on.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(WorldStateFile, RestoredWorldIsBitForBitTheSavedOneAndFliesOnIdentically)
{
    TempDir dir;
    WorldStateFile file(dir.path());
    // Stays the reference through the whole test: it is saved in mid-flight and later flown on
    // beside the restored copy.
    World original;
    EXPECT_EQ(file.restore(original, nullptr), Restored::nothing) << "no file: the world starts at rest";
    fly(original);
    std::string error;
    ASSERT_TRUE(file.save(original, &error)) << error;

    World restored;
    ASSERT_EQ(file.restore(restored, &error), Restored::restored) << error;
    expect_same_motion(restored.motion(), original.motion());
    EXPECT_FALSE(exists(file.path())) << "a state file describes one reset only";

    // The sensors start from the restored vehicle, not from home.
    const sim::world::GpsFix fix = restored.gps(restored.time_us());
    const sim::world::Geodetic there = restored.location();
    // The vehicle is about 300 m north of home, some 0.0027 degrees of latitude. The tolerance of
    // 5e-5 degrees is about 5.5 m, so a fix that still started from home would fail.
    EXPECT_NEAR(fix.position.lat_deg, there.lat_deg, 5e-5);
    EXPECT_NEAR(fix.position.alt_m, there.alt_m, 8.0);

    // Same inputs from here on: the same trajectory, bit for bit.
    for (int output = 0; output < 4; output++) {
        // The widths are copied from the original because any difference in the inputs would make
        // the two flights part, however exact the restore was.
        restored.outputs().set_pulse_us(output, original.outputs().signal(output).pulse_us);
    }
    original.run_for(0.5);
    restored.run_for(0.5);
    expect_same_motion(restored.motion(), original.motion());
}

TEST(WorldStateFile, DamagedOrForeignFilesAreRefusedNamingWipe)
{
    TempDir dir;
    WorldStateFile file(dir.path());
    World flown;
    fly(flown);
    std::string error;
    ASSERT_TRUE(file.save(flown, &error)) << error;
    const std::vector<uint8_t> good = read_bytes(file.path());
    // Makes sure that bytes 32 to 39, overwritten below, lie inside the file.
    ASSERT_GT(good.size(), 40u);

    // The first position value (after the 24-byte header and the time) made NaN, with a
    // CRC that fits: a file that was written wrongly, not damaged on the way.
    std::vector<uint8_t> nan_position = good;
    const double nan = std::nan("");
    // 24 bytes of header and 8 bytes of time put the first position value at offset 32.
    memcpy(&nan_position[32], &nan, sizeof(nan));
    // The checksum covers everything except its own last four bytes, so it is computed after the
    // NaN is in place. With a stale checksum the file would be refused as damaged and the check
    // for finite values would not be reached.
    const uint32_t crc = ~crc_crc32(0xFFFFFFFFu, nan_position.data(), nan_position.size() - 4);
    memcpy(&nan_position[nan_position.size() - 4], &crc, 4);

    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t> &b) { b.clear(); }},
        {"garbage", [](std::vector<uint8_t> &b) { b.assign(b.size(), 0x5A); }},
        {"cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); }},
        {"longer", [](std::vector<uint8_t> &b) { b.push_back(0); }},
        {"one bit flipped", [](std::vector<uint8_t> &b) { b[50] ^= 0x04; }},
        {"other version", [](std::vector<uint8_t> &b) { b[8] = 2; }},
        {"huge length", [](std::vector<uint8_t> &b) { b[15] = 0xFF; }},
        {"not finite", [&](std::vector<uint8_t> &b) { b = nan_position; }},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh copy of the good file, so damage does not add up.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        write_bytes(file.path(), bytes);
        World world;
        error.clear();
        EXPECT_EQ(file.restore(world, &error), Restored::refused) << c.name;
        EXPECT_NE(error.find("--wipe"), std::string::npos) << c.name << ": " << error;
        // A refusal must not leave a half-restored world: time is still 0 and the vehicle still at
        // rest.
        EXPECT_EQ(world.time_us(), 0u) << c.name;
        EXPECT_TRUE(world.resting()) << c.name;
        EXPECT_EQ(read_bytes(file.path()), bytes) << c.name << ": a refused file is left as it is";
    }

    // Another frame, home or physics step: the saved motion means nothing there.
    const std::function<void(WorldOptions &)> foreign[] = {
        [](WorldOptions &o) { o.frame = "hexa-x"; },
        [](WorldOptions &o) { o.home.lat_deg += 0.01; },
        [](WorldOptions &o) { o.step_us = 500; },
    };
    for (const auto &change : foreign) {
        // The file itself is intact here, so the refusal can only come from the options that
        // differ.
        write_bytes(file.path(), good);
        WorldOptions options;
        change(options);
        std::unique_ptr<World> world = World::create(options, &error);
        ASSERT_TRUE(world) << error;
        error.clear();
        EXPECT_EQ(file.restore(*world, &error), Restored::refused);
        EXPECT_NE(error.find("--wipe"), std::string::npos) << error;
        EXPECT_TRUE(world->resting());
    }

    // A clean start drops the file.
    ASSERT_TRUE(file.remove(&error)) << error;
    World world;
    // After remove() the answer is nothing, not refused: a missing file is a normal start.
    EXPECT_EQ(file.restore(world, &error), Restored::nothing);
}

}  // namespace
