// A logger on the booted host board writing into memory, also while disarmed, with the
// replay records allowed (LOG_REPLAY 1, so that the filter starts only once a log's start
// is written), its log start done in main-loop passes of its own scheduler.
#pragma once

#include <stdint.h>

#include <new>

#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"

namespace estimation_test {

// The logger's own records.
#define ESTIMATION_TEST_LOGGER_ROWS                                                                            \
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR,                      \
        LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,                 \
        LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY,               \
        LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER

struct MemoryLog {
    NV_Logger *logger = nullptr;
    logtest::MemoryBackend *memory = nullptr;
    logtest::MainLoop *loop = nullptr;

    // The logger (in `logger_storage`) and its scheduler (in `scheduler_storage`) with
    // the message table `rows`; LOG_BITMASK is set to the vehicle's default.
    void start(void *logger_storage, void *scheduler_storage, NV_Int32 &log_bitmask, const LogStructure *rows,
               uint8_t count)
    {
        log_bitmask.set(176126);
        attach(*new (logger_storage) NV_Logger(log_bitmask), *new (scheduler_storage) NV_Scheduler(), rows, count);
    }

    // The same with a logger and a scheduler that exist already (a vehicle's, whose own
    // start-up never runs).
    void attach(NV_Logger &existing, NV_Scheduler &scheduler, const LogStructure *rows, uint8_t count)
    {
        logger = &existing;
        logger->_params.backend_types.set(0);
        logger->_params.log_disarmed.set(NV_Logger::LOG_DISARMED_ALWAYS);
        logger->_params.log_replay.set(1);
        memory = new logtest::MemoryBackend(*logger);
        logger->add_backend(memory);
        loop = new logtest::MainLoop(scheduler);
        logger->Init(rows, count);
    }

    // Passes until the log's start is written.
    bool open(uint32_t max_passes = 2000)
    {
        return loop->passes_until([this] { return logger->logging_started() && logger->allow_start_ekf(); },
                                  max_passes);
    }

    logreader::Log log() const { return logreader::parse(memory->bytes); }
};

}  // namespace estimation_test
