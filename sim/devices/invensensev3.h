// The TDK InvenSense third-generation IMUs on SPI, seven variants, as their driver sees
// them. Every variant queues 16-byte FIFO packets at its gyro's output data rate:
//
//   byte 0 header 0x68, 1-6 accel x, y, z, 7-12 gyro x, y, z (int16), 13 temperature
//   (int8, 25 C + count x sensitivity), 14-15 time stamp (µs, low 16 bits)
//
// a sensor that is off reads -32768. The FIFO holds 2 KiB (128 packets); its count is
// in bytes or packets and each int16 low or high byte first as the interface
// configuration says (the ICM-45686 counts packets, low byte first). Full scale is the
// range bits of each configuration register: 16 g (ICM-40609 and ICM-45686: 32 g) and
// 2000 deg/s (ICM-45686: 4000 deg/s), halved per step.
//
// ICM-40609, ICM-42688, ICM-42605, ICM-40605, IIM-42652: who-am-I at 0x75, banks
// selected at 0x76 (anti-alias filters in banks 1 and 2); 0x16 FIFO mode (bits 6-7:
// bypass, stream, stop on full), 0x2E count, 0x30 data, 0x4B bit 1 FIFO flush, 0x4C
// interface (bit 6 count in packets, bit 5 count and bit 4 data high byte first), 0x4E
// power (gyro bits 2-3, accel 0-1), 0x4F gyro and 0x50 accel configuration (rate code in
// bits 0-3: 3 8 kHz, 4 4 kHz, 5 2 kHz, 6 1 kHz), 0x5F FIFO configuration (bits 0-1
// accel and gyro into the FIFO).
//
// ICM-42670: who-am-I 0x67; 0x02 bit 4 soft reset, bit 2 FIFO flush; 0x00 reads non-zero
// once the power register 0x1F is set; 0x20 gyro, 0x21 accel configuration (5 1.6 kHz);
// 0x28 FIFO mode (bit 0 bypass, bit 1 stop on full); 0x35 interface as 0x4C above;
// 0x3D count, 0x3F data; memory banks written through 0x79 (bank), 0x7A (register),
// 0x7B (value) and read through 0x7C, 0x7D, 0x7E; bank 0 register 0x01 bits 0-1 put
// accel and gyro into the FIFO.
//
// ICM-45686: who-am-I 0xE9 at 0x72; 0x7F bit 1 soft reset, after which 0x19 bit 7 reads
// set once; 0x10 power, 0x1B accel and 0x1C gyro configuration (3 6.4 kHz, 4 3.2 kHz,
// 5 1.6 kHz); 0x1D FIFO mode (bits 6-7 as 0x16 above); 0x20 bit 7 FIFO flush; 0x21 bits
// 0-2 FIFO interface, accel and gyro on; 0x12 count, 0x14 data; 16-bit indirect
// registers: the address high byte at 0x7C, low at 0x7D, data at 0x7E, each access done
// 10 µs after its last byte, which 0x7F bit 0 shows.
#pragma once

#include <stdint.h>

#include "sim/devices/imu_sampling.h"
#include "sim/devices/register_file.h"
#include "sim/devices/spi_register_port.h"

namespace sim::devices {

class Invensensev3 : public RegisterFile {
public:
    enum class Variant : uint8_t { icm40609, icm42688, icm42605, icm40605, iim42652, icm42670, icm45686 };

    static constexpr uint8_t REG_BANK_SEL = 0x76;
    static constexpr uint8_t HEADER = 0x68;
    static constexpr size_t PACKET_BYTES = 16;
    static constexpr size_t FIFO_BYTES = 2048;
    static constexpr uint32_t INDIRECT_BUSY_US = 10;

    // `variant` on `controller` behind `chip_select`, measuring `feed` in axes that
    // `mount` turns into the body's.
    Invensensev3(Variant variant, uint8_t controller, mcu::Line chip_select, ImuFeed feed,
                 const world::Quat &mount = world::Quat());

    uint8_t bus_read(uint8_t reg) override;
    void bus_write(uint8_t reg, uint8_t value) override;
    void end_of_access() override;

    Variant variant() const { return variant_; }
    // A register of a bank: of banks 0-4 of the first five variants (bank 0 is the
    // register file), or of the ICM-42670's memory banks.
    uint8_t bank_register(uint8_t bank, uint8_t reg) const;
    uint8_t indirect_register(uint16_t address) const { return get_indirect(address); }
    // The packet rate, 0 while nothing enters the FIFO.
    double packet_rate_hz() const { return packet_hz; }

    // Faults.
    void set_whoami(uint8_t value);
    // The next packet queued gets this header.
    void corrupt_next_header(uint8_t header) { next_header = header; }
    // No more samples until resumed.
    void set_stalled(bool stalled);

    uint32_t fifo_flushes() const { return flushes; }
    uint32_t soft_resets() const { return resets; }
    uint32_t packets_queued() const { return queued; }
    size_t fifo_packets() const { return fifo.frames(); }

protected:
    void on_write(uint8_t reg, uint8_t value) override;

private:
    struct Map;
    const Map &map() const;

    void power_on_state();
    bool changes_sampling(uint8_t reg) const;
    void restart_sampling();
    bool fifo_enabled() const;
    bool stop_on_full() const;
    uint8_t interface_config() const;
    void catch_up();
    void queue(uint64_t instant_us);
    void latch_count();
    void flush();
    bool indirect_busy() const;

    Variant variant_;
    ChipAxes axes;
    FrameFifo fifo{FIFO_BYTES, 0xFF};
    OutputTimer timer;
    double packet_hz = 0.0;
    uint8_t whoami_override = 0;
    bool whoami_overridden = false;
    bool stalled = false;
    bool reset_done = false;
    int next_header = -1;
    uint64_t indirect_started_us = 0;
    uint32_t flushes = 0;
    uint32_t resets = 0;
    uint32_t queued = 0;
    // Last, so that the chip leaves the bus before it goes.
    SpiRegisterPort port;
};

}  // namespace sim::devices
