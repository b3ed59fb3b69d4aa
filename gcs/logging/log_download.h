#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/logger/logger.h"
#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

// The logs a ground station can download: those stored by the logger's first backend,
// numbered by list entry 1..n.
class NV_LogStore {
public:
    virtual uint16_t get_num_logs() = 0;
    virtual void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) = 0;
    virtual void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) = 0;
    // Bytes read (at most len), negative when the log cannot be read.
    virtual int16_t get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t len,
                                 uint8_t *data) = 0;
    virtual void EraseAll() = 0;
    // The download has ended: the store may let go of the log it was reading.
    virtual void end_log_transfer() {}

protected:
    ~NV_LogStore() = default;
};

// Log listing and download over MAVLink, one requesting channel at a time and only
// while the vehicle is disarmed. The logger front end passes it the log messages and
// its 400 Hz step.
class NV_LogDownload : public NV_Logger_Download {
public:
    explicit NV_LogDownload(NV_LogStore &store) : store(store) {}

    void handle_log_message(GCS_MAVLINK &link, const mavlink_message_t &msg) override;
    void handle_log_send() override;
    Activity transfer_activity() const override { return _transfer_activity; }
    uint32_t last_download_request_ms() const override { return _last_download_request_ms; }
    void clear_last_download_request() override { _last_download_request_ms = 0; }

    bool in_log_download() const { return _transfer_activity != Activity::IDLE; }

private:
    void handle_log_request_list(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void handle_log_request_data(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void end_transfer();
    bool handle_log_send_listing();
    bool handle_log_send_data();
    // The channel may send now: room for the packet and its own heartbeat recent.
    bool link_ready(uint16_t payload_len);

    NV_LogStore &store;
    Activity _transfer_activity = Activity::IDLE;
    GCS_MAVLINK *_log_sending_link = nullptr;
    uint16_t _log_next_list_entry = 0;
    uint16_t _log_last_list_entry = 0;
    uint16_t _log_num_logs = 0;
    uint16_t _log_num_data = 0;
    uint32_t _log_data_size = 0;
    uint32_t _log_data_offset = 0;
    uint32_t _log_data_remaining = 0;
    uint32_t _log_data_page = 0;
    uint32_t _last_download_request_ms = 0;
    bool _warned_log_disarm = false;
    HAL_Semaphore _log_send_sem;
};
