#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/logger/logger_backend.h"
#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

// The log backend that streams the live log to a ground station in 200-byte blocks
// (REMOTE_LOG_DATA_BLOCK). Every block is kept until the ground station acknowledges it;
// a NACK puts it in the retry queue, which is sent before anything new, and a block left
// unacknowledged for 100 ms is sent again. Streaming starts when the ground station sends
// the start value (the log restarts, so it gets the whole start-of-log sequence) and
// stops at the stop value or after 10 s without an answer.
class NV_Logger_MAVLink : public NV_Logger_Backend {
public:
    static constexpr uint32_t START_STREAMING = 2147483646;
    static constexpr uint32_t STOP_STREAMING = 2147483645;
    static constexpr uint16_t BLOCK_SIZE = 200;
    static constexpr uint8_t MAV_COMP_ID_LOG = 155;

    NV_Logger_MAVLink(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    // For NV_Logger::set_mavlink_backend_creator.
    static NV_Logger_Backend *create(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    bool CardInserted() const override { return true; }
    void EraseAll() override {}
    uint16_t find_last_log() override { return 0; }
    void get_log_boundaries(uint16_t, uint32_t &, uint32_t &) override {}
    void get_log_info(uint16_t, uint32_t &, uint32_t &) override {}
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return 0; }
    uint16_t get_num_logs() override { return 0; }
    bool logging_started() const override { return _initialised; }
    void Init() override;
    uint32_t bufferspace_available() override;
    void PrepForArming() override {}
    void stop_logging() override;
    void remote_log_block_status_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override;
    bool logging_enabled() const override { return true; }
    bool logging_failed() const override { return !_sending_to_client; }
    void vehicle_was_disarmed() override {}

    uint16_t num_blocks() const { return _blockcount; }
    uint32_t resends() const { return stats.resends; }
    uint16_t free_count() const { return _blockcount_free; }
    bool streaming() const { return _sending_to_client; }

protected:
    bool WritesOK() const override { return _sending_to_client; }
    void push_log_blocks() override;
    void periodic_10Hz(uint32_t now) override;
    void periodic_1Hz() override;
    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) override;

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
    // Per collection: the count of one list, summed, with its extremes.
    struct queue_stats {
        uint32_t sum;
        uint16_t min;
        uint16_t max;
    };
    static constexpr uint32_t FREE_BLOCK_MARKER = 9876543;
    static constexpr uint8_t MAX_BLOCKS_PER_QUEUE_PER_CALL = 8;

    void handle_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, uint32_t seqno);
    void handle_retry(uint32_t seqno);
    void free_all_blocks();
    bool start_block();
    bool copy_into_blocks(const uint8_t *data, uint16_t size);
    void enqueue_block(dm_block_queue_t &queue, dm_block *block);
    bool remove_block_from_queue(dm_block_queue_t &queue, dm_block *block);
    dm_block *dequeue_seqno(dm_block_queue_t &queue, uint32_t seqno);
    bool free_seqno_from_queue(uint32_t seqno, dm_block_queue_t &queue);
    bool send_log_blocks_from_queue(dm_block_queue_t &queue);
    bool send_log_block(dm_block &block);
    void do_resends(uint32_t now);
    void stats_init();
    void stats_collect();
    void stats_log();
    static uint16_t queue_length(const dm_block *head);
    static void stats_add(queue_stats &s, uint16_t count);

    bool _sending_to_client = false;
    GCS_MAVLINK *_link = nullptr;
    uint8_t _target_system_id = 0;
    uint8_t _target_component_id = 0;
    uint32_t _next_seq_num = 0;
    dm_block *_blocks = nullptr;
    dm_block *_blocks_free = nullptr;
    dm_block *_current_block = nullptr;
    uint16_t _latest_block_len = 0;
    uint16_t _blockcount = 0;
    uint16_t _blockcount_free = 0;
    dm_block_queue_t _blocks_sent{};
    dm_block_queue_t _blocks_pending{};
    dm_block_queue_t _blocks_retry{};
    uint32_t _last_response_time = 0;
    uint32_t _last_send_time = 0;
    uint8_t _mavlink_seq = 0;
    struct {
        queue_stats free;
        queue_stats pending;
        queue_stats sent;
        queue_stats retry;
        uint32_t resends;
        uint16_t collection_count;
    } stats{};
    HAL_Semaphore semaphore;
};
