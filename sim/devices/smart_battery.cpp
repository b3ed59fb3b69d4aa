/*
 * Answers SMBus commands with messages composed from a pack of readings. The first byte of a read
 * runs the feed, if there is one, and builds the whole response in a buffer; later bytes come from
 * that buffer. Which commands exist, how values are scaled and whether an error code follows
 * depend on the kind of gauge. The inherited register array takes no part in these reads.
 */
#include "sim/devices/smart_battery.h"

#include <math.h>
#include <string.h>

#include "core/crc/crc.h"
#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/battery.h"

namespace sim::devices {

namespace {

constexpr uint8_t TEMP = 0x08;
constexpr uint8_t VOLTAGE = 0x09;
constexpr uint8_t CURRENT = 0x0A;
constexpr uint8_t REMAINING_CAPACITY = 0x0F;
constexpr uint8_t FULL_CHARGE_CAPACITY = 0x10;
constexpr uint8_t CYCLE_COUNT = 0x17;
constexpr uint8_t SPECIFICATION_INFO = 0x1A;
constexpr uint8_t SERIAL = 0x1C;
constexpr uint8_t MANUFACTURER_NAME = 0x20;
constexpr uint8_t CELL_1 = 0x3F;
constexpr uint8_t CELL_12 = 0x34;
constexpr uint8_t ROTOYE_TEMP_EXTERNAL = 0x48;
constexpr uint8_t NEODESIGN_CELL_COUNT = 0x5C;
constexpr uint8_t NEODESIGN_CELL_FIRST = 0x30;
constexpr uint8_t SUI_CELLS = 0x28;
constexpr uint8_t SUI_CURRENT = 0x2A;
constexpr int SUI_BLOCK_CELLS = 4;
// What an idle bus reads past the end of a message.
constexpr uint8_t IDLE = 0xFF;

const char *maker_of(SmartBattery::Kind kind)
{
    switch (kind) {
    case SmartBattery::Kind::maxell:
        return "Hitachi maxell";
    case SmartBattery::Kind::rotoye:
        return "Rotoye";
    case SmartBattery::Kind::neodesign:
        return "NeoDesign";
    case SmartBattery::Kind::sui3:
    case SmartBattery::Kind::sui6:
        return "SUI";
    case SmartBattery::Kind::generic:
        break;
    }
    return "Smart Pack";
}

int cells_of(SmartBattery::Kind kind, int pack_cells)
{
    switch (kind) {
    case SmartBattery::Kind::sui3:
        return 3;
    case SmartBattery::Kind::sui6:
        return 6;
    default:
        return pack_cells < SmartBattery::kMaxCells ? pack_cells : SmartBattery::kMaxCells;
    }
}

// The negated test also sends NaN to 0. Values from 65535 up saturate instead of wrapping when
// narrowed.
uint16_t clamp_u16(double value)
{
    if (!(value > 0.0)) {
        return 0;
    }
    return value >= 65535.0 ? 65535 : uint16_t(lround(value));
}

}  // namespace

SmartBattery::SmartBattery(Kind kind) : kind_(kind), manufacturer_(maker_of(kind))
{
    // Four cells are the default, but the SUI kinds force their own count: a sui6 starts with 6
    // cells at 4200 mV and 25200 mV in all.
    pack_.cell_count = uint8_t(cells_of(kind, 4));
    for (int i = 0; i < kMaxCells; i++) {
        pack_.cells_mv[i] = i < pack_.cell_count ? 4200 : 0;
    }
    pack_.voltage_mv = uint16_t(4200 * pack_.cell_count);
}

void SmartBattery::follow(const world::Battery &battery)
{
    const double volts = battery.voltage();
    pack_.voltage_mv = clamp_u16(volts * 1000.0);
    // The sign flips because the world counts discharge as positive and the pack counts charge as
    // positive: 12.5 A drawn becomes -12500 mA.
    pack_.current_ma = int32_t(lround(-battery.current_a() * 1000.0));
    pack_.full_charge_mah = clamp_u16(battery.params().capacity_mah);
    pack_.remaining_mah = clamp_u16(battery.params().capacity_mah * battery.charge());
    pack_.cell_count = uint8_t(cells_of(kind_, battery.params().cells));
    // The world gives one pack voltage, so all cells get an equal share. The divisor is the count
    // after cells_of(), which for a SUI gauge can differ from the world's own cell count.
    const uint16_t cell_mv = clamp_u16(volts * 1000.0 / pack_.cell_count);
    for (int i = 0; i < kMaxCells; i++) {
        pack_.cells_mv[i] = i < pack_.cell_count ? cell_mv : 0;
    }
}

SmartBattery::Feed SmartBattery::world_feed()
{
    return [](SmartBattery &gauge) {
        // The world must reach the current time before its battery is read, or the gauge would
        // report an older state. Without an active world the pack keeps its last values.
        board::advance_world(kernel::now_us());
        if (world::World *world = board::active_world()) {
            gauge.follow(world->battery());
        }
    };
}

bool SmartBattery::sends_pec() const
{
    switch (kind_) {
    case Kind::neodesign:
        return true;
    case Kind::maxell:
    case Kind::sui3:
    case Kind::sui6:
        return false;
    case Kind::generic:
    case Kind::rotoye:
        break;
    }
    return version_ > 2;
}

uint16_t SmartBattery::scaled_capacity(uint16_t mah) const
{
    // Integer division drops the odd unit: 5000 reads as 2500 and 5001 as 2500 too.
    return kind_ == Kind::maxell ? uint16_t(mah / 2) : mah;
}

uint16_t SmartBattery::cell(int index) const
{
    return index < pack_.cell_count ? pack_.cells_mv[index] : 0;
}

void SmartBattery::word(uint16_t value)
{
    response_[0] = uint8_t(value & 0xFF);
    response_[1] = uint8_t(value >> 8);
    response_length_ = 2;
}

void SmartBattery::block(const uint8_t *data, uint8_t length)
{
    // The override changes only the length byte. The data copied and the bytes served keep the
    // true length, so a reader sees a length that disagrees with the message.
    const uint8_t reported = block_length_override_ >= 0 ? uint8_t(block_length_override_) : length;
    response_[0] = reported;
    memcpy(&response_[1], data, length);
    response_length_ = uint32_t(length + 1);
}

// The code covers the whole transaction, not just the data: address with the write bit (0x16),
// command, address with the read bit (0x17), then the response. It must run after the response is
// complete, and it covers an overridden length byte as sent.
void SmartBattery::append_pec(uint8_t command)
{
    uint8_t crc = 0;
    crc = crc8_dvb(crc, uint8_t(kAddress << 1), 0x07);
    crc = crc8_dvb(crc, command, 0x07);
    crc = crc8_dvb(crc, uint8_t((kAddress << 1) | 1), 0x07);
    for (uint32_t i = 0; i < response_length_; i++) {
        crc = crc8_dvb(crc, response_[i], 0x07);
    }
    // Each code sent uses up one pending fault. Inverting all bits guarantees a mismatch.
    if (bad_pecs_ > 0) {
        bad_pecs_--;
        crc = uint8_t(~crc);
    }
    response_[response_length_++] = crc;
}

void SmartBattery::build_response(uint8_t command)
{
    response_length_ = 0;
    const bool sui = kind_ == Kind::sui3 || kind_ == Kind::sui6;
    if (sui && command == SUI_CURRENT) {
        // The cast keeps the two's complement pattern, sent low byte first: -2 goes out as FE FF
        // FF FF. Returning here skips the error code.
        const uint32_t raw = uint32_t(pack_.current_ma);
        for (int i = 0; i < 4; i++) {
            response_[i] = uint8_t(raw >> (8 * i));
        }
        response_length_ = 4;
        return;
    }
    if (sui && command == SUI_CELLS) {
        uint8_t data[2 * SUI_BLOCK_CELLS];
        // The block has four entries whatever the pack; on a sui3 the fourth is 0, as cell() gives
        // 0 past the last cell.
        for (int i = 0; i < SUI_BLOCK_CELLS; i++) {
            data[2 * i] = uint8_t(cell(i) & 0xFF);
            data[2 * i + 1] = uint8_t(cell(i) >> 8);
        }
        block(data, sizeof(data));
    } else if (command == MANUFACTURER_NAME) {
        const size_t n = manufacturer_.size() < 32 ? manufacturer_.size() : 32;
        block(reinterpret_cast<const uint8_t *>(manufacturer_.data()), uint8_t(n));
    } else if (command == TEMP) {
        word(pack_.temperature_dk);
    } else if (command == VOLTAGE) {
        word(pack_.voltage_mv);
    } else if (command == CURRENT) {
        // The current is held in 32 bits but the word is signed 16-bit, so -40000 mA is reported
        // as -32768 rather than wrapping to a positive value.
        const int32_t ma = pack_.current_ma < -32768 ? -32768 : (pack_.current_ma > 32767 ? 32767 : pack_.current_ma);
        word(uint16_t(int16_t(ma)));
    } else if (command == REMAINING_CAPACITY) {
        word(scaled_capacity(pack_.remaining_mah));
    } else if (command == FULL_CHARGE_CAPACITY) {
        word(scaled_capacity(pack_.full_charge_mah));
    } else if (command == CYCLE_COUNT) {
        word(pack_.cycle_count);
    } else if (command == SPECIFICATION_INFO) {
        // The version sits in the high nibble: version 3 gives 0x31.
        word(uint16_t((version_ & 0x0F) << 4 | 0x01));
    } else if (command == SERIAL) {
        word(pack_.serial_number);
    } else if (kind_ == Kind::rotoye && command == ROTOYE_TEMP_EXTERNAL) {
        word(pack_.temperature2_dk);
    } else if (kind_ == Kind::neodesign && command == NEODESIGN_CELL_COUNT) {
        word(pack_.cell_count);
    } else if (kind_ == Kind::neodesign && command >= NEODESIGN_CELL_FIRST &&
               command < NEODESIGN_CELL_FIRST + pack_.cell_count) {
        word(cell(command - NEODESIGN_CELL_FIRST));
    } else if (!sui && kind_ != Kind::neodesign && command <= CELL_1 && command >= CELL_12) {
        // Cell commands count downwards: 0x3F gives index 0 and 0x34 gives index 11.
        word(cell(CELL_1 - command));
    } else {
        return;  // not a command of this gauge: the bus reads idle
    }
    if (sends_pec()) {
        append_pec(command);
    }
}

uint8_t SmartBattery::bus_read_at(uint8_t command, uint32_t offset)
{
    // The feed and the build run only at offset 0, so both bytes of a word and its error code come
    // from the same reading even if the world moves on. A read has to start at offset 0, or it
    // serves the previous command's response.
    if (offset == 0) {
        command_reads_[command]++;
        if (feed_) {
            feed_(*this);
        }
        build_response(command);
    }
    return offset < response_length_ ? response_[offset] : IDLE;
}

}  // namespace sim::devices
