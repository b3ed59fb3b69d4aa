/*
 * Turns bus events into whole transactions for the derived rangefinder models. start() opens a
 * read or a write, write() collects bytes, and end_write() delivers them once, at the next start
 * or at the stop. Reads pull their bytes by offset.
 */
#include "sim/devices/rangefinder/i2c_rangefinder.h"

#include "platform/kernel/kernel.h"

namespace sim::devices {

I2cRangefinder::I2cRangefinder(uint8_t controller, uint8_t address, double max_range_m)
    : RangeMeasure(max_range_m), controller_(controller), address_(address)
{
    mcu::host::i2c_attach(controller, address, this);
}

I2cRangefinder::~I2cRangefinder()
{
    mcu::host::i2c_detach(this);
}

uint64_t I2cRangefinder::now_us()
{
    return kernel::now_us();
}

bool I2cRangefinder::start(bool read)
{
    if (!on_bus_) {
        return false;
    }
    // A repeated start must deliver the pending write before the read begins, or the read would
    // answer the previous command.
    end_write();
    if (read) {
        reading_ = true;
        read_offset_ = 0;
    } else {
        writing_ = true;
        cut_ = false;
        pending_.clear();
        // Counts down at each write start: 2 lets two writes pass and hits the third, then rests
        // at -1, which means no fault is planned.
        nack_this_write_ = nack_writes_ahead_ == 0;
        if (nack_writes_ahead_ >= 0) {
            nack_writes_ahead_--;
        }
    }
    return true;
}

bool I2cRangefinder::write(uint8_t byte)
{
    if (nack_this_write_ && pending_.size() == nack_byte_) {
        nack_this_write_ = false;
        cut_ = true;
        return false;
    }
    pending_.push_back(byte);
    return true;
}

uint8_t I2cRangefinder::read()
{
    return read_byte(read_offset_++);
}

void I2cRangefinder::stop()
{
    end_write();
    if (reading_) {
        reading_ = false;
        read_ended(read_offset_);
    }
}

void I2cRangefinder::end_write()
{
    if (!writing_) {
        return;
    }
    // Cleared first so that the stop after a repeated start does not deliver the same write twice.
    writing_ = false;
    if (cut_) {
        writes_cut_++;
        return;
    }
    writes_++;
    written(pending_);
}

double I2cRangefinder::measure_m(bool &in_range)
{
    // The distance and the in-range flag freeze together; stuck before the first measurement gives
    // 0.0 and no target.
    if (!stuck_) {
        last_m_ = range_m(last_in_range_);
    }
    in_range = last_in_range_;
    return last_m_;
}

}  // namespace sim::devices
