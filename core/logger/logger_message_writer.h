#pragma once

// The writers that open every new log: the log's self-description (formats, parameters,
// units, multipliers, format units), the system information, the mission, rally points,
// fence and the vehicle's own start-up messages. Each keeps its position, so a refused
// record is tried again on the next call and nothing is written twice.

#include <stdint.h>

#include "core/param/param.h"

class NV_Logger_Backend;

class LoggerMessageWriter {
public:
    virtual void reset() = 0;
    virtual void process() = 0;
    virtual bool finished() const { return _finished; }
    virtual void set_logger_backend(NV_Logger_Backend *backend) { _logger_backend = backend; }

protected:
    ~LoggerMessageWriter() = default;

    bool _finished = false;
    NV_Logger_Backend *_logger_backend = nullptr;
};

class LoggerMessageWriter_WriteSysInfo : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t {
        FIRMWARE_STRING = 0,
        GIT_VERSIONS,
        VER,
        SYSTEM_ID,
        PARAM_SPACE_USED,
        RC_PROTOCOL,
        RC_OUTPUT,
    };
    Stage stage = Stage::FIRMWARE_STRING;
};

class LoggerMessageWriter_WriteEntireMission : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_MISSION_MESSAGE = 0, WRITE_MISSION_ITEMS, DONE };
    uint16_t _mission_number_to_send = 0;
    Stage stage = Stage::WRITE_NEW_MISSION_MESSAGE;
};

class LoggerMessageWriter_WriteAllRallyPoints : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_RALLY_MESSAGE = 0, WRITE_ALL_RALLY_POINTS, DONE };
    uint8_t _rally_number_to_send = 0;
    Stage stage = Stage::WRITE_NEW_RALLY_MESSAGE;
};

class LoggerMessageWriter_Write_Polyfence : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_FENCE_MESSAGE = 0, WRITE_FENCE_ITEMS, DONE };
    uint16_t _fence_number_to_send = 0;
    Stage stage = Stage::WRITE_NEW_FENCE_MESSAGE;
};

class LoggerMessageWriter_DFLogStart : public LoggerMessageWriter {
public:
    LoggerMessageWriter_DFLogStart() = default;

    void reset() override;
    void process() override;
    void set_logger_backend(NV_Logger_Backend *backend) override;

    bool fmt_done() const { return _fmt_done; }
    // Writes the formats still due; with `budget_start_us` it stops once the call's time
    // budget from then is spent. True once every format is written.
    bool write_formats(const uint32_t *budget_start_us = nullptr);
    bool params_done() const { return _params_done; }

    // Log the mission, rally points or fence again after a change; false while the
    // start-up sequence is still running (it logs them anyway).
    bool writeentiremission();
    bool writeallrallypoints();
    bool writeallfence();

    // Time budgets of one call (microseconds).
    static constexpr uint32_t MAX_CALL_US = 1000;
    static constexpr uint32_t MIN_LOOP_TIME_LEFT_US = 50;
    static constexpr uint32_t VEHICLE_MESSAGES_SPACE = 200;

private:
    enum class Stage : uint8_t {
        FORMATS = 0,
        PARMS,
        UNITS,
        MULTIPLIERS,
        FORMAT_UNITS,
        RUNNING_SUBWRITERS,
        VEHICLE_MESSAGES,
        DONE,
    };

    bool out_of_time_for_writing_messages() const;
    bool check_process_limit(uint32_t start_us) const;
    bool write_parameters(uint32_t start_us);

    bool _fmt_done = false;
    bool _params_done = false;
    Stage stage = Stage::FORMATS;

    uint16_t next_format_to_send = 0;
    uint8_t _next_unit_to_send = 0;
    uint8_t _next_multiplier_to_send = 0;
    uint16_t _next_format_unit_to_send = 0;

    NV_Param::ParamToken token = {};
    NV_Param *ap = nullptr;
    nv_var_type type = nv_var_type::NONE;
    float param_default = 0.0f;

    LoggerMessageWriter_WriteSysInfo _writesysinfo;
    LoggerMessageWriter_WriteEntireMission _writeentiremission;
    LoggerMessageWriter_WriteAllRallyPoints _writeallrallypoints;
    LoggerMessageWriter_Write_Polyfence _writeallpolyfence;
};
