// The base of the I2C rangefinder models: a target at its address on one of the
// board's I2C controllers that measures a distance (RangeMeasure) and answers its
// sensor's own protocol. The base frames the bus traffic: each write transaction is
// handed over whole once it ends (at the repeated start of a read, or at the stop), each
// read asks for its bytes one by one.
//
// Faults: the chip off the bus (a missing chip: no address is acknowledged), one data
// byte of a coming write not acknowledged (a NACK mid-transfer: the write is lost), and
// stuck data (the chip answers but its measurements stop: what it reports is what it had
// when it stuck). Beyond its reach each chip reports "no target" as its protocol does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/mcu/host/i2c_model.h"
#include "sim/devices/rangefinder/range_measure.h"

namespace sim::devices {

class I2cRangefinder : public mcu::host::I2cTarget, public RangeMeasure {
public:
    using Bytes = std::vector<uint8_t>;

    ~I2cRangefinder();
    I2cRangefinder(const I2cRangefinder &) = delete;
    I2cRangefinder &operator=(const I2cRangefinder &) = delete;

    uint8_t controller() const { return controller_; }
    uint8_t address() const { return address_; }

    // Faults.
    void set_on_bus(bool on) { on_bus_ = on; }
    // Byte `byte` (0 the first after the address) of the write `writes_ahead` writes from
    // now (0 the next) is not acknowledged.
    void nack_write(uint32_t writes_ahead, uint32_t byte)
    {
        nack_writes_ahead_ = int64_t(writes_ahead);
        nack_byte_ = byte;
    }
    void set_stuck(bool stuck) { stuck_ = stuck; }
    bool stuck() const { return stuck_; }

    // Write transactions the chip took whole, and those cut by a NACK.
    uint32_t writes() const { return writes_; }
    uint32_t writes_cut() const { return writes_cut_; }

    bool start(bool read) final;
    bool write(uint8_t byte) final;
    uint8_t read() final;
    void stop() final;

protected:
    // On `controller` (1-3) at the 7-bit `address`, seeing up to `max_range_m`.
    I2cRangefinder(uint8_t controller, uint8_t address, double max_range_m);

    // One whole write transaction.
    virtual void written(const Bytes &bytes) = 0;
    // Byte `offset` of the read in progress.
    virtual uint8_t read_byte(uint32_t offset) = 0;
    // The read in progress ended after `count` bytes.
    virtual void read_ended(uint32_t count) { (void)count; }

    // The distance a measurement ending now finds (RangeMeasure::range_m), or while stuck
    // the one the last measurement found.
    double measure_m(bool &in_range);
    static uint64_t now_us();

private:
    void end_write();

    const uint8_t controller_;
    const uint8_t address_;
    bool on_bus_ = true;
    bool stuck_ = false;
    int64_t nack_writes_ahead_ = -1;
    uint32_t nack_byte_ = 0;
    bool nack_this_write_ = false;
    // The write in progress.
    Bytes pending_;
    bool writing_ = false;
    bool cut_ = false;
    // The read in progress.
    bool reading_ = false;
    uint32_t read_offset_ = 0;
    double last_m_ = 0.0;
    bool last_in_range_ = false;
    uint32_t writes_ = 0;
    uint32_t writes_cut_ = 0;
};

}  // namespace sim::devices
