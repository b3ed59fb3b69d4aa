// Flip and Throw flown on the host board against the world's truth: a flip by the
// auxiliary switch and its stick variants, its abandon and its refusals; a throw from the
// ground and a drop from a hand through their stages to a position hold, the detections
// that must not fire, and the hand-over.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Stage = ModeThrow::ThrowStage;

constexpr uint64_t EV_FLIP_START = 21;
constexpr uint64_t EV_FLIP_END = 22;
constexpr uint64_t ERR_SUBSYSTEM_FLIP = 13;
constexpr uint64_t ERR_FLIP_ABANDONED = 2;
// The auxiliary switch of the flip.
constexpr int FLIP_CHANNEL = 7;

double seconds(uint64_t us)
{
    return double(us) * 1e-6;
}

// The angles (deg) the truth turned through about the body's roll and pitch axes while the
// vehicle stayed in Flip.
struct Turned {
    double roll_deg = 0;
    double pitch_deg = 0;
};

Turned fly_out_flip(Flight &f)
{
    Turned turned;
    for (int step = 0; step < 400 && raviri.flightmode->mode_number() == Mode::Number::FLIP; step++) {
        f.board.run(10 * MS);
        turned.roll_deg += f.rates_dps().roll_dps * 0.01;
        turned.pitch_deg += f.rates_dps().pitch_dps * 0.01;
    }
    return turned;
}

// Flip entered as the switch would, with the pilot's roll and pitch control values at that
// moment.
bool start_flip(Flight &f, int16_t roll_in, int16_t pitch_in)
{
    bool entered = false;
    f.board.in_loop([&] {
        raviri.channel_roll->set_control_in(roll_in);
        raviri.channel_pitch->set_control_in(pitch_in);
        entered = raviri.set_mode(Mode::Number::FLIP, ModeReason::RC_SWITCH);
    });
    return entered;
}

bool logged_mode(const logreader::Log &log, uint64_t mode, uint64_t reason)
{
    for (const logreader::Record *r : logreader::records_named(log, "MODE")) {
        if ((*r)["ModeNum"].u == mode && (*r)["Rsn"].u == reason) {
            return true;
        }
    }
    return false;
}

// The switch flips the vehicle from AltHold: one whole roll to the right in the truth,
// then AltHold again with the flip's reason, still flying; the log holds the start and
// end events and the mode change.
TEST(FlipFlight, SwitchRollsOnceAndReturnsToAltHold)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.start(true);
        f.tx().set_channel(FLIP_CHANNEL, 1100);
        f.board.set_params({{"RC7_OPTION", 2}});
        hover_in_althold(f, 30.0);
        const double start_height = f.height_m();

        f.tx().set_channel(FLIP_CHANNEL, 1900);
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::FLIP; }, SECOND));
        const Turned turned = fly_out_flip(f);
        EXPECT_NEAR(turned.roll_deg, 360.0, 20.0);
        EXPECT_NEAR(turned.pitch_deg, 0.0, 20.0);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::ALT_HOLD);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::FLIP_DONE);
        f.tx().set_channel(FLIP_CHANNEL, 1100);
        f.board.run(3 * SECOND);
        EXPECT_NEAR(f.attitude().roll_deg, 0.0, 3.0);
        EXPECT_GT(f.height_m(), start_height - 10.0);
        EXPECT_FALSE(f.world().crash().crashed());

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        const std::vector<uint64_t> starts = event_times(log, EV_FLIP_START);
        const std::vector<uint64_t> ends = event_times(log, EV_FLIP_END);
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_LT(seconds(ends[0] - starts[0]), 2.5);
        EXPECT_TRUE(logged_mode(log, uint64_t(Mode::Number::ALT_HOLD), uint64_t(ModeReason::FLIP_DONE)));
        EXPECT_FALSE(logged_error(log, ERR_SUBSYSTEM_FLIP, ERR_FLIP_ABANDONED));
    }));
}

// The pitch stick beyond 300 picks a pitch flip, back for a pulled stick and forward for a
// pushed one; within it the roll stick's side picks the roll's direction.
TEST(FlipFlight, SticksAtEntryPickTheAxisAndDirection)
{
    struct Row {
        int16_t roll_in, pitch_in;
        double roll_deg, pitch_deg;  // turned in the truth
    };
    const Row rows[] = {
        {0, 301, 0, 360},
        {0, 300, 360, 0},
        {-200, 0, -360, 0},
        {0, -301, 0, -360},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("roll " + std::to_string(row.roll_in) + " pitch " + std::to_string(row.pitch_in));
        TempDir dir;
        store_params(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            hover_in_althold(f, 30.0);
            ASSERT_TRUE(start_flip(f, row.roll_in, row.pitch_in));
            const Turned turned = fly_out_flip(f);
            EXPECT_NEAR(turned.roll_deg, row.roll_deg, 25.0);
            EXPECT_NEAR(turned.pitch_deg, row.pitch_deg, 25.0);
            EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::ALT_HOLD);
            f.board.run(3 * SECOND);
            EXPECT_FALSE(f.world().crash().crashed());
            EXPECT_GT(f.height_m(), 15.0);
        }));
    }
}

// A flip that cannot turn (the vehicle held on a stand) is abandoned after 2.5 s; a stick
// pushed past 40 degrees abandons at once. Either way the vehicle is back in AltHold and
// the log has the abandon's error.
TEST(FlipFlight, AbandonedOnTimeoutAndOnLargeStick)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    struct Row {
        const char *name;
        bool held;
        double abandon_s;
    };
    const Row rows[] = {{"held on a stand", true, 2.5}, {"full roll stick", false, 0.0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
            f.start(true);
            hover_in_althold(f, 30.0);
            if (row.held) {
                f.world().hold(f.world().state().attitude);
            }
            ASSERT_TRUE(start_flip(f, 0, 0));
            const uint64_t start_us = f.board.now();
            if (!row.held) {
                f.sticks(1, 0, 0.5, 0);
            }
            ASSERT_TRUE(f.board.run_until(
                [] { return raviri.flightmode->mode_number() != Mode::Number::FLIP; }, 4 * SECOND));
            EXPECT_NEAR(seconds(f.board.now() - start_us), row.abandon_s, 0.1);
            EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::ALT_HOLD);
            f.sticks(0, 0, 0.5, 0);
            if (row.held) {
                f.world().release();
            }
            f.board.run(2 * SECOND);
            const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
            ASSERT_EQ(log.error, "");
            EXPECT_TRUE(logged_error(log, ERR_SUBSYSTEM_FLIP, ERR_FLIP_ABANDONED));
            EXPECT_TRUE(event_times(log, EV_FLIP_END).empty());
        }));
    }
}

// Flip refuses from a mode without flips, at zero throttle in Stabilize, with the roll
// stick at 40 degrees, on the ground and disarmed; the vehicle keeps its mode.
TEST(FlipFlight, Refusals)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        struct Row {
            const char *name;
            std::function<void()> set_up;
            int16_t roll_in;
            Mode::Number stays_in;
        };
        const Row rows[] = {
            {"disarmed", [] {}, 0, Mode::Number::STABILIZE},
            {"landed", [&] { f.arm(); f.board.run(2 * SECOND); }, 0, Mode::Number::STABILIZE},
            {"flying in Loiter",
             [&] {
                 ASSERT_TRUE(f.take_off_to(15.0));
                 ASSERT_TRUE(enter(f, Mode::Number::LOITER));
                 f.board.run(SECOND);
             },
             0, Mode::Number::LOITER},
            {"roll stick at 4000",
             [&] {
                 ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
                 f.board.run(SECOND);
             },
             4000, Mode::Number::ALT_HOLD},
            {"zero throttle in Stabilize",
             [&] {
                 ASSERT_TRUE(f.switch_to(STABILIZE_POS, Mode::Number::STABILIZE));
                 f.sticks(0, 0, 0, 0);
                 f.board.run(600 * MS);
             },
             0, Mode::Number::STABILIZE},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            row.set_up();
            f.board.gcs.clear();
            EXPECT_FALSE(start_flip(f, row.roll_in, 0));
            f.board.run(200 * MS);
            EXPECT_EQ(raviri.flightmode->mode_number(), row.stays_in);
            EXPECT_TRUE(heard(f.board, "Mode change to FLIP failed: init failed"));
        }
        f.sticks(0, 0, 0.5, 0);
    }));
}

// --- Throw -------------------------------------------------------------------------------

const std::vector<std::string> THROW_TEXTS = {"throw detected - spooling motors", "throttle is unlimited - uprighting",
                                              "uprighted - controlling height",
                                              "height achieved - controlling position"};

// The texts of `wanted` that the ground station heard, in the order it heard them.
std::vector<std::string> heard_in_order(const VehicleBoard &board, const std::vector<std::string> &wanted)
{
    std::vector<std::string> out;
    for (const std::string &text : status_texts(board.gcs)) {
        if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) {
            out.push_back(text);
        }
    }
    return out;
}

Stage throw_stage()
{
    return raviri.mode_throw.stage();
}

// Disarmed in Throw, then armed (on the ground by the sticks): waiting for the throw.
void wait_for_throw(Flight &f, const std::function<void()> &arm)
{
    ASSERT_TRUE(enter(f, Mode::Number::THROW));
    arm();
    ASSERT_TRUE(f.board.run_until([] { return throw_stage() == Stage::Detecting; }, SECOND));
}

// Throw's arming checks the GPS: its health, and its configuration, which the driver's
// walk through the receiver's settings completes some tens of seconds after finding it.
void wait_for_throw(Flight &f)
{
    ASSERT_TRUE(f.board.run_until(
        [] {
            uint8_t unconfigured = 0;
            return raviri.gps.is_healthy(0) && !raviri.gps.first_unconfigured_gps(unconfigured);
        },
        30 * SECOND));
    wait_for_throw(f, [&] { f.arm(); });
}

// A hand's throw: four times the weight upward for 0.35 s, about 10 m/s up.
void throw_up(Flight &f)
{
    const sim::world::World &w = f.world();
    f.world().push({0, 0, -4.0 * w.vehicle().mass_kg * 9.80665}, 0.35);
}

// Hovering at `height` in AltHold, taken in hand (held by the world), disarmed and
// waiting in Throw. Arming there moves home up to the hand: the ground station puts it
// back where the vehicle stood.
void in_hand_at(Flight &f, double height)
{
    Location ground;
    f.board.in_loop([&] { ASSERT_TRUE(raviri.ahrs.get_location(ground)); });
    hover_in_althold(f, height);
    f.world().hold(f.world().state().attitude);
    f.board.in_loop([] { raviri.arming.disarm(NV_Arming::Method::MAVLINK, false); });
    wait_for_throw(f, [&] { arm_forced(f); });
    f.board.in_loop([&] { ASSERT_TRUE(raviri.set_home(ground, false)); });
}

// Armed in Throw on the ground the motors wait stopped, or idling with THROW_MOT_START 1;
// arming is Throw's own, entering it armed is refused.
TEST(ThrowFlight, WaitsOnTheGroundWithTheMotorsStoppedOrIdleAndRefusesEntryWhileArmed)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        struct Row {
            float mot_start;
            NV_Motors::SpoolState spool;
        };
        for (const Row &row : {Row{0, NV_Motors::SpoolState::SHUT_DOWN}, Row{1, NV_Motors::SpoolState::GROUND_IDLE}}) {
            SCOPED_TRACE("THROW_MOT_START " + std::to_string(row.mot_start));
            f.board.set_params({{"THROW_MOT_START", row.mot_start}});
            f.board.gcs.clear();
            wait_for_throw(f);
            f.board.run(2 * SECOND);
            EXPECT_TRUE(heard(f.board, "waiting for throw"));
            EXPECT_EQ(throw_stage(), Stage::Detecting);
            EXPECT_EQ(raviri.motors->get_spool_state(), row.spool);
            EXPECT_TRUE(NV_Notify::flags.throw_pending);
            f.board.in_loop([] { raviri.arming.disarm(NV_Arming::Method::MAVLINK, false); });
            f.board.run(100 * MS);
            EXPECT_EQ(throw_stage(), Stage::Disarmed);
        }

        ASSERT_TRUE(enter(f, Mode::Number::STABILIZE));
        f.arm();
        f.board.gcs.clear();
        EXPECT_FALSE(enter(f, Mode::Number::THROW));
        f.board.run(200 * MS);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::STABILIZE);
        EXPECT_TRUE(heard(f.board, "Mode change to THROW failed: init failed"));
    }));
}

// Thrown up from the ground: the stages in order, each announced, the height held about
// 3 m above the catch and the position held; with THROW_NEXTMODE 5 the vehicle goes on in
// Loiter with the throw's reason, with 18 it stays holding in Throw. THRO records come at
// 10 Hz from the disarmed wait on, and at every stage change.
TEST(ThrowFlight, ThrownUpStabilisesThroughTheStagesAndHandsOver)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    struct Row {
        float next_mode;
        Mode::Number ends_in;
    };
    for (const Row &row : {Row{5, Mode::Number::LOITER}, Row{18, Mode::Number::THROW}}) {
        SCOPED_TRACE("THROW_NEXTMODE " + std::to_string(row.next_mode));
        TempDir dir;
        EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
            f.start(true);
            f.board.set_params({{"THROW_NEXTMODE", row.next_mode}});
            wait_for_throw(f);
            // Mid-stick, so that Loiter holds its height after the hand-over.
            f.sticks(0, 0, 0.5, 0);
            f.board.run(SECOND);
            throw_up(f);
            ASSERT_TRUE(f.board.run_until([] { return throw_stage() == Stage::HoldPosition; }, 10 * SECOND));
            f.board.run(5 * SECOND);
            EXPECT_EQ(heard_in_order(f.board, THROW_TEXTS), THROW_TEXTS);
            EXPECT_EQ(raviri.flightmode->mode_number(), row.ends_in);
            if (row.ends_in == Mode::Number::LOITER) {
                EXPECT_EQ(raviri.control_mode_reason, ModeReason::THROW_DONE);
            } else {
                EXPECT_EQ(throw_stage(), Stage::HoldPosition);
            }
            // Stabilised: level, still, a few metres up.
            EXPECT_NEAR(f.attitude().roll_deg, 0.0, 3.0);
            EXPECT_NEAR(f.attitude().pitch_deg, 0.0, 3.0);
            EXPECT_LT(fabs(f.climb_mps()), 0.3);
            EXPECT_LT(f.ground_speed_mps(), 0.3);
            EXPECT_GT(f.height_m(), 3.0);
            EXPECT_LT(f.height_m(), 10.0);
            EXPECT_FALSE(f.world().crash().crashed());

            const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
            ASSERT_EQ(log.error, "");
            const std::vector<const logreader::Record *> thro = logreader::records_named(log, "THRO");
            ASSERT_GT(thro.size(), 20u);
            std::vector<uint64_t> stages;
            uint64_t widest_gap_us = 0;
            for (size_t i = 0; i < thro.size(); i++) {
                const uint64_t stage = (*thro[i])["Stage"].u;
                if (stages.empty() || stages.back() != stage) {
                    stages.push_back(stage);
                }
                if (i > 0) {
                    widest_gap_us = std::max(widest_gap_us, (*thro[i])["TimeUS"].u - (*thro[i - 1])["TimeUS"].u);
                }
            }
            EXPECT_EQ(stages, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
            EXPECT_LE(widest_gap_us, 110000u);
            if (row.ends_in == Mode::Number::LOITER) {
                EXPECT_TRUE(logged_mode(log, 5, uint64_t(ModeReason::THROW_DONE)));
            }
        }));
    }
}

// Taken in hand at 20 m with THROW_TYPE 1 and the motors idling: let go only until it
// falls at 40 cm/s and caught again, nothing is detected; let go for good, the drop is
// caught and held a metre below where the vehicle was upright again.
TEST(ThrowFlight, DropFromTheHandIsCaughtButAShortSlipIsNot)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"THROW_TYPE", 1}, {"THROW_NEXTMODE", 18}, {"THROW_MOT_START", 1}});
        in_hand_at(f, 20.0);
        f.board.run(SECOND);

        f.world().release();
        ASSERT_TRUE(f.board.run_until([&] { return f.climb_mps() < -0.4; }, SECOND));
        f.world().hold(f.world().state().attitude);
        f.board.run(2 * SECOND);
        EXPECT_EQ(throw_stage(), Stage::Detecting);

        f.world().release();
        ASSERT_TRUE(f.board.run_until([] { return throw_stage() >= Stage::HeightStabilise; }, 5 * SECOND));
        const double upright_height = f.height_m();
        ASSERT_TRUE(f.board.run_until([] { return throw_stage() == Stage::HoldPosition; }, 10 * SECOND));
        f.board.run(5 * SECOND);
        EXPECT_NEAR(f.height_m(), upright_height - 1.0, 1.0);
        EXPECT_LT(fabs(f.climb_mps()), 0.3);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// A throw from the hand at 12 m: ignored under THROW_ALT_MAX 10, taken without a limit.
TEST(ThrowFlight, ThrowAboveTheHeightLimitIsIgnored)
{
    struct Row {
        float alt_max;
        bool detected;
    };
    for (const Row &row : {Row{10, false}, Row{0, true}}) {
        SCOPED_TRACE("THROW_ALT_MAX " + std::to_string(row.alt_max));
        TempDir dir;
        store_params(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            f.board.set_params({{"THROW_ALT_MAX", row.alt_max}});
            in_hand_at(f, 13.0);
            f.board.run(SECOND);
            EXPECT_GT(f.height_m(), 11.0);
            throw_up(f);
            f.board.run(800 * MS);
            EXPECT_EQ(throw_stage() != Stage::Detecting, row.detected);
            EXPECT_EQ(heard(f.board, "throw detected - spooling motors"), row.detected);
        }));
    }
}

}  // namespace
