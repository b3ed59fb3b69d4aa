// The parameter protocol end to end: list download, single reads, guarded writes and
// values that survive a reboot.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>

#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

// The name field has no terminating zero when the name fills it completely, so the length is
// bounded by the field's size.
std::string name_of(const mavlink_param_value_t &p)
{
    return std::string(p.param_id, strnlen(p.param_id, sizeof(p.param_id)));
}

using Answers = std::vector<std::pair<std::string, float>>;

// A vehicle with one ground station already connected. The traffic of the start-up is cleared, so
// a test sees only the answers to its own requests.
struct ParamLink {
    ParamLink() : peer(v.ports.port[0])
    {
        v.start_with(peer, mavlink_heartbeat_t{}, 1100);
        peer.clear();
    }
    void set(const char *name, float value)
    {
        mavlink_param_set_t p{};
        p.param_value = value;
        send_named(MAVLINK_MSG_ID_PARAM_SET, p, name);
    }
    // An index of -1 selects by name; with an index of 0 or more the name is not used.
    void read(const char *name, int16_t index)
    {
        mavlink_param_request_read_t r{};
        r.param_index = index;
        send_named(MAVLINK_MSG_ID_PARAM_REQUEST_READ, r, name);
    }
    // Sends a request about the parameter `name` to the vehicle's autopilot.
    template <typename T>
    void send_named(uint32_t msgid, T request, const char *name)
    {
        request.target_system = 1;
        request.target_component = 1;
        // strncpy() pads a short name with zeros and leaves a name of full length without a
        // terminator, which is what the field expects and what name_of() allows for.
        strncpy(request.param_id, name, sizeof(request.param_id));
        peer.send(msgid, request);
    }
    std::vector<mavlink_param_value_t> values() const
    {
        return peer.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE);
    }
    // The PARAM_VALUE answers received, name and value, in order.
    Answers answers() const
    {
        Answers out;
        for (const mavlink_param_value_t &v : values()) {
            out.emplace_back(name_of(v), v.param_value);
        }
        return out;
    }

    // Declared before the peer, which is built from the vehicle's port.
    Vehicle v;
    Peer peer;
};

TEST(GcsParams, ListStreamsEveryParameterOnceWithIndexAndCount)
{
    in_board([] {
        ParamLink l;
        mavlink_param_request_list_t req{1, 1};
        l.peer.send(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, req);
        // At five values per 100 ms, 3 s is enough for 150 parameters; a table larger than that
        // would need a longer run.
        l.v.run(3000);

        const uint16_t count = NV_Param::count_parameters();
        const auto values = l.values();
        ASSERT_EQ(values.size(), count);
        std::map<std::string, float> by_name;
        for (uint16_t i = 0; i < values.size(); i++) {
            EXPECT_EQ(values[i].param_index, i);
            EXPECT_EQ(values[i].param_count, count);
            by_name[name_of(values[i])] = values[i].param_value;
        }
        // A repeated name would overwrite its entry in the map and make it smaller than the list.
        EXPECT_EQ(by_name.size(), count) << "no name twice";
        EXPECT_FLOAT_EQ(by_name.at("GAIN"), 0.5f);
        EXPECT_FLOAT_EQ(by_name.at("SR0_EXTRA3"), 0.0f);
        EXPECT_EQ(values[0].param_type, 4) << "INT16";
        // Without flow control at most five per 100 ms pass.
        const std::vector<uint64_t> t = l.peer.times(MAVLINK_MSG_ID_PARAM_VALUE);
        // Times are in microseconds and the division drops the remainder: 23 parameters would give
        // 23 / 5 - 1 = 3 gaps, so at least 300000 us between the first and last value.
        EXPECT_GE(t.back() - t.front(), uint64_t(count / 5 - 1) * 100000);
        EXPECT_EQ(l.peer.rx_status.rx_drop_count, 0u);
    });
}

TEST(GcsParams, SingleReadsByNameAndIndex)
{
    in_board([] {
        ParamLink l;
        // Four requests, two of which can be answered: a known name and a valid index. The other
        // two must produce nothing, not an error value.
        l.read("COUNT", -1);
        l.read("NO_SUCH_PARAM", -1);
        l.read("", 1);
        l.read("", 30000);
        l.v.run(500);
        const auto values = l.values();
        ASSERT_EQ(values.size(), 2u) << "unknown names and indexes get no reply";
        EXPECT_EQ(name_of(values[0]), "COUNT");
        EXPECT_FLOAT_EQ(values[0].param_value, 100.0f);
        // A read by name is answered with the highest 16-bit index, meaning "not given"; a read by
        // index returns that index.
        EXPECT_EQ(values[0].param_index, UINT16_MAX);
        EXPECT_EQ(values[0].param_type, 6) << "INT32";
        EXPECT_EQ(name_of(values[1]), "SYSID_THISMAV");
        EXPECT_EQ(values[1].param_index, 1);
        EXPECT_EQ(values[1].param_count, NV_Param::count_parameters());
    });
}

TEST(GcsParams, SetSavesAndAnswersAndSurvivesAReboot)
{
    in_board([] {
        {
            ParamLink l;
            l.set("GAIN", 0.75f);
            l.set("COUNT", 42.4f);
            l.set("SR0_EXTRA1", 4.0f);
            l.set("NOPE", 1.0f);
            l.v.run(500);
            EXPECT_FLOAT_EQ(params().gain.get(), 0.75f);
            EXPECT_EQ(params().count.get(), 42);
            // The answers follow the order of the writes and carry the value as stored: COUNT is
            // an integer, so 42.4 comes back as 42. The unknown name gets no answer.
            EXPECT_EQ(l.answers(), (Answers{{"GAIN", 0.75f}, {"COUNT", 42.0f}, {"SR0_EXTRA1", 4.0f}}));
            // A value that is no number changes nothing and is answered with the value
            // kept, so that the ground station need not wait for its time-out.
            l.peer.clear();
            l.set("GAIN", INFINITY);
            l.set("COUNT", NAN);
            l.v.run(500);
            EXPECT_FLOAT_EQ(params().gain.get(), 0.75f);
            EXPECT_EQ(params().count.get(), 42);
            EXPECT_EQ(l.answers(), (Answers{{"GAIN", 0.75f}, {"COUNT", 42.0f}}));

            // Reboot: RAM back to the table defaults, then loaded from storage. The
            // stream rates live in the vehicle's link, so it stays for the check.
            reset_param_values();
            // The table is set up again before loading, so that stored values find the variables
            // they belong to.
            NV_Param::setup();
            NV_Param::load_all();
            EXPECT_FLOAT_EQ(params().gain.get(), 0.75f);
            EXPECT_EQ(params().count.get(), 42);
            float sr;
            ASSERT_TRUE(NV_Param::get("SR0_EXTRA1", sr));
            EXPECT_FLOAT_EQ(sr, 4.0f);
        }
    });
}

TEST(GcsParams, InternalAndReadOnlyParametersAreRefused)
{
    in_board([] {
        ParamLink l;
        // The overlay sets COUNT to 7 and marks it read-only, so a refused write of 8 can be told
        // from both the default and the new value.
        const std::string overlay = "COUNT 7 @READONLY\n";
        NV_Param::load_param_defaults(overlay.data(), int32_t(overlay.size()), true);
        l.set("IU_INTERNAL", 9.0f);
        l.set("COUNT", 8.0f);
        l.v.run(500);
        EXPECT_FLOAT_EQ(params().internal.get(), 3.0f);
        EXPECT_EQ(params().count.get(), 7);
        EXPECT_EQ(l.peer.texts(), (std::vector<std::string>{"Param write denied (IU_INTERNAL)", "Param write denied (COUNT)"}));
        const auto values = l.values();
        ASSERT_EQ(values.size(), 2u);
        // A refused write is still answered with the value kept, so the station does not go on
        // showing the one it tried to set.
        EXPECT_FLOAT_EQ(values[0].param_value, 3.0f);
        EXPECT_FLOAT_EQ(values[1].param_value, 7.0f);
        for (const auto &t : l.peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
            EXPECT_EQ(t.severity, MAV_SEVERITY_WARNING);
        }

        // BRD_OPTIONS bit 2 lets internal parameters be written.
        ASSERT_TRUE(NV_Param::set_and_save_by_name("BRD_OPTIONS", 4));
        l.set("IU_INTERNAL", 9.0f);
        l.v.run(500);
        EXPECT_FLOAT_EQ(params().internal.get(), 9.0f);
    });
}

TEST(GcsParams, EnablingAGroupChangesTheCount)
{
    in_board([] {
        ParamLink l;
        const uint16_t before = NV_Param::count_parameters();
        l.set("EXTRA_ENABLE", 1.0f);
        l.v.run(500);
        // Enabling the group makes two more parameters visible, and the answer to the write must
        // already carry the new total, not the one from before.
        EXPECT_EQ(NV_Param::count_parameters(), before + 2);
        ASSERT_FALSE(l.values().empty());
        EXPECT_EQ(l.values().back().param_count, before + 2);
    });
}

TEST(GcsParams, ReadRequestsBeyondTheQueueAreDropped)
{
    in_board([] {
        ParamLink l;
        for (int i = 0; i < 25; i++) {
            // All 25 requests are sent before the vehicle runs, so they arrive as one burst. The
            // indexes go round 0 to 4, which all exist, so a missing answer can only come from the
            // queue.
            l.read("", int16_t(i % 5));
        }
        l.v.run(1000);
        // The queue holds 20, and the 5 requests beyond it get no answer, even though the run is
        // long enough for them.
        EXPECT_EQ(l.values().size(), 20u);
    });
}

}  // namespace
