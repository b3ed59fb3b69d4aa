/*
 * Wires the database to a fake vehicle and a ground-station link, then steps link, database and
 * station in one loop. The constructor needs its heartbeat and 10 ms run before the message
 * interval is set.
 */
#include "tests/control/terrain/terrain_fixture.h"

#include "platform/kernel/kernel.h"

namespace terrain_test {

Bench::Bench(const Location &where) : height(closed_form(where))
{
    vehicle.at_home(where);
    terrain.set_links(&vehicle);
    front.set_port_finder(&ports);
    front.init();
    front.setup_console();
    front.setup_uarts();
    mavlink_heartbeat_t hello{};
    hello.type = 6;
    peer.send(MAVLINK_MSG_ID_HEARTBEAT, hello);
    run_ms(10);
    // The vehicle's terrain message at 10 Hz (after the link has set up its schedule).
    link().set_nv_message_interval(MSG_TERRAIN_REQUEST, 100);
}

void Bench::run_ms(uint32_t ms)
{
    const uint64_t end = kernel::now_us() + uint64_t(ms) * 1000;
    while (kernel::now_us() < end) {
        front.update_receive();
        front.update_send();
        // 40 passes of 2.5 ms make 100 ms; the count outlives a call, so short runs keep the
        // rhythm.
        if (passes++ % 40 == 0) {
            terrain.update();
        }
        station.answer();
        kernel::sleep(2500);
    }
}

bool Bench::run_until(const std::function<bool()> &done, uint32_t max_ms)
{
    for (uint32_t t = 0; t < max_ms; t += 100) {
        if (done()) {
            return true;
        }
        run_ms(100);
    }
    // Asked once more, as the last 100 ms may have met it.
    return done();
}

uint16_t Bench::pending() const
{
    uint16_t p;
    uint16_t l;
    terrain.get_statistics(p, l);
    return p;
}

uint16_t Bench::loaded() const
{
    uint16_t p;
    uint16_t l;
    terrain.get_statistics(p, l);
    return l;
}

}  // namespace terrain_test
