// The mission state machine with a scripted vehicle: jumps and their counters, the ends
// of the next-command search, setting the current command, resuming with and without
// rewind, the landing sequence, the takeoff queries and the change detector.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "control/mission/mission_change_detector.h"
#include "tests/control/mission/mission_fixture.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using namespace mission_test;
using Indices = std::vector<uint16_t>;

// The vehicle's side: notes the navigation commands started, completes them as told.
struct Vehicle {
    // Indices of the navigation commands alone, in the order they were started. Most tests compare
    // this list with the route they expect, so a repeated index means that the command was flown
    // again.
    Indices nav_started;
    // Whole copies, do commands included, so a test can look at the location a command was started
    // with. The resume test needs this, because a rewound command keeps its index but gets another
    // location.
    std::vector<Cmd> started;
    // By default a command is complete at the first check, so each update moves the mission on by
    // one navigation command. A test that returns false here holds the mission where it is.
    std::function<bool(const Cmd &)> verify = [](const Cmd &) { return true; };
    int completed = 0;

    bool start(const Cmd &cmd)
    {
        started.push_back(cmd);
        if (NV_Mission::is_nav_cmd(cmd)) {
            nav_started.push_back(cmd.index);
        }
        return true;
    }
    bool verify_cmd(const Cmd &cmd) { return verify(cmd); }
    void complete() { completed++; }

    void attach()
    {
        // The callbacks keep a pointer to this object, so it has to stay alive and in place until
        // they are replaced.
        mission().set_callbacks(NV_Mission::CommandFn::bind<Vehicle, &Vehicle::start>(this),
                                NV_Mission::CommandFn::bind<Vehicle, &Vehicle::verify_cmd>(this),
                                Functor::bind<Vehicle, &Vehicle::complete>(this));
    }
};

// The vehicle's position for the mission.
Location vehicle_at;
bool have_position = true;
bool vehicle_location(Location &loc)
{
    // The position is written even when the result is false, so only the return value tells the
    // mission whether it may use it.
    loc = vehicle_at;
    return have_position;
}

Location north_of_home(float north_m, float alt_m = 20)
{
    // Altitudes are held in centimetres: the default of 20 m becomes 2000, relative to home.
    Location loc(HOME_LAT, HOME_LNG, int32_t(alt_m * 100), Location::AltFrame::ABOVE_HOME);
    loc.offset(north_m, 0);
    return loc;
}

Cmd with_location(uint16_t id, const Location &loc)
{
    // Starts from zeros, so p1 and whatever the location does not fill compare equal between
    // commands built alike.
    Cmd cmd{};
    cmd.id = id;
    cmd.set_location(loc);
    return cmd;
}
Cmd wp(float north_m, float alt_m = 20) { return with_location(16, north_of_home(north_m, alt_m)); }
Cmd with_content(uint16_t id, uint16_t a, int16_t b)
{
    Cmd cmd{};
    cmd.id = id;
    // The first parameter takes content bytes 0 and 1, the second bytes 2 and 3. For a jump these
    // are the target index and the repeat count, for a tag the tag number and an unused 0.
    memcpy(cmd.content, &a, 2);
    memcpy(cmd.content + 2, &b, 2);
    return cmd;
}
Cmd jump(uint16_t target, int16_t repeat) { return with_content(177, target, repeat); }
Cmd tag(uint16_t t) { return with_content(600, t, 0); }
Cmd jump_tag(uint16_t t, int16_t repeat) { return with_content(601, t, repeat); }
Cmd plain(uint16_t id, uint16_t p1 = 0)
{
    Cmd cmd{};
    cmd.id = id;
    cmd.p1 = p1;
    return cmd;
}

// Home, then `cmds` at indices 1, 2, ...
void load(const std::vector<Cmd> &cmds)
{
    // A failed assertion returns from this helper only; the calling test runs on with whatever was
    // loaded up to then.
    ASSERT_TRUE(mission().clear());
    // Home takes index 0, which makes cmds[0] index 1. The jump targets and expected indices in
    // the tests count on that.
    Cmd home = wp(0);
    ASSERT_TRUE(mission().add_cmd(home));
    // Taken by value because add_cmd writes the index it assigned into the command it is given,
    // and the list is const.
    for (Cmd cmd : cmds) {
        ASSERT_TRUE(mission().add_cmd(cmd));
    }
}

// Starts the mission and steps it until it ends or `max_updates` passed.
void fly(int max_updates = 100)
{
    // Starting already issues the first navigation command; the updates below only bring the later
    // ones. fly(1) on plain waypoints that complete at once therefore starts two of them.
    mission().start();
    // The limit matters for missions that never end by themselves, such as one with an unlimited
    // jump or a vehicle that never reports completion.
    for (int i = 0; i < max_updates && mission().state() == NV_Mission::State::RUNNING; i++) {
        mission().update();
    }
}

// Matches whole texts, so "Mission: 3 Jump 1/2" is not found by looking for a part of it.
bool heard(const std::string &text) { return std::count(texts().begin(), texts().end(), text) > 0; }
size_t times_heard(const std::string &text) { return size_t(std::count(texts().begin(), texts().end(), text)); }

// Runs `body` with a fresh mission store, a vehicle attached and the position source.
void with_mission(const std::function<void(Vehicle &)> &body)
{
    run([&body] {
        mission().init();
        Vehicle vehicle;
        vehicle.attach();
        // Position and availability are globals that tests change, so both are put back before
        // each body. Without this a test that took the position away would affect the next one.
        vehicle_at = north_of_home(0);
        have_position = true;
        NV_Mission::set_location_source(vehicle_location);
        body(vehicle);
        // The vehicle is local to this function, so the bound callbacks must go before it does. A
        // failed ASSERT inside the body returns from the body alone, and this part still runs.
        NV_Mission::set_location_source(nullptr);
        mission().set_callbacks({}, {}, {});
    });
}

TEST(MissionRun, JumpRepeatCounts)
{
    struct Case {
        int16_t repeat;
        Indices flown;
        std::vector<std::string> jump_texts;
    };
    // A repeat count of n gives n + 1 passes over the waypoints before the jump. With 2, the jump
    // at 3 is taken twice: 1 2, 1 2, 1 2, then on to 4. With 0 it is never taken and says nothing.
    const Case cases[] = {
        {2, {1, 2, 1, 2, 1, 2, 4}, {"Mission: 3 Jump 1/2", "Mission: 3 Jump 2/2"}},
        {1, {1, 2, 1, 2, 4}, {"Mission: 3 Jump 1/1"}},
        {0, {1, 2, 4}, {}},
    };
    for (const Case &c : cases) {
        with_mission([&c](Vehicle &v) {
            load({wp(100), wp(200), jump(1, c.repeat), wp(300)});
            fly();
            EXPECT_EQ(v.nav_started, c.flown) << c.repeat;
            EXPECT_EQ(v.completed, 1);
            EXPECT_EQ(mission().state(), NV_Mission::State::COMPLETE);
            std::vector<std::string> jumps;
            // Other mission texts may come in between, so only those about jumps are compared, in
            // their order.
            for (const std::string &t : texts()) {
                if (t.find(" Jump ") != std::string::npos) {
                    jumps.push_back(t);
                }
            }
            EXPECT_EQ(jumps, c.jump_texts);
        });
    }
    // -1: for ever.
    with_mission([](Vehicle &v) {
        load({wp(100), wp(200), jump(1, -1), wp(300)});
        // Each round of 1 and 2 takes two updates, so the tenth jump comes at update 20 and 40
        // updates leave ample room for its text.
        fly(40);
        EXPECT_EQ(mission().state(), NV_Mission::State::RUNNING);
        EXPECT_TRUE(heard("Mission: 3 Jump 10/unlimited"));
        EXPECT_EQ(std::count(v.nav_started.begin(), v.nav_started.end(), 4), 0);
    });
}

TEST(MissionRun, SearchesThatEndTheMission)
{
    // Each jump points to the index right behind itself, so taking it and stepping past it lead to
    // the same place. What decides the outcome is only how many jumps one search gets through.
    std::vector<Cmd> chain_64, chain_65;
    for (uint16_t i = 2; i < 2 + 64; i++) {
        chain_64.push_back(jump(uint16_t(i + 1), 1));
    }
    for (uint16_t i = 2; i < 2 + 65; i++) {
        chain_65.push_back(jump(uint16_t(i + 1), 1));
    }
    struct Case {
        const char *name;
        std::vector<Cmd> after_first_wp;
        Indices flown;
    };
    // A search that finds nothing ends the mission as completed, even with a waypoint left behind
    // the jump, as in the first three rows. In the tag row the tag is at 2 and the jump at 4: the
    // single repeat goes to 2, and the next navigation command from there is 3, so 3 is flown
    // twice before 5.
    std::vector<Case> cases = {
        {"jump to 0", {jump(0, 1), wp(200)}, {1}},
        {"jump past the end", {jump(9, 1), wp(200)}, {1}},
        {"tag missing", {jump_tag(7, 1), wp(200)}, {1}},
        {"tag found", {tag(7), wp(200), jump_tag(7, 1), wp(300)}, {1, 3, 3, 5}},
        {"64 jumps followed", chain_64, {1, 66}},
        {"65th jump refused", chain_65, {1}},
    };
    // The 64 jumps fill indices 2 to 65, which puts this waypoint at 66, the index expected above.
    // With 65 jumps it is at 67 and is never reached.
    cases[4].after_first_wp.push_back(wp(200));
    cases[5].after_first_wp.push_back(wp(200));
    for (const Case &c : cases) {
        with_mission([&c](Vehicle &v) {
            std::vector<Cmd> cmds{wp(100)};
            cmds.insert(cmds.end(), c.after_first_wp.begin(), c.after_first_wp.end());
            load(cmds);
            fly();
            EXPECT_EQ(v.nav_started, c.flown) << c.name;
            EXPECT_EQ(v.completed, 1) << c.name;
        });
    }
    // Jumps into each other: the uncounted search gives up instead of looping.
    with_mission([](Vehicle &) {
        load({wp(100), jump(3, 5), jump(2, 5)});
        Cmd cmd;
        // From 2 the search goes to 3, back to 2 and so on, without ever meeting a navigation
        // command.
        EXPECT_FALSE(mission().get_next_nav_cmd(2, cmd));
        // The search includes the index it is given: asked from 1, it returns the waypoint at 1
        // itself and does not reach the jumps.
        EXPECT_TRUE(mission().get_next_nav_cmd(1, cmd));
        EXPECT_EQ(cmd.index, 1);
    });
}

TEST(MissionRun, FifteenJumpsAreTrackedTheSixteenthIsNeverTaken)
{
    with_mission([](Vehicle &v) {
        std::vector<Cmd> cmds;
        Indices expected;
        for (uint16_t k = 0; k < 16; k++) {
            // Waypoint k is at 1 + 2k with its jump right behind it, aimed back at it. For k = 15
            // that is waypoint 31 and jump 32, which leaves 33 for the last waypoint.
            const uint16_t at = uint16_t(1 + 2 * k);
            cmds.push_back(wp(100.0f * (k + 1)));
            cmds.push_back(jump(at, 1));
            expected.push_back(at);
            // A jump that has a counter makes its waypoint fly twice. The one beyond the limit is
            // passed over, so waypoint 31 is flown once.
            if (k < NV_Mission::JUMP_TRACKING_MAX) {
                expected.push_back(at);
            }
        }
        cmds.push_back(wp(5000));
        expected.push_back(33);
        load(cmds);
        fly();
        EXPECT_EQ(v.nav_started, expected);
    });
}

TEST(MissionRun, SetCurrentCommand)
{
    with_mission([](Vehicle &v) {
        load({wp(100), wp(200), jump(1, 2), wp(300)});
        mission().start();
        mission().update();
        mission().update();  // back at 1 after "Jump 1/2"
        ASSERT_EQ(v.nav_started, (Indices{1, 2, 1}));
        // 0: from the first command with the jump counters reset.
        EXPECT_TRUE(mission().set_current_cmd(0));
        // Steps by hand because fly() would start the mission again and add another command to the
        // list.
        for (int i = 0; i < 20 && mission().state() == NV_Mission::State::RUNNING; i++) {
            mission().update();
        }
        // The first three entries are from before the reset. Setting 0 starts 1 at once, and the
        // full two repeats follow, although one had been used already.
        EXPECT_EQ(v.nav_started, (Indices{1, 2, 1, 1, 2, 1, 2, 1, 2, 4}));
        // Heard once before the reset and once after it; the second repeat is reached only after
        // it.
        EXPECT_EQ(times_heard("Mission: 3 Jump 1/2"), 2u);
        EXPECT_EQ(times_heard("Mission: 3 Jump 2/2"), 1u);
        EXPECT_FALSE(mission().set_current_cmd(5));  // past the end

        // Stopped: loaded without starting, started by the resume.
        mission().stop();
        v.nav_started.clear();
        EXPECT_TRUE(mission().set_current_cmd(2));
        EXPECT_EQ(mission().state(), NV_Mission::State::STOPPED);
        EXPECT_EQ(mission().get_current_nav_index(), 2);
        EXPECT_TRUE(v.nav_started.empty());
        mission().resume();
        EXPECT_EQ(v.nav_started, (Indices{2}));

        // Home alone: nothing to set.
        load({});
        // Home at index 0 does not count as a command that can be made current.
        EXPECT_FALSE(mission().set_current_cmd(0));
    });
}

TEST(MissionRun, ResumeRewindsAlongThePathFlown)
{
    with_mission([](Vehicle &v) {
        // 30 m of rewind; waypoints every 100 m north, climbing 10 m each.
        load({plain(215, 30), wp(100, 10), wp(200, 20), wp(300, 30), wp(400, 40)});
        // The distance command at 1 is not a navigation command, so it is carried out on the way
        // and the first waypoint started is 2.
        mission().start();
        EXPECT_TRUE(heard("Resume repeat dist set to 30 m"));
        mission().update();
        mission().update();  // on the way to 4 (300 m)
        ASSERT_EQ(v.nav_started, (Indices{2, 3, 4}));
        vehicle_at = north_of_home(220, 22);
        // Keeps waypoint 4 unfinished, so the next update sees the vehicle on the leg from 3 to 4
        // and does not move on.
        v.verify = [](const Cmd &) { return false; };
        mission().update();  // notes the position
        mission().stop();
        mission().resume();
        // 30 m back from 220 m: 190 m, on the leg from 2 to 3, at its altitude there.
        ASSERT_EQ(v.started.back().index, 2);
        // From 220 m back to waypoint 3 at 200 m uses 20 m of the 30, the other 10 m lie on the
        // leg before. That leg climbs from 10 m to 20 m over 100 m, so 90 m along it the altitude
        // is 19 m, stored as 1900.
        const Location resumed = v.started.back().location();
        EXPECT_NEAR(north_of_home(0).get_distance(resumed), 190, 0.5);
        EXPECT_NEAR(resumed.alt, 1900, 2);
        EXPECT_EQ(mission().get_current_nav_index(), 2);
        // Completing again: the first update starts 3, the second 4, the interrupted waypoint. The
        // text belongs to that second step.
        v.verify = [](const Cmd &) { return true; };
        mission().update();
        EXPECT_FALSE(heard("Mission: Returned to interrupted WP"));
        mission().update();
        EXPECT_EQ(v.nav_started, (Indices{2, 3, 4, 2, 3, 4}));
        EXPECT_TRUE(heard("Mission: Returned to interrupted WP"));
    });
}

TEST(MissionRun, ResumeWithoutRewind)
{
    struct Case {
        const char *name;
        uint16_t repeat_dist;
        int updates;  // before the stop
    };
    // The first row is stopped on the way to 4 but has no distance to go back. The second has a
    // distance, but is stopped on the way to 2, the first waypoint, with no flown leg behind it.
    const Case cases[] = {
        {"no repeat distance", 0, 2},
        {"one waypoint passed", 30, 0},
    };
    for (const Case &c : cases) {
        with_mission([&c](Vehicle &v) {
            load({plain(215, c.repeat_dist), wp(100), wp(200), wp(300)});
            mission().start();
            for (int i = 0; i < c.updates; i++) {
                mission().update();
            }
            // A copy, taken before the stop, so that nothing the resume does can change what it is
            // compared with.
            const Cmd interrupted = mission().get_current_nav_cmd();
            vehicle_at = north_of_home(50);
            mission().stop();
            // Emptied so that the last entry can only come from the resume.
            v.started.clear();
            mission().resume();
            ASSERT_FALSE(v.started.empty()) << c.name;
            // Compares the whole command: a start at the same index but with a moved location
            // would fail.
            EXPECT_EQ(v.started.back(), interrupted) << c.name;
        });
    }
}

TEST(MissionRun, LandingSequenceNearestStart)
{
    with_mission([](Vehicle &v) {
        const Location empty;
        load({wp(100),                                  // 1
              with_location(189, north_of_home(1000)),  // 2: 800 m away
              wp(1100), plain(21),                      // 3, 4
              with_location(189, empty),                // 5: where 6 is, 100 m away
              wp(300), plain(21),                       // 6, 7
              with_location(189, north_of_home(300)),   // 8: as far as 5
              plain(21)});
        // Candidates 5 and 8 are both 100 m from here, and the earlier one wins the tie. Number 2
        // is 800 m away.
        vehicle_at = north_of_home(200);
        EXPECT_EQ(mission().get_landing_sequence_start(), 5);
        // Much higher than the vehicle: farther in three dimensions.
        load({with_location(189, north_of_home(250, 300)), plain(21), with_location(189, north_of_home(100)),
              plain(21)});
        // The first start is only 50 m away over the ground but 280 m higher, about 284 m in all.
        // The second is 100 m away at the vehicle's altitude, so it is nearer.
        EXPECT_EQ(mission().get_landing_sequence_start(), 3);

        mission().start();
        v.nav_started.clear();
        EXPECT_TRUE(mission().jump_to_landing_sequence());
        EXPECT_TRUE(heard("Landing sequence start"));
        EXPECT_TRUE(mission().get_in_landing_sequence_flag());
        // The sequence start at 3 is not a navigation command, so the first one flown after the
        // jump is the landing at 4.
        EXPECT_EQ(v.nav_started, (Indices{4}));

        // Stopped: resumed at the landing.
        mission().stop();
        v.nav_started.clear();
        EXPECT_TRUE(mission().jump_to_landing_sequence());
        EXPECT_EQ(mission().state(), NV_Mission::State::RUNNING);
        EXPECT_EQ(v.nav_started, (Indices{4}));

        // Without a position no start can be called nearest, so the jump is refused and announced.
        have_position = false;
        EXPECT_FALSE(mission().jump_to_landing_sequence());
        EXPECT_TRUE(heard("Unable to start landing sequence"));
    });
}

TEST(MissionRun, TakeoffQueries)
{
    struct Case {
        const char *name;
        std::vector<Cmd> cmds;
        bool starts_with_takeoff;
    };
    // Commands that do not move the vehicle, here a delay and a do command, may come before the
    // takeoff, and a jump is followed to its target. A waypoint before the takeoff makes the
    // answer false.
    const Case cases[] = {
        {"takeoff", {plain(22), wp(100)}, true},
        {"vtol takeoff", {with_location(84, north_of_home(0)), wp(100)}, true},
        {"delay first", {plain(93), plain(22)}, true},
        {"do command first", {plain(183), plain(22)}, true},
        {"jump to a takeoff", {jump(3, 1), wp(100), plain(22)}, true},
        {"waypoint first", {wp(100), plain(22)}, false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        with_mission([&c](Vehicle &) {
            load(c.cmds);
            EXPECT_EQ(mission().starts_with_takeoff_cmd(), c.starts_with_takeoff) << c.name;
        });
    }
    with_mission([](Vehicle &v) {
        load({plain(22), plain(21), plain(22), wp(100)});
        // The landing at 2 never completes, so the mission stays on it with a takeoff following at
        // 3.
        v.verify = [](const Cmd &cmd) { return cmd.id != 21; };
        fly(2);
        ASSERT_EQ(mission().get_current_nav_index(), 2);
        EXPECT_FALSE(mission().continue_after_land_check_for_takeoff());
        // The same mission now gives the other answer: the option is looked at when the question
        // is asked, without another init().
        test_board::set_param("MIS_OPTIONS", 4);
        EXPECT_TRUE(mission().continue_after_land_check_for_takeoff());
    });
}

TEST(MissionRun, ChangeDetectorSeesEditsAheadOnly)
{
    with_mission([](Vehicle &v) {
        // The navigation commands are 1, 2, 4, 5 and 6; index 3 is a do command. The expectations
        // below depend on that gap.
        load({wp(100), wp(200), plain(183), wp(300), wp(400), wp(500)});
        v.verify = [](const Cmd &) { return false; };
        fly(1);
        NV_Mission_ChangeDetector detector;
        EXPECT_FALSE(detector.check_for_mission_change());  // first look: the index moved
        EXPECT_FALSE(detector.check_for_mission_change());
        auto edit = [](uint16_t index, const Cmd &cmd) {
            // Lets time pass first, so that no edit falls on the same clock reading as the one
            // before.
            test_board::scheduler().delay(1);
            ASSERT_TRUE(mission().replace_cmd(index, cmd));
        };
        // Kept: the current command 1 and the next two, 2 and 4.
        edit(4, wp(333));
        // Reporting a change also takes it in: the later checks return false until another edit
        // touches the kept commands.
        EXPECT_TRUE(detector.check_for_mission_change());
        edit(3, plain(183, 7));  // a do command between them
        EXPECT_FALSE(detector.check_for_mission_change());
        edit(5, wp(444));  // the fourth navigation command
        EXPECT_FALSE(detector.check_for_mission_change());
        edit(2, wp(222));
        EXPECT_TRUE(detector.check_for_mission_change());
        // A new current command with an edit: not a change of the mission ahead.
        edit(5, wp(445));
        v.verify = [](const Cmd &) { return true; };
        // Moves on from 1 to 2, so the kept commands become 2, 4 and 5. The edit of 5 is now among
        // them, but it comes along with the new current index and is not reported.
        mission().update();
        EXPECT_FALSE(detector.check_for_mission_change());
        // Fewer commands ahead.
        test_board::scheduler().delay(1);
        // Leaves indices 0 to 4. Behind the current command 2 only 4 remains, where 4 and 5 had
        // been noted.
        mission().truncate(5);
        EXPECT_TRUE(detector.check_for_mission_change());
    });
}

}  // namespace
