#pragma once

#include <stdint.h>

#include "core/logger/logger.h"
#include "gcs/gcs.h"
#include "gcs/logging/log_download.h"

// The logs of the logger's first backend (the card) as the download sees them.
class NV_Logger_LogStore : public NV_LogStore {
public:
    explicit NV_Logger_LogStore(NV_Logger &logger) : logger(logger) {}

    uint16_t get_num_logs() override { return logger.get_num_logs(); }
    void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) override
    {
        logger.get_log_info(list_entry, size, time_utc);
    }
    void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) override
    {
        logger.get_log_boundaries(list_entry, start_page, end_page);
    }
    int16_t get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t len, uint8_t *data) override;
    // Every backend erases its logs.
    void EraseAll() override { logger.EraseAll(); }
    void end_log_transfer() override { logger.end_log_transfer(); }

private:
    NV_Logger &logger;
};

// The logger's side of the ground-station link: received log messages go to the
// logger, which routes them to its download and its streaming backend. Constructed with
// the vehicle, before NV_Logger::Init, so that bit 1 of LOG_BACKEND_TYPE can create the
// streaming backend; then given to GCS::set_logger_link.
class NV_Logger_GCSLink : public GCS_LoggerLink {
public:
    explicit NV_Logger_GCSLink(NV_Logger &logger);
    NV_Logger_GCSLink(const NV_Logger_GCSLink &) = delete;
    NV_Logger_GCSLink &operator=(const NV_Logger_GCSLink &) = delete;

    void handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override;

    NV_LogDownload &download() { return _download; }

private:
    NV_Logger &logger;
    NV_Logger_LogStore store;
    NV_LogDownload _download;
};
