/*
 * Supplies DroneCAN nodes with data from the simulated world. Each wrapper hands its node
 * callbacks that hold this, so it must stay at its address while the node lives. The battery, RC
 * and sensor wrappers step the world through world_now(), while the GNSS one goes through
 * WorldGnssTruth with the time its node passes in. Missing data is reported as no fix, an empty
 * channel list or a false return.
 */
#include "sim/board/world_dronecan_nodes.h"

#include <cmath>

namespace sim::board {

namespace {

// The kind sets the first 15 bytes and the node id the last, so ids differ between kinds and
// between nodes of one kind.
can::UniqueId node_unique_id(uint8_t kind, uint8_t node_id)
{
    can::UniqueId id{};
    for (size_t i = 0; i < id.size(); i++) {
        id[i] = uint8_t(kind + i);
    }
    id[15] = node_id;
    return id;
}

}  // namespace

WorldDroneCanGnss::WorldDroneCanGnss(can::Bus &bus, uint8_t node_id)
    : node_(bus, node_id, node_unique_id(0xA0, node_id), [this](uint64_t now_us) { return measure(now_us); })
{
}

can::DroneCanGnss::Solution WorldDroneCanGnss::measure(uint64_t now_us)
{
    const world::GpsFix fix = truth_.fix(now_us);
    can::DroneCanGnss::Solution s;
    s.has_fix = fix.has_fix;
    s.satellites = fix.satellites;
    s.lat_deg = fix.position.lat_deg;
    s.lon_deg = fix.position.lon_deg;
    s.alt_msl_m = fix.position.alt_m;
    s.velocity_ned[0] = fix.velocity_ned.x;
    s.velocity_ned[1] = fix.velocity_ned.y;
    s.velocity_ned[2] = fix.velocity_ned.z;
    s.horizontal_accuracy_m = fix.horizontal_accuracy_m;
    s.vertical_accuracy_m = fix.vertical_accuracy_m;
    s.speed_accuracy_mps = fix.speed_accuracy_mps;
    s.hdop = fix.hdop;
    s.vdop = fix.hdop * 1.5;
    s.pdop = fix.hdop * 1.8;
    // Without a fix utc_usec keeps its default. With one, a start of 1700000000 s and a
    // measurement at 2500000 us give 1700000002500000.
    if (fix.has_fix) {
        s.utc_usec = uint64_t(truth_.start_unix_s()) * 1000000ULL + fix.measured_us;
    }
    return s;
}

WorldDroneCanBattery::WorldDroneCanBattery(WorldBoard &board, can::Bus &bus, uint8_t node_id, uint8_t battery_id)
    : board_(board), node_(bus, node_id, node_unique_id(0xB0, node_id), battery_id, [this](uint64_t) { return measure(); })
{
}

can::DroneCanBattery::Reading WorldDroneCanBattery::measure()
{
    const world::Battery &pack = board_.world_now().battery();
    const int cells = pack.params().cells;
    can::DroneCanBattery::Reading r;
    r.voltage = pack.voltage();
    r.current_a = pack.current_a();
    r.temperature_k = TEMPERATURE_K;
    r.nominal_voltage = CELL_NOMINAL_V * cells;
    // For 4 cells and 5000 mAh, 14.8 V nominal times 5 Ah is 74 Wh, and half charge leaves 37 Wh.
    r.full_charge_wh = pack.params().capacity_mah * 0.001 * r.nominal_voltage;
    r.remaining_wh = r.full_charge_wh * pack.charge();
    // Adding 0.5 rounds to nearest: a charge of 0.756 gives 76.
    r.state_of_charge_pct = uint8_t(pack.charge() * 100.0 + 0.5);
    r.state_of_health_pct = 98;
    r.cells.assign(size_t(cells), float(pack.voltage() / cells));
    r.cycle_count = 12;
    return r;
}

WorldDroneCanRc::WorldDroneCanRc(WorldBoard &board, can::Bus &bus, uint8_t node_id)
    : board_(board), node_(bus, node_id, node_unique_id(0xC0, node_id), [this](uint64_t) { return channels(); })
{
}

std::vector<uint16_t> WorldDroneCanRc::channels()
{
    world::World &world = board_.world_now();
    if (world.faults().radio_lost) {
        return {};
    }
    std::vector<uint16_t> values;
    for (int i = 1; i <= CHANNELS; i++) {
        values.push_back(world.transmitter().channel(i));
    }
    return values;
}

// sources() runs before node_ exists but only builds callbacks; they use board_, which is declared
// first and so already set.
WorldDroneCanSensors::WorldDroneCanSensors(WorldBoard &board, can::Bus &bus, uint8_t node_id, uint8_t range_id)
    : board_(board), node_(bus, node_id, node_unique_id(0xD0, node_id), sources(), range_id)
{
}

can::DroneCanSensorNode::Sources WorldDroneCanSensors::sources()
{
    can::DroneCanSensorNode::Sources s;
    s.magnetic_field = [this](double field_gauss[3]) {
        world::World &world = board_.world_now();
        world::Vec3 nt;
        // The count is checked first, so compass 0 is not read in a world without one.
        if (world.compass_count() == 0 || !world.compass(0, nt)) {
            return false;
        }
        field_gauss[0] = nt.x / NT_PER_GAUSS;
        field_gauss[1] = nt.y / NT_PER_GAUSS;
        field_gauss[2] = nt.z / NT_PER_GAUSS;
        return true;
    };
    s.pressure = [this](double &pressure_pa, double &temperature_k) {
        world::World &world = board_.world_now();
        if (world.baro_count() == 0) {
            return false;
        }
        const world::BaroSample b = world.baro(0);
        pressure_pa = b.pressure_pa;
        temperature_k = b.temperature_c + 273.15;
        return true;
    };
    s.range = [this](double &range_m) {
        range_m = board_.world_now().range_to_ground({0, 0, 0}, {0, 0, 1});
        // An infinite range, or one of 40 m or more, is still written to range_m but reported as
        // no reading.
        return std::isfinite(range_m) && range_m < 40;
    };
    return s;
}

}  // namespace sim::board
