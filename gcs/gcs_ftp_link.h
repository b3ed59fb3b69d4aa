#pragma once

// The file transfer on the board: requests from every channel are queued for the worker
// thread "FTP", which answers them on the file system and sends each reply on the
// channel that asked, holding that channel's writer lock.

#include <stdint.h>

#include "board/hal/object_buffer.h"
#include "gcs/gcs_ftp.h"
#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

class GCS_FTP_Link final : public GCS_FTP::Link {
public:
    static constexpr uint8_t QUEUE_SIZE = 5;
    static constexpr uint32_t THREAD_STACK_SIZE = 2560;
    // Within this long of a reply the channels' streams slow down.
    static constexpr uint32_t STREAM_SLOWDOWN_MS = 500;
    // The longest wait for the start-up texts to go out ahead of a reply.
    static constexpr uint32_t TEXT_WAIT_MS = 500;
    // A port whose speed is not known is paced as the ports' default 57600 baud.
    static constexpr uint32_t UNKNOWN_BANDWIDTH = 5760;

    // Main thread: starts the worker on first use and queues the request (dropped when the
    // queue is full; the ground station asks again).
    static void handle_file_transfer_protocol(GCS_MAVLINK &link, const mavlink_message_t &msg);
    // True within STREAM_SLOWDOWN_MS of a reply.
    static bool replied_recently();

    bool send_reply(const GCS_FTP::Packet &reply) override;
    uint32_t burst_pause_ms(mavlink_channel_t chan, uint8_t chunk) override;
    void banner_requested(mavlink_channel_t chan) override;
    void unsupported(uint8_t opcode) override;
    uint32_t now_ms() override;
    void sleep_ms(uint32_t ms) override;

private:
    explicit GCS_FTP_Link(GCS_FTP::Files &files);
    static GCS_FTP_Link *instance(GCS_MAVLINK &link);
    bool init();
    void worker();
    void wait_for_texts(mavlink_channel_t chan);

    ObjectBuffer<GCS_FTP::Packet> _requests;
    GCS_FTP _ftp;
    volatile uint8_t _need_banner_send_mask = 0;
};
