/*
 * Models several IMU chips at register level, with their maps, resets and packet FIFO chosen by
 * variant. No sampling runs on its own: reading the FIFO count, changing a sampling register or
 * stalling the chip calls catch_up, which queues the packets that have come due. bus_read and
 * bus_write handle the registers with special behaviour and pass the rest to RegisterFile, while
 * on_write carries out commands. A sampling change goes in a fixed order: catch up, store the
 * value, restart the timer. Packet bytes leave through bus_read, and end_of_access releases the
 * packets read whole.
 */
#include "sim/devices/invensensev3.h"

#include <cmath>

#include "platform/kernel/kernel.h"

namespace sim::devices {

namespace {

constexpr double kGravity = 9.80665;
constexpr double kDegToRad = world::kPi / 180.0;
constexpr uint8_t NONE = 0xFF;

enum class Family : uint8_t { banked, icm42670, icm45686 };

// Output data rates by rate code.
constexpr double kRatesBanked[16] = {0, 32000, 16000, 8000, 4000, 2000, 1000, 200, 100, 50, 25, 12.5, 0, 0, 0, 500};
// An entry of 0 means no packets, since OutputTimer runs only at a rate above zero. Code 6 is 800
// Hz here and 1000 Hz in the banked table.
constexpr double kRates42670[16] = {0, 0, 0, 0, 0, 1600, 800, 400, 200, 100, 50, 25, 12.5, 0, 0, 0};
constexpr double kRates45686[16] = {0, 0, 0, 6400, 3200, 1600, 800, 400, 200, 100, 50, 25, 12.5, 0, 0, 0};

// Registers that differ between the families.
constexpr uint8_t BANKED_FIFO_MODE = 0x16;
constexpr uint8_t BANKED_SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t BANKED_INTF_CONFIG0 = 0x4C;
constexpr uint8_t BANKED_INTF_CONFIG1 = 0x4D;
constexpr uint8_t BANKED_FIFO_CONFIG1 = 0x5F;
constexpr uint8_t I42670_MCLK_READY = 0x00;
constexpr uint8_t I42670_SIGNAL_PATH_RESET = 0x02;
constexpr uint8_t I42670_FIFO_MODE = 0x28;
constexpr uint8_t I42670_INTF_CONFIG0 = 0x35;
// Indirect addresses carry the bank in the high byte, so this is register 0x01 of bank 0, separate
// from the direct register 0x01.
constexpr uint16_t I42670_FIFO_CONFIG5 = 0x0001;  // memory bank 0
constexpr uint8_t I45686_RESET_STATUS = 0x19;
constexpr uint8_t I45686_FIFO_MODE = 0x1D;
constexpr uint8_t I45686_FIFO_FLUSH = 0x20;
constexpr uint8_t I45686_FIFO_ENABLES = 0x21;
constexpr uint8_t I45686_MISC2 = 0x7F;

}  // namespace

// What differs from one variant to the next. The full scales are those of range code 0, and rates
// points to 16 entries because it is indexed with four bits.
struct Invensensev3::Map {
    Family family;
    uint8_t whoami_reg;
    uint8_t whoami;
    uint8_t power;
    uint8_t gyro_config;
    uint8_t accel_config;
    uint8_t fifo_count;
    uint8_t fifo_data;
    double accel_full_scale_g;
    double gyro_full_scale_dps;
    // Where the range bits of the configuration registers are.
    uint8_t range_shift;
    uint8_t range_mask;
    double temperature_per_count;
    const double *rates;
};

const Invensensev3::Map &Invensensev3::map() const
{
    // Indexed by the variant's number, so the rows must stay in the order of the Variant
    // enumeration.
    static const Map maps[] = {
        {Family::banked, 0x75, 0x3B, 0x4E, 0x4F, 0x50, 0x2E, 0x30, 32, 2000, 5, 7, 0.483092, kRatesBanked},
        {Family::banked, 0x75, 0x47, 0x4E, 0x4F, 0x50, 0x2E, 0x30, 16, 2000, 5, 7, 0.483092, kRatesBanked},
        {Family::banked, 0x75, 0x42, 0x4E, 0x4F, 0x50, 0x2E, 0x30, 16, 2000, 5, 7, 0.483092, kRatesBanked},
        {Family::banked, 0x75, 0x33, 0x4E, 0x4F, 0x50, 0x2E, 0x30, 16, 2000, 5, 7, 1.10832, kRatesBanked},
        {Family::banked, 0x75, 0x6F, 0x4E, 0x4F, 0x50, 0x2E, 0x30, 16, 2000, 5, 7, 0.483092, kRatesBanked},
        {Family::icm42670, 0x75, 0x67, 0x1F, 0x20, 0x21, 0x3D, 0x3F, 16, 2000, 5, 3, 0.5, kRates42670},
        {Family::icm45686, 0x72, 0xE9, 0x10, 0x1C, 0x1B, 0x12, 0x14, 32, 4000, 4, 7, 0.5, kRates45686},
    };
    return maps[uint8_t(variant_)];
}

Invensensev3::Invensensev3(Variant variant, uint8_t controller, mcu::Line chip_select, ImuFeed feed,
                           const world::Quat &mount)
    : variant_(variant), axes(std::move(feed), mount), port(*this, controller, chip_select, 0x80)
{
    const Map &m = map();
    set_read_only(m.whoami_reg);
    set_read_only(m.fifo_count);
    set_read_only(uint8_t(m.fifo_count + 1));
    set_read_only(m.fifo_data);
    // A burst on the data register stays there and drains the FIFO instead of running into the
    // registers behind it.
    set_no_increment(m.fifo_data);
    if (m.family == Family::icm42670) {
        add_indirect_window({0x79, 0x7A, 0x7B, Access::write});
        add_indirect_window({0x7C, 0x7D, 0x7E, Access::read});
    } else if (m.family == Family::icm45686) {
        add_indirect_window({0x7C, 0x7D, 0x7E, Access::read_write});
    }
    power_on_state();
}

// Used at construction and for soft resets. The WHO_AM_I override, the stall and the event
// counters survive it. The 0x06 in both configuration registers is range code 0 with rate code 6,
// but power is zero, so nothing is sampled until the firmware turns a sensor on.
void Invensensev3::power_on_state()
{
    const Map &m = map();
    for (unsigned reg = 0; reg < kRegisters; reg++) {
        set(uint8_t(reg), 0);
    }
    clear_indirect();
    set(m.whoami_reg, whoami_overridden ? whoami_override : m.whoami);
    set(m.gyro_config, 0x06);
    set(m.accel_config, 0x06);
    switch (m.family) {
    case Family::banked:
        set(BANKED_INTF_CONFIG0, 0x30);
        set(BANKED_INTF_CONFIG1, 0x91);
        break;
    case Family::icm42670:
        set(I42670_INTF_CONFIG0, 0x30);
        set(I42670_FIFO_MODE, 0x01);
        break;
    case Family::icm45686:
        set(I45686_FIFO_MODE, 0x07);
        break;
    }
    fifo.clear();
    timer.stop();
    packet_hz = 0.0;
}

uint8_t Invensensev3::bank_register(uint8_t bank, uint8_t reg) const
{
    // Only bank 0 of the banked family lives in the plain register file; other banks, and every
    // bank of the other families, are in indirect storage.
    const bool register_file = bank == 0 && map().family == Family::banked;
    return register_file ? get(reg) : get_indirect(uint16_t(bank << 8 | reg));
}

// The banked family reaches banks 1-4 through the same addresses; the bank select
// register is in every bank.
uint8_t Invensensev3::bus_read(uint8_t reg)
{
    const Map &m = map();
    const uint8_t bank = m.family == Family::banked ? get(REG_BANK_SEL) : 0;
    // In another bank the FIFO addresses are plain storage without side effects. The bank select
    // is exempt so that the firmware can always return to bank 0.
    if (bank != 0 && reg != REG_BANK_SEL) {
        return get_indirect(uint16_t(bank << 8 | reg));
    }
    if (reg == m.fifo_count) {
        // Packets due by now are queued before the count is latched. Only the first count byte
        // does this, so the second belongs to the same moment.
        catch_up();
        latch_count();
    } else if (reg == m.fifo_data) {
        // The base call's value is dropped, as the byte comes from the FIFO. Reading data does not
        // catch up, so packets that came due after the count was read stay out of the burst.
        RegisterFile::bus_read(reg);
        return fifo.read_byte();
    } else if (m.family == Family::icm42670 && reg == I42670_MCLK_READY) {
        set(reg, get(m.power) != 0 ? 0x08 : 0x00);
    } else if (m.family == Family::icm45686 && reg == I45686_RESET_STATUS) {
        set(reg, reset_done ? 0x80 : 0x00);
        // The reset flag reads as set once and is then cleared.
        reset_done = false;
    } else if (m.family == Family::icm45686 && reg == I45686_MISC2) {
        set(reg, uint8_t((get(reg) & ~0x01) | (indirect_busy() ? 0x00 : 0x01)));
    }
    return RegisterFile::bus_read(reg);
}

// A change of what the chip samples applies from now: the packets before it are taken
// with the old settings.
void Invensensev3::bus_write(uint8_t reg, uint8_t value)
{
    const Map &m = map();
    const uint8_t bank = m.family == Family::banked ? get(REG_BANK_SEL) : 0;
    if (bank != 0 && reg != REG_BANK_SEL) {
        set_indirect(uint16_t(bank << 8 | reg), value);
        return;
    }
    // Touching any window register restarts the busy time, which the firmware sees as bit 0 of
    // I45686_MISC2 reading 0. The access itself is not held back here.
    if (m.family == Family::icm45686 && (reg == 0x7C || reg == 0x7D || reg == 0x7E)) {
        indirect_started_us = kernel::now_us();
    }
    if (changes_sampling(reg)) {
        catch_up();
    }
    RegisterFile::bus_write(reg, value);
}

bool Invensensev3::indirect_busy() const
{
    return kernel::now_us() < indirect_started_us + INDIRECT_BUSY_US;
}

// Asked both before a write, to catch up, and after it, to restart. A register that fifo_enabled,
// stop_on_full or the packet rate depends on has to be listed here, or its change would not take
// effect at the right instant.
bool Invensensev3::changes_sampling(uint8_t reg) const
{
    const Map &m = map();
    if (reg == m.power || reg == m.gyro_config || reg == m.accel_config) {
        return true;
    }
    switch (m.family) {
    case Family::banked:
        return reg == BANKED_FIFO_MODE || reg == BANKED_FIFO_CONFIG1;
    case Family::icm42670:
        // Writes to the memory banks go through 0x7B.
        return reg == I42670_FIFO_MODE || reg == 0x7B;
    case Family::icm45686:
        return reg == I45686_FIFO_MODE || reg == I45686_FIFO_ENABLES;
    }
    return false;
}

void Invensensev3::on_write(uint8_t reg, uint8_t value)
{
    const Map &m = map();
    if (m.family == Family::banked && reg == BANKED_SIGNAL_PATH_RESET) {
        set(reg, uint8_t(value & ~0x02));
        // The command bit was already removed from the stored value, so the firmware reads it back
        // as done.
        if (value & 0x02) {
            flush();
        }
    } else if (m.family == Family::icm42670 && reg == I42670_SIGNAL_PATH_RESET) {
        set(reg, 0);
        // A reset takes precedence over a flush requested in the same write, as it empties the
        // FIFO anyway.
        if (value & 0x10) {
            resets++;
            power_on_state();
        } else if (value & 0x04) {
            flush();
        }
    } else if (m.family == Family::icm45686 && reg == I45686_MISC2) {
        set(reg, uint8_t(value & 0x01));
        if (value & 0x02) {
            resets++;
            power_on_state();
            // Remembered outside the registers, which the reset has just cleared, until the
            // firmware reads I45686_RESET_STATUS.
            reset_done = true;
        }
    } else if (m.family == Family::icm45686 && reg == I45686_FIFO_FLUSH) {
        set(reg, uint8_t(value & ~0x80));
        if (value & 0x80) {
            flush();
        }
    }
    if (changes_sampling(reg)) {
        restart_sampling();
    }
}

bool Invensensev3::fifo_enabled() const
{
    switch (map().family) {
    case Family::banked:
        return (get(BANKED_FIFO_MODE) >> 6) != 0 && (get(BANKED_FIFO_CONFIG1) & 0x03) == 0x03;
    case Family::icm42670:
        // Bit 0 works the other way round in this family: set, it turns the FIFO off, and that is
        // its power-on state.
        return (get(I42670_FIFO_MODE) & 0x01) == 0 && (get_indirect(I42670_FIFO_CONFIG5) & 0x03) == 0x03;
    case Family::icm45686:
        return (get(I45686_FIFO_MODE) >> 6) != 0 && (get(I45686_FIFO_ENABLES) & 0x07) == 0x07;
    }
    return false;
}

bool Invensensev3::stop_on_full() const
{
    switch (map().family) {
    case Family::banked:
        // Modes 2 and 3 keep the old packets when full and lose new ones; mode 1 makes room by
        // dropping the oldest.
        return (get(BANKED_FIFO_MODE) >> 6) >= 2;
    case Family::icm42670:
        return (get(I42670_FIFO_MODE) & 0x02) != 0;
    case Family::icm45686:
        return (get(I45686_FIFO_MODE) >> 6) >= 2;
    }
    return false;
}

// Bit 6 count in packets, bit 5 count high byte first, bit 4 data high byte first.
uint8_t Invensensev3::interface_config() const
{
    switch (map().family) {
    case Family::banked:
        return get(BANKED_INTF_CONFIG0);
    case Family::icm42670:
        return get(I42670_INTF_CONFIG0);
    case Family::icm45686:
        break;
    }
    // This family has no such register in the model: it counts in packets, with count and data low
    // byte first.
    return 0x40;
}

namespace {
bool gyro_on(uint8_t power)
{
    // Of the two-bit modes only 2 and 3 measure: 0x0C turns the gyro on, 0x04 does not.
    return ((power >> 2) & 0x03) >= 2;
}
bool accel_on(uint8_t power)
{
    return (power & 0x03) >= 2;
}
}  // namespace

// Packets at the gyro's rate, or the accel's while the gyro is off.
void Invensensev3::restart_sampling()
{
    const Map &m = map();
    const uint8_t power = get(m.power);
    const uint8_t config = gyro_on(power) ? get(m.gyro_config) : get(m.accel_config);
    const bool on = gyro_on(power) || accel_on(power);
    // Any missing condition gives rate 0, which leaves the timer stopped.
    packet_hz = on && fifo_enabled() && !stalled ? m.rates[config & 0x0F] : 0.0;
    timer.stop();
    // The first packet comes one full period from now; a period already begun under the old
    // settings is lost.
    timer.start(kernel::now_us(), packet_hz);
}

void Invensensev3::catch_up()
{
    if (!timer.running()) {
        return;
    }
    const uint64_t now = kernel::now_us();
    const bool stop = stop_on_full();
    while (timer.next_us() <= now) {
        if (stop && !fifo.fits(PACKET_BYTES)) {
            // Instants that pass while the FIFO is full are lost. Without the skip they would be
            // queued later, once there is room. The +1 drops an instant falling on now as well.
            timer.skip_to(now + 1);
            return;
        }
        // All packets have the same size, so dropping one makes room for one.
        if (!fifo.fits(PACKET_BYTES)) {
            fifo.drop_oldest();
        }
        queue(timer.next_us());
        timer.advance();
    }
}

void Invensensev3::queue(uint64_t instant_us)
{
    world::ImuSample s;
    // With nothing to measure, the instant passes without a packet.
    if (!axes.sample(instant_us, s)) {
        return;
    }
    const Map &m = map();
    const uint8_t power = get(m.power);
    const bool big_endian = (interface_config() & 0x10) != 0;
    // Each range code halves the full scale: 32 g with code 2 is 8 g, about 0.0024 m/s² a count.
    const unsigned accel_range = (get(m.accel_config) >> m.range_shift) & m.range_mask;
    const unsigned gyro_range = (get(m.gyro_config) >> m.range_shift) & m.range_mask;
    const double accel_lsb = m.accel_full_scale_g / double(1u << accel_range) * kGravity / 32768.0;
    const double gyro_lsb = m.gyro_full_scale_dps / double(1u << gyro_range) * kDegToRad / 32768.0;
    const world::Vec3 off{-1e9, -1e9, -1e9};  // reads -32768

    uint8_t packet[PACKET_BYTES] = {};
    packet[0] = HEADER;
    // A substituted header applies to one packet only, then HEADER returns.
    if (next_header >= 0) {
        packet[0] = uint8_t(next_header);
        next_header = -1;
    }
    // A sensor that is off keeps its place in the packet, so the layout does not change.
    put_axes(packet + 1, accel_on(power) ? s.accel : off, accel_lsb, big_endian);
    put_axes(packet + 7, gyro_on(power) ? s.gyro : off, gyro_lsb, big_endian);
    // Zero counts are 25 °C; at 0.5 a count, 35 °C reads 20. The result is held to -127..127
    // before the cast to one byte.
    const double temperature = std::round((s.temperature_c - 25.0) / m.temperature_per_count);
    packet[13] = uint8_t(int8_t(temperature < -127.0 ? -127.0 : (temperature > 127.0 ? 127.0 : temperature)));
    // The low 16 bits of the sampling instant, not of the time of reading. They wrap every 65536
    // µs and go low byte first whatever the data order.
    packet[14] = uint8_t(instant_us);
    packet[15] = uint8_t(instant_us >> 8);
    fifo.push(packet, PACKET_BYTES);
    queued++;
}

void Invensensev3::latch_count()
{
    const Map &m = map();
    const uint8_t config = interface_config();
    const uint16_t count = uint16_t((config & 0x40) ? fifo.frames() : fifo.bytes());
    // A byte count of 300 is stored as 0x01, 0x2C with the high byte first, otherwise as 0x2C,
    // 0x01.
    const bool big_endian = (config & 0x20) != 0;
    set(m.fifo_count, uint8_t(big_endian ? count >> 8 : count));
    set(uint8_t(m.fifo_count + 1), uint8_t(big_endian ? count : count >> 8));
}

void Invensensev3::end_of_access()
{
    // An access that read no FIFO data leaves the cursor at zero, so nothing is dropped.
    fifo.end_of_burst();
}

void Invensensev3::flush()
{
    // The timer keeps running, so later packets keep their phase. Resets clear the FIFO directly
    // and are not counted as flushes.
    fifo.clear();
    flushes++;
}

void Invensensev3::set_whoami(uint8_t value)
{
    // Kept apart from the register so that a reset brings back this value and not the variant's
    // own.
    whoami_override = value;
    whoami_overridden = true;
    set(map().whoami_reg, value);
}

void Invensensev3::set_stalled(bool stop)
{
    // Packets due before the change are settled under the old state. After a stall, sampling
    // starts afresh with no backlog for the time in between.
    catch_up();
    stalled = stop;
    restart_sampling();
}

}  // namespace sim::devices
