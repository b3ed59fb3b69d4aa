#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

// Streams the live log to a ground station in 200-byte blocks (REMOTE_LOG_DATA_BLOCK).
// Every block is kept until the ground station acknowledges it; a NACK puts it in the
// retry queue, which is sent before anything new, and a block left unacknowledged for
// 100 ms is sent again. Streaming starts when the ground station sends the start value
// and stops at the stop value or after 10 s without an answer.
class NV_Logger_MAVLink {
public:
    static constexpr uint32_t START_STREAMING = 2147483646;
    static constexpr uint32_t STOP_STREAMING = 2147483645;
    static constexpr uint16_t BLOCK_SIZE = 200;
    static constexpr uint8_t MAV_COMP_ID_LOG = 155;

    // `bufsize_kb`: LOG_MAV_BUFSIZE.
    explicit NV_Logger_MAVLink(uint8_t bufsize_kb = 8) : bufsize_kb(bufsize_kb) {}
    ~NV_Logger_MAVLink();
    NV_Logger_MAVLink(const NV_Logger_MAVLink &) = delete;
    NV_Logger_MAVLink &operator=(const NV_Logger_MAVLink &) = delete;

    void Init();
    bool initialised() const { return _initialised; }
    bool logging_started() const { return _initialised; }
    bool WritesOK() const { return _sending_to_client; }
    bool logging_failed() const { return !_sending_to_client; }
    uint32_t bufferspace_available();

    // Copies a record into blocks; false when it does not fit (counted as dropped).
    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical);
    void remote_log_block_status_msg(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void push_log_blocks();
    void periodic_10Hz(uint32_t now);
    void periodic_1Hz();
    void stop_logging();

    uint8_t num_blocks() const { return _blockcount; }
    uint32_t dropped() const { return _dropped; }
    uint32_t resends() const { return stats.resends; }
    uint8_t free_count() const { return _blockcount_free; }

    // Called when a ground station starts streaming: the logger restarts its log so
    // that the start-of-log sequence reaches it.
    void (*start_new_log_hook)(void *arg) = nullptr;
    void *start_new_log_arg = nullptr;

private:
    struct dm_block {
        uint32_t seqno;
        uint8_t buf[BLOCK_SIZE];
        uint32_t last_sent;
        dm_block *next;
    };
    struct dm_block_queue_t {
        uint32_t sent_count;
        dm_block *oldest;
        dm_block *youngest;
    };
    static constexpr uint32_t FREE_BLOCK_MARKER = 9876543;
    static constexpr uint8_t MAX_BLOCKS_PER_QUEUE_PER_CALL = 8;

    void handle_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, uint32_t seqno);
    void handle_retry(uint32_t seqno);
    void free_all_blocks();
    void enqueue_block(dm_block_queue_t &queue, dm_block *block);
    bool remove_block_from_queue(dm_block_queue_t &queue, dm_block *block);
    dm_block *dequeue_seqno(dm_block_queue_t &queue, uint32_t seqno);
    bool free_seqno_from_queue(uint32_t seqno, dm_block_queue_t &queue);
    bool send_log_blocks_from_queue(dm_block_queue_t &queue);
    bool send_log_block(dm_block &block);
    void do_resends(uint32_t now);
    void stats_collect();

    uint8_t bufsize_kb;
    bool _initialised = false;
    bool _sending_to_client = false;
    GCS_MAVLINK *_link = nullptr;
    uint8_t _target_system_id = 0;
    uint8_t _target_component_id = 0;
    uint32_t _next_seq_num = 0;
    uint8_t _next_block_number_to_resend = 0;
    dm_block *_blocks = nullptr;
    dm_block *_blocks_free = nullptr;
    dm_block *_current_block = nullptr;
    uint16_t _latest_block_len = 0;
    uint8_t _blockcount = 0;
    uint8_t _blockcount_free = 0;
    dm_block_queue_t _blocks_sent{};
    dm_block_queue_t _blocks_pending{};
    dm_block_queue_t _blocks_retry{};
    uint32_t _last_response_time = 0;
    uint32_t _last_send_time = 0;
    uint8_t _mavlink_seq = 0;
    uint32_t _dropped = 0;
    struct {
        uint32_t resends;
        uint16_t collection_count;
    } stats{};
    HAL_Semaphore semaphore;
};
