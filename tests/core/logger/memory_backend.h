// A logger backend that keeps the log in memory, for reading back with the log reader.
#pragma once

#include <stdint.h>

#include <vector>

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/logger/logger_backend.h"
#include "core/logger/logger_message_writer.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace logtest {

// A backend that keeps the log in memory; it can refuse records and charge simulated
// time per record.
class MemoryBackend : public NV_Logger_Backend {
public:
    explicit MemoryBackend(NV_Logger &front) : NV_Logger_Backend(front, new LoggerMessageWriter_DFLogStart()) {}

    bool CardInserted() const override { return true; }
    void EraseAll() override {}
    uint16_t find_last_log() override { return 0; }
    void get_log_boundaries(uint16_t, uint32_t &, uint32_t &) override {}
    void get_log_info(uint16_t, uint32_t &, uint32_t &) override {}
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return 0; }
    uint16_t get_num_logs() override { return 0; }
    bool logging_started() const override { return open; }
    void Init() override { _initialised = true; }
    uint32_t bufferspace_available() override { return space; }
    void start_new_log() override
    {
        start_new_log_reset_variables();
        open = true;
        logs_started++;
    }
    void stop_logging() override { open = false; }
    bool logging_failed() const override { return false; }

    std::vector<uint8_t> bytes;
    // Per record: when it was taken (simulated us).
    std::vector<uint64_t> taken_at;
    uint32_t space = 1000000;
    uint32_t refuse_every = 0;  // every n-th record is refused
    uint32_t refused = 0;
    uint32_t cost_us = 0;
    uint32_t logs_started = 0;
    bool open = false;

    using NV_Logger_Backend::df_stats_log;

protected:
    bool WritesOK() const override { return open; }
    bool _WritePrioritisedBlock(const void *p, uint16_t size, bool) override
    {
        if (!WriteBlockCheckStartupMessages()) {
            _dropped++;
            return false;
        }
        if (refuse_every != 0 && ++offered % refuse_every == 0) {
            refused++;
            return false;
        }
        if (cost_us != 0) {
            kernel::sys_lock();
            kernel::host::charge_time(cost_us);
            kernel::sys_unlock();
        }
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + size);
        taken_at.push_back(NV_HAL::micros64());
        df_stats_gather(size, space);
        return true;
    }

private:
    uint32_t offered = 0;
};

}  // namespace logtest
