/*
 * Serves log lists and log contents to one MAVLink link at a time. A request message checks its
 * arguments, records the range and the link, and sends the first packet at once; handle_log_send
 * then continues from the saved position on each step. Both entry points take the same semaphore,
 * and the helpers count on it being held. _log_sending_link is non-null exactly while the activity
 * is not IDLE, and end_transfer resets the two together.
 */
#include "gcs/logging/log_download.h"

#include <string.h>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "gcs/gcs.h"

namespace {

constexpr uint8_t LOG_DATA_CHUNK = 90;
constexpr uint32_t HEARTBEAT_FRESH_MS = 3000;
constexpr uint8_t BURST_USB = 250;
constexpr uint8_t BURST_FLOW_CONTROL = 10;

bool soft_armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

}  // namespace

void NV_LogDownload::handle_log_message(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    // Refused before the request time is updated, so messages sent while armed do not count as
    // download activity. The flag limits the error to one per armed spell with requests; the next
    // message handled while disarmed rearms it.
    if (soft_armed()) {
        if (!_warned_log_disarm) {
            link.send_text(MAV_SEVERITY_ERROR, "Disarm for log download");
            _warned_log_disarm = true;
        }
        return;
    }
    _warned_log_disarm = false;
    _last_download_request_ms = NV_HAL::millis();

    WITH_SEMAPHORE(_log_send_sem);
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
        handle_log_request_list(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
        handle_log_request_data(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_ERASE:
        store.EraseAll();
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        end_transfer();
        break;
    default:
        break;
    }
}

void NV_LogDownload::end_transfer()
{
    _transfer_activity = Activity::IDLE;
    _log_sending_link = nullptr;
    store.end_log_transfer();
}

void NV_LogDownload::handle_log_request_list(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (_log_sending_link != nullptr) {
        link.send_text(MAV_SEVERITY_INFO, "Log download in progress");
        return;
    }
    mavlink_log_request_list_t packet;
    mavlink_msg_log_request_list_decode(&msg, &packet);
    _log_num_logs = store.get_num_logs();
    // With no logs, entry 0 is still sent once, with zero size and count, so the ground station
    // gets an answer.
    if (_log_num_logs == 0) {
        _log_next_list_entry = 0;
        _log_last_list_entry = 0;
    } else {
        // List entries count from 1, so a start of 0 means the first log. With 7 logs, a request
        // for 0..65535 lists 1..7.
        _log_next_list_entry = packet.start == 0 ? 1 : packet.start;
        _log_last_list_entry = packet.end < _log_num_logs ? packet.end : _log_num_logs;
    }
    _transfer_activity = Activity::LISTING;
    // Activity and link must be set before the first send: the send uses the link, and may already
    // finish the transfer and reset both.
    _log_sending_link = &link;
    handle_log_send_listing();
}

void NV_LogDownload::handle_log_request_data(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (_log_sending_link != nullptr) {
        // A repeated request from the link being served is dropped without a message, and the
        // running transfer goes on.
        if (_log_sending_link != &link) {
            link.send_text(MAV_SEVERITY_INFO, "Log download in progress");
        }
        return;
    }
    mavlink_log_request_data_t packet;
    mavlink_msg_log_request_data_decode(&msg, &packet);
    const uint16_t num_logs = store.get_num_logs();
    if (packet.id == 0 || packet.id > num_logs) {
        end_transfer();
        return;
    }
    uint32_t time_utc;
    uint32_t end_page;
    _log_num_data = packet.id;
    // Reading a log ends it when it is the one being written, with the rest of its
    // records; opened now (a read of nothing), its size below is the final one.
    uint8_t nothing;
    store.get_log_data(packet.id, 0, 0, 0, &nothing);
    store.get_log_info(packet.id, _log_data_size, time_utc);
    store.get_log_boundaries(packet.id, _log_data_page, end_page);
    _log_data_offset = packet.ofs;
    // Testing the offset first keeps the unsigned subtraction from wrapping. For a log of 1000
    // bytes, offset 900 and count 200 leave 100 to send; an offset of 1000 leaves 0 and yields a
    // single empty packet.
    _log_data_remaining = packet.ofs >= _log_data_size ? 0 : _log_data_size - packet.ofs;
    if (_log_data_remaining > packet.count) {
        _log_data_remaining = packet.count;
    }
    _transfer_activity = Activity::SENDING;
    _log_sending_link = &link;
    handle_log_send_data();
}

bool NV_LogDownload::link_ready(uint16_t payload_len)
{
    GCS_MAVLINK &link = *_log_sending_link;
    if (link.txspace() < uint32_t(link.packet_overhead()) + payload_len) {
        link.out_of_space_to_send();
        return false;
    }
    // A stale heartbeat only pauses the transfer. The position is kept, and sending resumes once
    // the link is heard again.
    return NV_HAL::millis() - link.get_last_heartbeat_time() <= HEARTBEAT_FRESH_MS;
}

bool NV_LogDownload::handle_log_send_listing()
{
    if (!link_ready(MAVLINK_MSG_ID_LOG_ENTRY_LEN)) {
        return false;
    }
    uint32_t size = 0;
    uint32_t time_utc = 0;
    if (_log_next_list_entry != 0) {
        store.get_log_info(_log_next_list_entry, size, time_utc);
    }
    mavlink_msg_log_entry_send(_log_sending_link->get_chan(), time_utc, size, _log_next_list_entry, _log_num_logs,
                               _log_last_list_entry);
    // Compared before the increment, so the entry number cannot wrap at 65535.
    if (_log_next_list_entry >= _log_last_list_entry) {
        end_transfer();
    } else {
        _log_next_list_entry++;
    }
    return true;
}

bool NV_LogDownload::handle_log_send_data()
{
    if (!link_ready(MAVLINK_MSG_ID_LOG_DATA_LEN)) {
        return false;
    }
    uint8_t data[LOG_DATA_CHUNK] = {};
    const uint16_t len = _log_data_remaining < LOG_DATA_CHUNK ? uint16_t(_log_data_remaining) : LOG_DATA_CHUNK;
    int16_t n = store.get_log_data(_log_num_data, _log_data_page, _log_data_offset, len, data);
    if (n < 0) {
        // An unreadable log ends the transfer with an empty packet.
        memset(data, 0, sizeof(data));
        n = 0;
    }
    mavlink_msg_log_data_send(_log_sending_link->get_chan(), _log_data_offset, _log_num_data, uint8_t(n), data);
    _log_data_offset += uint32_t(n);
    // Has to be worked out before the remaining count is lowered. A packet with fewer than 90
    // bytes marks the end: 200 bytes go as 90, 90, 20. For 180 bytes the second full packet equals
    // what remains, which ends the transfer without an extra empty one.
    const bool last = n < LOG_DATA_CHUNK || uint32_t(n) == _log_data_remaining;
    _log_data_remaining -= uint32_t(n) < _log_data_remaining ? uint32_t(n) : _log_data_remaining;
    if (last) {
        end_transfer();
    }
    return true;
}

void NV_LogDownload::handle_log_send()
{
    WITH_SEMAPHORE(_log_send_sem);
    // Arming suspends a transfer without ending it; the saved position is used again after
    // disarming.
    if (_log_sending_link == nullptr || soft_armed()) {
        return;
    }
    if (_transfer_activity == Activity::LISTING) {
        handle_log_send_listing();
        return;
    }
    GCS_MAVLINK &link = *_log_sending_link;
    uint8_t burst = 1;
    if (link.get_chan() == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected()) {
        burst = BURST_USB;
    } else if (link.get_uart()->get_flow_control() == NV_HAL::UARTDriver::FLOW_CONTROL_ENABLE) {
        burst = BURST_FLOW_CONTROL;
    }
    // The activity is checked on each pass because the last packet calls end_transfer, which nulls
    // the link that the next send would dereference. A full buffer or stale heartbeat also stops
    // the burst, and the same chunk is tried on the next step.
    for (uint8_t i = 0; i < burst && _transfer_activity == Activity::SENDING; i++) {
        if (!handle_log_send_data()) {
            break;
        }
    }
}
