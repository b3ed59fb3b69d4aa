// Routing between two ports: a ground station on serial 0 and a companion computer on
// serial 1.
#include <gtest/gtest.h>

#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

// Must differ from 1, which the cases below treat as this vehicle, and from 255, under which the
// ground station's route is learned.
constexpr uint8_t COMPANION = 2;

// The type comes back as mavtype in the learned route; the fixture passes 6 for a ground station
// and 18 for an onboard controller, MAVLink's MAV_TYPE numbers.
mavlink_heartbeat_t heartbeat(uint8_t type)
{
    mavlink_heartbeat_t hb{};
    hb.type = type;
    hb.mavlink_version = 3;
    return hb;
}

// Asks for HEARTBEAT every 500000 us, or 2 Hz. The request can be repeated, so the cases vary the
// target fields alone and tell from the acknowledgement whether the vehicle processed it.
mavlink_command_long_t command(uint8_t target_system, uint8_t target_component)
{
    mavlink_command_long_t c{};
    c.command = 511;  // SET_MESSAGE_INTERVAL
    c.param1 = 0;     // HEARTBEAT
    c.param2 = 500000;
    c.target_system = target_system;
    c.target_component = target_component;
    return c;
}

struct TwoPorts {
    // v is declared before both peers, because their initialisers already take its ports. Protocol
    // and options go in before start(), and the two heartbeats then teach the vehicle its routes,
    // so each test begins with a filled table.
    explicit TwoPorts(uint16_t port1_options = 0) : gcs_peer(v.ports.port[0]), companion(v.ports.port[1], COMPANION, 1)
    {
        v.ports.protocol[1] = 2;
        v.ports.options[1] = port1_options;
        v.peers = {&gcs_peer, &companion};
        v.start();
        gcs_peer.send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        companion.send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat(18));
        v.run(1100);
        // Frames from the start-up are dropped here, so the counts of received frames begin at
        // zero. The links' handled lists are not cleared.
        gcs_peer.clear();
        companion.clear();
    }
    size_t handled(uint8_t link, uint32_t msgid)
    {
        size_t n = 0;
        for (uint32_t id : v.front.link(link).handled) {
            n += id == msgid ? 1 : 0;
        }
        return n;
    }
    // Frames of one id that arrived at a peer from another system (forwarded).
    static size_t forwarded(const Peer &p, uint32_t msgid, uint8_t from)
    {
        // Matching the sender's system id as well leaves out the vehicle's own messages of the
        // same id, such as its own heartbeat.
        size_t n = 0;
        for (const mavlink_message_t &m : p.received) {
            n += m.msgid == msgid && m.sysid == from ? 1 : 0;
        }
        return n;
    }

    Vehicle v;
    Peer gcs_peer;
    Peer companion;
};

TEST(GcsRouting, RoutesAreLearnedAndHeartbeatsForwarded)
{
    in_board([] {
        TwoPorts t;
        const MAVLink_routing &routes = t.v.front.link(0).routing_table();
        // ASSERT leaves the lambda here if a route is missing, before index 1 is read. Index 0 is
        // the ground station because the fixture sends its heartbeat first.
        ASSERT_EQ(routes.route_count(), 2);
        EXPECT_EQ(routes.get_route(0).sysid, 255);
        EXPECT_EQ(routes.get_route(0).channel, 0);
        EXPECT_EQ(routes.get_route(1).sysid, COMPANION);
        EXPECT_EQ(routes.get_route(1).channel, 1);
        EXPECT_EQ(routes.get_route(1).mavtype, 18);

        t.gcs_peer.send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        t.companion.send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat(18));
        t.v.run(100);
        EXPECT_EQ(TwoPorts::forwarded(t.gcs_peer, MAVLINK_MSG_ID_HEARTBEAT, COMPANION), 1u);
        EXPECT_EQ(TwoPorts::forwarded(t.companion, MAVLINK_MSG_ID_HEARTBEAT, 255), 1u);
        EXPECT_EQ(TwoPorts::forwarded(t.gcs_peer, MAVLINK_MSG_ID_HEARTBEAT, 255), 0u) << "never back to the sender";
    });
}

TEST(GcsRouting, TargetsDecideWhatIsProcessedAndForwarded)
{
    in_board([] {
        TwoPorts t;
        struct Case {
            uint8_t target_system;
            uint8_t target_component;
            bool local;
            bool forwarded;
        };
        const Case cases[] = {
            {0, 0, true, true},           // broadcast: processed and forwarded
            {1, 1, true, false},          // for this system only
            {1, 0, true, false},          // this system, any component: no other component known
            {COMPANION, 1, false, true},  // for the companion only
            {7, 0, false, false},         // a system nobody knows
        };
        for (const Case &c : cases) {
            // Both counters keep growing through the loop, so each case is judged by its
            // difference. For {COMPANION, 1} the acknowledgements stay as they were and the
            // forwarded commands rise by one.
            const size_t acks = t.gcs_peer.count(MAVLINK_MSG_ID_COMMAND_ACK);
            const size_t seen = TwoPorts::forwarded(t.companion, MAVLINK_MSG_ID_COMMAND_LONG, 255);
            t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(c.target_system, c.target_component));
            t.v.run(50);
            EXPECT_EQ(t.gcs_peer.count(MAVLINK_MSG_ID_COMMAND_ACK) - acks, c.local ? 1u : 0u)
                << int(c.target_system) << "/" << int(c.target_component);
            EXPECT_EQ(TwoPorts::forwarded(t.companion, MAVLINK_MSG_ID_COMMAND_LONG, 255) - seen, c.forwarded ? 1u : 0u)
                << int(c.target_system) << "/" << int(c.target_component);
        }
        // The forwarded frame is the sender's, unchanged.
        const auto fwd = t.companion.all<mavlink_command_long_t>(MAVLINK_MSG_ID_COMMAND_LONG);
        ASSERT_FALSE(fwd.empty());
        EXPECT_EQ(fwd[0].command, 511);
        EXPECT_EQ(t.companion.rx_status.rx_drop_count, 0u);
    });
}

TEST(GcsRouting, EchoesAreDroppedAndOtherComponentsOfThisSystemRouted)
{
    in_board([] {
        TwoPorts t;
        // Bears the vehicle's own ids, 1/1, so its command looks like one the vehicle sent itself
        // and got back. It is discarded even though its target, 1/1, fits.
        Peer echo(t.v.ports.port[1], 1, 1);
        echo.send(MAVLINK_MSG_ID_COMMAND_LONG, command(1, 1));
        t.v.run(50);
        EXPECT_EQ(t.handled(1, MAVLINK_MSG_ID_COMMAND_LONG), 0u);

        Peer camera(t.v.ports.port[1], 1, 100);
        camera.send(MAVLINK_MSG_ID_COMMAND_LONG, command(1, 1));
        t.v.run(50);
        EXPECT_EQ(t.handled(1, MAVLINK_MSG_ID_COMMAND_LONG), 1u);
        EXPECT_EQ(t.v.front.link(0).routing_table().route_count(), 3);

        // Now any component of this system includes the camera behind serial 1.
        t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(1, 0));
        t.v.run(50);
        EXPECT_EQ(t.handled(0, MAVLINK_MSG_ID_COMMAND_LONG), 1u);
        // The same target, 1/0, was processed but not forwarded in the test before, when no other
        // component was known. The companion sees the frame because it listens on the camera's
        // port.
        EXPECT_EQ(TwoPorts::forwarded(t.companion, MAVLINK_MSG_ID_COMMAND_LONG, 255), 1u);
    });
}

TEST(GcsRouting, PrivateChannelsAreNeverForwardedFromAndOnlyExactlyTo)
{
    in_board([] {
        TwoPorts t(GCS_MAVLINK::OPTION_PRIVATE);
        EXPECT_TRUE(t.v.front.link(1).is_private());
        // From the private channel: processed when addressed here, never forwarded.
        t.companion.send(MAVLINK_MSG_ID_COMMAND_LONG, command(0, 0));
        t.v.run(50);
        EXPECT_EQ(t.handled(1, MAVLINK_MSG_ID_COMMAND_LONG), 1u);
        EXPECT_EQ(TwoPorts::forwarded(t.gcs_peer, MAVLINK_MSG_ID_COMMAND_LONG, COMPANION), 0u);
        EXPECT_EQ(TwoPorts::forwarded(t.gcs_peer, MAVLINK_MSG_ID_HEARTBEAT, COMPANION), 0u);
        // To it: only a frame for exactly the companion.
        t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(0, 0));
        t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(COMPANION, 0));
        t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(COMPANION, 1));
        t.v.run(50);
        const auto fwd = t.companion.all<mavlink_command_long_t>(MAVLINK_MSG_ID_COMMAND_LONG);
        // Three commands went out, for 0/0, 2/0 and 2/1; the single survivor is identified by its
        // target component 1, which the other two lack.
        ASSERT_EQ(fwd.size(), 1u);
        EXPECT_EQ(fwd[0].target_component, 1);
        // No status texts on a private channel.
        t.v.front.send_text(MAV_SEVERITY_INFO, "hello");
        t.v.run(50);
        EXPECT_EQ(t.gcs_peer.count(MAVLINK_MSG_ID_STATUSTEXT), 1u);
        EXPECT_EQ(t.companion.count(MAVLINK_MSG_ID_STATUSTEXT), 0u);
    });
}

TEST(GcsRouting, SysidEnforceDropsStrangersButNotRadios)
{
    in_board([] {
        TwoPorts t;
        // Set after the fixture's heartbeats, so the companion already has a route; its command is
        // refused for its system id 2 although it is addressed to 1/1. RADIO_STATUS from the same
        // sender shows that the exception depends on the message.
        params().sysid_enforce.set(1);
        t.companion.send(MAVLINK_MSG_ID_COMMAND_LONG, command(1, 1));
        mavlink_radio_status_t radio{};
        radio.txbuf = 80;
        t.companion.send(MAVLINK_MSG_ID_RADIO_STATUS, radio);
        t.gcs_peer.send(MAVLINK_MSG_ID_COMMAND_LONG, command(1, 1));
        t.v.run(50);
        EXPECT_EQ(t.handled(1, MAVLINK_MSG_ID_COMMAND_LONG), 0u);
        EXPECT_EQ(t.handled(1, MAVLINK_MSG_ID_RADIO_STATUS), 1u);
        EXPECT_EQ(t.handled(0, MAVLINK_MSG_ID_COMMAND_LONG), 1u);
    });
}

TEST(GcsRouting, TheTableHoldsTwentyRoutes)
{
    in_board([] {
        TwoPorts t;
        // Thirty systems, 10 to 39, compete for what the fixture's two routes leave of twenty
        // places.
        for (uint8_t sysid = 10; sysid < 40; sysid++) {
            Peer p(t.v.ports.port[1], sysid, 1);
            p.send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat(1));
        }
        t.v.run(50);
        const MAVLink_routing &routes = t.v.front.link(0).routing_table();
        ASSERT_EQ(routes.route_count(), MAVLink_routing::MAX_ROUTES);
        // Late routes displace nobody: indexes 0 and 1 are the fixture's, so index 19 holds the
        // eighteenth newcomer, 10 + 17 = 27, and systems 28 to 39 are left out.
        EXPECT_EQ(routes.get_route(19).sysid, 27);
    });
}

}  // namespace
