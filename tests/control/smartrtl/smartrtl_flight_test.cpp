// The SmartRTL path store fed by a flight of the quad in the simulated world: a straight
// run north and a loop that comes back across it. Asked for its thorough clean-up the
// store keeps the run's ends and cuts the loop out; popping the points flies back to
// home. The SRTL records tell each point added and removed, and two flights give the
// same records.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/smartrtl/smartrtl.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

constexpr float SPEED_MS = 5.0f;
constexpr float HEIGHT_CM = 1000.0f;
// Passes between saves: the vehicle saves its position at 3 Hz.
constexpr uint32_t SAVE_PASSES = 133;

// Corners of the path, m north-east of the start.
const Vector2f CORNERS[] = {{0, 0}, {60, 0}, {60, 20}, {40, 20}, {40, -10}};
constexpr size_t NUM_CORNERS = sizeof(CORNERS) / sizeof(CORNERS[0]);

float path_length()
{
    float total = 0;
    for (size_t i = 1; i < NUM_CORNERS; i++) {
        total += (CORNERS[i] - CORNERS[i - 1]).length();
    }
    return total;
}

// The point `along` m along the path, and the velocity there at SPEED_MS.
void point_on_path(float along, Vector2f &pos, Vector2f &vel)
{
    for (size_t i = 1; i < NUM_CORNERS; i++) {
        const Vector2f leg = CORNERS[i] - CORNERS[i - 1];
        const float length = leg.length();
        if (along <= length || i == NUM_CORNERS - 1) {
            const float f = std::min(along / length, 1.0f);
            pos = CORNERS[i - 1] + leg * f;
            vel = f < 1.0f ? leg * (SPEED_MS / length) : Vector2f();
            return;
        }
        along -= length;
    }
}

// Steers to `pos` (cm from the origin) moving at `vel` (cm/s), at the height, nose north.
void steer(Rig &rig, Vector2f pos, Vector2f vel)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    rig.position.input_pos_vel_accel_xy(pos, vel, Vector2f());
    rig.position.update_xy_controller();
    rig.position.set_alt_target_with_slew(HEIGHT_CM);
    rig.position.update_z_controller();
    rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), 0.0f, 0.0f);
}

// Flies the path with the store saving positions, lets it settle at the end, then
// leaves it hovering there.
void fly_path(Rig &rig, NV_SmartRTL &srtl)
{
    rig.take_off(10);
    srtl.set_home(true);
    ASSERT_TRUE(srtl.is_active());
    const Vector3f target = rig.position.get_pos_target_cm();
    const Vector2f start(target.x, target.y);
    const float total = path_length();
    float along = 0;
    uint32_t pass = 0;
    rig.mode = [&] {
        along = std::min(along + SPEED_MS * float(PASS_US) * 1e-6f, total);
        Vector2f pos, vel;
        point_on_path(along, pos, vel);
        steer(rig, start + pos * 100.0f, vel * 100.0f);
        if (++pass % SAVE_PASSES == 0) {
            srtl.update(true, true);
        }
    };
    rig.run_ms(uint32_t(total / SPEED_MS * 1000.0f) + 4000);
    const Vector2f end = start + CORNERS[NUM_CORNERS - 1] * 100.0f;
    rig.mode = [&rig, end] { steer(rig, end, Vector2f()); };
}

// The SRTL records as text, one a line.
std::string srtl_records(const logreader::Log &log)
{
    std::ostringstream out;
    for (const logreader::Record &r : log.records) {
        if (r.name == "SRTL") {
            char line[128];
            snprintf(line, sizeof(line), "%u %u %u %.3f %.3f %.3f\n", unsigned(r["Active"].u), unsigned(r["NumPts"].u),
                     unsigned(r["Action"].u), r["N"].d, r["E"].d, r["D"].d);
            out << line;
        }
    }
    return out.str();
}

size_t count_action(const logreader::Log &log, NV_SmartRTL::SRTL_Actions action)
{
    return size_t(std::count_if(log.records.begin(), log.records.end(), [action](const logreader::Record &r) {
        return r.name == "SRTL" && r["Action"].u == action;
    }));
}

// Flies, cleans up and flies back by the points; the records go to `records_file`.
void flight(const std::string &records_file)
{
    on_board(Options{}, [&records_file](Rig &rig) {
        static NV_SmartRTL srtl(false);
        srtl.init();
        fly_path(rig, srtl);
        EXPECT_TRUE(rig.run_until([] { return srtl.request_thorough_cleanup(); }, 2000));

        std::vector<Vector3f> points;
        Vector3f p;
        while (srtl.pop_point(p)) {
            points.push_back(p);
        }
        ASSERT_GE(points.size(), 3u);
        const logreader::Log log = rig.log();
        const logreader::Record *first = nullptr;
        for (const logreader::Record &r : log.records) {
            if (r.name == "SRTL") {
                first = &r;
                break;
            }
        }
        ASSERT_NE(first, nullptr);
        const Vector3f home(float((*first)["N"].d), float((*first)["E"].d), float((*first)["D"].d));
        EXPECT_EQ(points.back(), home) << "home is the last point";
        // Relative to home, m north-east.
        std::vector<Vector2f> ne;
        for (const Vector3f &q : points) {
            ne.emplace_back(q.x - home.x, q.y - home.y);
        }
        EXPECT_LE(points.size(), 6u);
        EXPECT_LT((ne.front() - Vector2f(40, -10)).length(), 3.0f) << "the last point saved";
        bool crossing = false;
        for (const Vector2f &q : ne) {
            EXPECT_LT(q.x, 45.0f) << "the loop is cut out";
            EXPECT_FALSE(q.x > 3 && q.x < 37 && fabsf(q.y) < 3) << "the straight run keeps only its ends";
            crossing = crossing || (q - Vector2f(40, 0)).length() < 3.0f;
        }
        EXPECT_TRUE(crossing) << "the loop's midpoint where the path crossed itself";

        EXPECT_GT(count_action(log, NV_SmartRTL::SRTL_POINT_ADD), 30u);
        EXPECT_GT(count_action(log, NV_SmartRTL::SRTL_POINT_SIMPLIFY), 0u);
        EXPECT_GT(count_action(log, NV_SmartRTL::SRTL_POINT_PRUNE), 0u);
        std::ofstream(records_file) << srtl_records(log);
    });
}

TEST(SmartRTLFlight, CleanedPathLeadsHomeAndTwoFlightsLogTheSame)
{
    char folder[] = "/tmp/raviri-srtl-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string first = std::string(folder) + "/first.txt";
    const std::string second = std::string(folder) + "/second.txt";
    flight(first);
    flight(second);
    std::stringstream a, b;
    a << std::ifstream(first).rdbuf();
    b << std::ifstream(second).rdbuf();
    EXPECT_FALSE(a.str().empty());
    EXPECT_EQ(a.str(), b.str());
    unlink(first.c_str());
    unlink(second.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace flight_test
