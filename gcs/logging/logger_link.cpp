/*
 * Connects the logger to the ground-station link: the constructor registers the creator of the
 * streaming backend and gives the logger its download, which reads logs through the store.
 */
#include "gcs/logging/logger_link.h"

#include "gcs/logging/logger_mavlink.h"

int16_t NV_Logger_LogStore::get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t len,
                                         uint8_t *data)
{
    // The card's logs start at page 0; a page beyond 16 bits names no log.
    if (page > UINT16_MAX) {
        return -1;
    }
    return logger.get_log_data(list_entry, uint16_t(page), offset, len, data);
}

// The store is declared before _download, so it exists when the download receives it.
NV_Logger_GCSLink::NV_Logger_GCSLink(NV_Logger &logger) : logger(logger), store(logger), _download(store)
{
    NV_Logger::set_mavlink_backend_creator(&NV_Logger_MAVLink::create);
    logger.set_download(&_download);
}

void NV_Logger_GCSLink::handle_mavlink_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    logger.handle_mavlink_msg(link, msg);
}
