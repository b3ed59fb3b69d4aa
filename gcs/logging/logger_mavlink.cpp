/*
 * Cuts the log into numbered blocks of fixed size and delivers them to one ground station. Writers
 * fill _current_block, taken from the free list; a full block goes to the pending queue, then to
 * the sent queue once transmitted. An ACK returns it to the free list, and a NACK moves it to the
 * retry queue. Init has to succeed before a start request is honoured, and that request rebuilds
 * the lists and records the peer and its link. Writers, the sender and status messages share the
 * lists under the semaphore and give up at once when it is busy.
 */
#include "gcs/logging/logger_mavlink.h"

#include <string.h>

#include <new>

#include "board/common/memory.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger.h"
#include "core/logger/logger_message_writer.h"
#include "gcs/gcs.h"

namespace {

constexpr uint8_t MIN_BLOCKS = 8;
// A block message has a 206-byte payload plus framing, so this threshold still leaves room for
// other traffic after a block is queued.
constexpr uint16_t MIN_TXSPACE_FOR_BLOCK = 500;
constexpr uint32_t RESEND_AFTER_MS = 100;
constexpr uint8_t MAX_RESEND_PASSES = 5;
constexpr uint32_t CLIENT_TIMEOUT_MS = 10000;
constexpr uint8_t BLOCK_STATUS_NACK = 0;
constexpr uint8_t BLOCK_STATUS_ACK = 1;
// A block on the wire: its data plus sequence number and targets.
constexpr uint16_t BLOCK_RECORD_SIZE = 212;

void internal_error(NV_InternalError::error_t e, uint16_t line)
{
    NV::internalerror().error(e, line);
}

// The averages and extremes are logged in one byte each, so a count of 300 is recorded as 255
// instead of wrapping to 44.
uint8_t saturate_u8(uint32_t v)
{
    return v > UINT8_MAX ? UINT8_MAX : uint8_t(v);
}

}  // namespace

NV_Logger_MAVLink::NV_Logger_MAVLink(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : NV_Logger_Backend(front, writer)
{
}

NV_Logger_Backend *NV_Logger_MAVLink::create(NV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
{
    return new (std::nothrow) NV_Logger_MAVLink(front, writer);
}

// A size of 8 kB gives 8192 / 212 = 38 blocks; if that allocation fails, 19 and then 9 are tried,
// and 4 is below MIN_BLOCKS. Without memory, or with a size of zero or less, _blockcount ends at 0
// and _initialised stays false, which the send, acknowledge and statistics paths test.
void NV_Logger_MAVLink::Init()
{
    const int8_t bufsize_kb = _front._params.mav_bufsize.get();
    _blockcount = uint16_t(uint32_t(bufsize_kb > 0 ? bufsize_kb : 0) * 1024 / BLOCK_RECORD_SIZE);
    while (_blockcount >= MIN_BLOCKS) {
        _blocks = static_cast<dm_block *>(board_calloc(_blockcount, sizeof(dm_block)));
        if (_blocks != nullptr) {
            break;
        }
        _blockcount = uint16_t(_blockcount / 2);
    }
    if (_blocks == nullptr) {
        _blockcount = 0;
        return;
    }
    free_all_blocks();
    stats_init();
    _initialised = true;
}

// Abandons whatever was queued and rebuilds the free list over the whole array, so block pointers
// taken earlier no longer mean anything. Clearing the queues also zeroes their sent_count.
void NV_Logger_MAVLink::free_all_blocks()
{
    _blocks_free = nullptr;
    _current_block = nullptr;
    _blocks_pending = {};
    _blocks_retry = {};
    _blocks_sent = {};
    for (uint16_t i = 0; i < _blockcount; i++) {
        _blocks[i].seqno = FREE_BLOCK_MARKER;
        _blocks[i].next = _blocks_free;
        _blocks_free = &_blocks[i];
    }
    _blockcount_free = _blockcount;
    _latest_block_len = 0;
}

// With 180 bytes used in the current block and 3 blocks free, the result is 20 + 600 = 620 bytes.
uint32_t NV_Logger_MAVLink::bufferspace_available()
{
    const uint32_t in_current = _current_block == nullptr ? 0 : BLOCK_SIZE - _latest_block_len;
    return in_current + uint32_t(_blockcount_free) * BLOCK_SIZE;
}

bool NV_Logger_MAVLink::start_block()
{
    if (_blocks_free == nullptr) {
        internal_error(NV_InternalError::error_t::bad_curr_blk, __LINE__);
        return false;
    }
    _current_block = _blocks_free;
    _blocks_free = _blocks_free->next;
    _blockcount_free--;
    _current_block->seqno = _next_seq_num++;
    _current_block->last_sent = 0;
    _current_block->next = nullptr;
    _latest_block_len = 0;
    return true;
}

bool NV_Logger_MAVLink::_WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool)
{
    if (!semaphore.take_nonblocking()) {
        _dropped++;
        return false;
    }
    const bool ret = copy_into_blocks(static_cast<const uint8_t *>(pBuffer), size);
    semaphore.give();
    return ret;
}

// A record is taken whole or not at all: the space check comes before the first copy, so a refusal
// leaves no fragment in the stream. Records may cross blocks. With 180 bytes used, a 50-byte
// record puts 20 bytes in the current block and 30 in the next.
bool NV_Logger_MAVLink::copy_into_blocks(const uint8_t *data, uint16_t size)
{
    if (!WriteBlockCheckStartupMessages()) {
        return false;
    }
    if (bufferspace_available() < size) {
        // The start-of-log writer retries what was refused; only other records are lost.
        if (_startup_messagewriter->finished()) {
            _dropped++;
        }
        return false;
    }
    uint16_t copied = 0;
    while (copied < size) {
        if (_current_block == nullptr && !start_block()) {
            return false;
        }
        const uint16_t room = uint16_t(BLOCK_SIZE - _latest_block_len);
        const uint16_t n = uint16_t(size - copied) < room ? uint16_t(size - copied) : room;
        memcpy(&_current_block->buf[_latest_block_len], data + copied, n);
        copied = uint16_t(copied + n);
        _latest_block_len = uint16_t(_latest_block_len + n);
        if (_latest_block_len == BLOCK_SIZE) {
            // Only full blocks are queued; the newest bytes stay in _current_block until later
            // records fill it.
            enqueue_block(_blocks_pending, _current_block);
            _current_block = nullptr;
        }
    }
    return true;
}

void NV_Logger_MAVLink::enqueue_block(dm_block_queue_t &queue, dm_block *block)
{
    block->next = nullptr;
    if (queue.youngest != nullptr) {
        queue.youngest->next = block;
    } else {
        queue.oldest = block;
    }
    queue.youngest = block;
}

// The list is singly linked, so the walk keeps the predecessor; it becomes youngest when the tail
// is removed.
bool NV_Logger_MAVLink::remove_block_from_queue(dm_block_queue_t &queue, dm_block *block)
{
    dm_block *prev = nullptr;
    for (dm_block *b = queue.oldest; b != nullptr; prev = b, b = b->next) {
        if (b != block) {
            continue;
        }
        (prev == nullptr ? queue.oldest : prev->next) = b->next;
        if (queue.youngest == b) {
            queue.youngest = prev;
        }
        b->next = nullptr;
        return true;
    }
    return false;
}

NV_Logger_MAVLink::dm_block *NV_Logger_MAVLink::dequeue_seqno(dm_block_queue_t &queue, uint32_t seqno)
{
    for (dm_block *b = queue.oldest; b != nullptr; b = b->next) {
        if (b->seqno == seqno) {
            remove_block_from_queue(queue, b);
            return b;
        }
    }
    return nullptr;
}

// This is where writers regain space. A repeated ACK finds no block, returns false and changes
// nothing, so no block is freed twice.
bool NV_Logger_MAVLink::free_seqno_from_queue(uint32_t seqno, dm_block_queue_t &queue)
{
    dm_block *block = dequeue_seqno(queue, seqno);
    if (block == nullptr) {
        return false;
    }
    block->seqno = FREE_BLOCK_MARKER;
    block->next = _blocks_free;
    _blocks_free = block;
    _blockcount_free++;
    return true;
}

// A status that arrives while the semaphore is busy is dropped. After a lost ACK the block is
// still in the sent queue, so do_resends sends it again and the ground station can answer again.
void NV_Logger_MAVLink::remote_log_block_status_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    mavlink_remote_log_block_status_t packet;
    mavlink_msg_remote_log_block_status_decode(&msg, &packet);
    if (!semaphore.take_nonblocking()) {
        return;
    }
    if (packet.status == BLOCK_STATUS_NACK) {
        handle_retry(packet.seqno);
    } else if (packet.status == BLOCK_STATUS_ACK) {
        handle_ack(link, msg, packet.seqno);
    }
    semaphore.give();
}

void NV_Logger_MAVLink::handle_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, uint32_t seqno)
{
    if (!_initialised) {
        return;
    }
    if (seqno == STOP_STREAMING) {
        stop_logging();
    } else if (seqno == START_STREAMING) {
        // A repeated start must not reset a running stream, which would discard its unacknowledged
        // blocks.
        if (_sending_to_client) {
            return;
        }
        free_all_blocks();
        stats_init();
        _sending_to_client = true;
        _target_system_id = msg.sysid;
        _target_component_id = msg.compid;
        _link = &link;
        _next_seq_num = 0;
        // This ground station gets the whole start-of-log sequence.
        start_new_log_reset_variables();
    } else if (!free_seqno_from_queue(seqno, _blocks_sent)) {
        // A block that was NACKed can still be acknowledged before its retry goes out, and by then
        // it is in the retry queue.
        free_seqno_from_queue(seqno, _blocks_retry);
    }
    _last_response_time = NV_HAL::millis();
}

// Only a block in the sent queue is moved, so a second NACK for a block already waiting changes no
// queue. It still counts as an answer for the timeout.
void NV_Logger_MAVLink::handle_retry(uint32_t seqno)
{
    if (!_initialised || !_sending_to_client) {
        return;
    }
    dm_block *block = dequeue_seqno(_blocks_sent, seqno);
    if (block != nullptr) {
        enqueue_block(_blocks_retry, block);
    }
    _last_response_time = NV_HAL::millis();
}

// The blocks stay as they are until the next start frees them; WritesOK turns false with the flag.
void NV_Logger_MAVLink::stop_logging()
{
    if (_sending_to_client) {
        _sending_to_client = false;
        _last_response_time = NV_HAL::millis();
    }
}

// On false the block was not sent and last_sent is unchanged, so the caller can try it again
// later. A block keeps its sequence number each time it is sent.
bool NV_Logger_MAVLink::send_log_block(dm_block &block)
{
    if (!_initialised) {
        return false;
    }
    if (_link == nullptr) {
        internal_error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return false;
    }
    if (_link->locked() || _link->get_uart()->txspace() < MIN_TXSPACE_FOR_BLOCK) {
        return false;
    }
    const mavlink_channel_t chan = _link->get_chan();
    mavlink_remote_log_data_block_t packet{};
    packet.seqno = block.seqno;
    packet.target_system = _target_system_id;
    packet.target_component = _target_component_id;
    memcpy(packet.data, block.buf, sizeof(packet.data));

    // The blocks carry their own packet sequence; the channel's is restored after.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    mavlink_status_t &status = _link->get_status();
    const uint8_t saved_seq = status.current_tx_seq;
    status.current_tx_seq = _mavlink_seq++;
    mavlink_message_t msg{};
    mavlink_encode_struct(mavlink_system.sysid, MAV_COMP_ID_LOG, chan, &msg, mavlink_msg_remote_log_data_block_entry(),
                          &packet);
    status.current_tx_seq = saved_seq;
    _mavlink_resend_uart(chan, &msg);

    block.last_sent = NV_HAL::millis();
    _last_send_time = block.last_sent;
    return true;
}

// Stops at the first block the link cannot take and leaves it as the oldest, so the order within
// the queue is kept.
bool NV_Logger_MAVLink::send_log_blocks_from_queue(dm_block_queue_t &queue)
{
    uint8_t sent = 0;
    while (queue.oldest != nullptr && sent <= MAX_BLOCKS_PER_QUEUE_PER_CALL) {
        dm_block *block = queue.oldest;
        if (!send_log_block(*block)) {
            return false;
        }
        queue.sent_count++;
        sent++;
        if (!remove_block_from_queue(queue, block)) {
            internal_error(NV_InternalError::error_t::dq_failure, __LINE__);
            return false;
        }
        enqueue_block(_blocks_sent, block);
    }
    return true;
}

void NV_Logger_MAVLink::push_log_blocks()
{
    if (!_initialised || !_sending_to_client) {
        return;
    }
    WriteMoreStartupMessages();
    if (!semaphore.take_nonblocking()) {
        return;
    }
    // Both tests are needed: the call can also return true because it reached its limit per call,
    // with retries still waiting ahead of new blocks.
    if (send_log_blocks_from_queue(_blocks_retry) && _blocks_retry.oldest == nullptr) {
        send_log_blocks_from_queue(_blocks_pending);
    }
    semaphore.give();
}

// A resent block keeps its place in the sent queue; its last_sent and the resend count change.
void NV_Logger_MAVLink::do_resends(uint32_t now)
{
    if (!_initialised || !_sending_to_client) {
        return;
    }
    const uint8_t passes = _blockcount < MAX_RESEND_PASSES ? _blockcount : MAX_RESEND_PASSES;
    for (uint8_t pass = 0; pass < passes; pass++) {
        if (!semaphore.take_nonblocking()) {
            return;
        }
        for (dm_block *b = _blocks_sent.oldest; b != nullptr; b = b->next) {
            if (now - b->last_sent <= RESEND_AFTER_MS) {
                continue;
            }
            if (!send_log_block(*b)) {
                semaphore.give();
                return;
            }
            stats.resends++;
        }
        semaphore.give();
    }
}

uint16_t NV_Logger_MAVLink::queue_length(const dm_block *head)
{
    uint16_t n = 0;
    for (const dm_block *b = head; b != nullptr; b = b->next) {
        n++;
    }
    return n;
}

void NV_Logger_MAVLink::stats_add(queue_stats &s, uint16_t count)
{
    s.sum += count;
    s.min = count < s.min ? count : s.min;
    s.max = count > s.max ? count : s.max;
}

void NV_Logger_MAVLink::stats_init()
{
    stats = {};
    stats.free.min = UINT16_MAX;
    stats.pending.min = UINT16_MAX;
    stats.sent.min = UINT16_MAX;
    stats.retry.min = UINT16_MAX;
}

// The free list is walked and compared with the running counter, so a block lost from the list is
// reported as an internal error.
void NV_Logger_MAVLink::stats_collect()
{
    if (!_initialised || !semaphore.take_nonblocking()) {
        return;
    }
    const uint16_t free = queue_length(_blocks_free);
    if (free != _blockcount_free) {
        internal_error(NV_InternalError::error_t::blkcnt_bad, __LINE__);
    }
    stats_add(stats.free, free);
    stats_add(stats.pending, queue_length(_blocks_pending.oldest));
    stats_add(stats.sent, queue_length(_blocks_sent.oldest));
    stats_add(stats.retry, queue_length(_blocks_retry.oldest));
    stats.collection_count++;
    semaphore.give();
}

// Averages are the sum over the samples: free counts of 10, 12 and 14 give 36 / 3 = 12. Returning
// when there are no samples also prevents a division by zero.
void NV_Logger_MAVLink::stats_log()
{
    if (!_initialised || stats.collection_count == 0) {
        return;
    }
    const uint16_t n = stats.collection_count;
    const log_DMS pkt = {
        LOG_PACKET_HEADER_INIT(LOG_DMS_MSG),
        NV_HAL::micros64(),
        _next_seq_num - 1,
        _dropped,
        _blocks_retry.sent_count,
        stats.resends,
        saturate_u8(stats.free.sum / n),
        saturate_u8(stats.free.min),
        saturate_u8(stats.free.max),
        saturate_u8(stats.pending.sum / n),
        saturate_u8(stats.pending.min),
        saturate_u8(stats.pending.max),
        saturate_u8(stats.sent.sum / n),
        saturate_u8(stats.sent.min),
        saturate_u8(stats.sent.max),
    };
    WriteBlock(&pkt, sizeof(pkt));
}

void NV_Logger_MAVLink::periodic_10Hz(uint32_t now)
{
    do_resends(now);
    stats_collect();
}

void NV_Logger_MAVLink::periodic_1Hz()
{
    create_rate_limiter_if_configured(_front._params.mav_ratemax);
    // The signed difference is negative when the last answer is newer than the last send, which an
    // unsigned one would turn into a huge age. A send at 25000 ms with the last answer at 14000 ms
    // gives 11000 and stops the stream. With nothing being sent the difference does not grow.
    if (_sending_to_client && int32_t(_last_send_time - _last_response_time) > int32_t(CLIENT_TIMEOUT_MS)) {
        // The ground station is gone.
        stop_logging();
        return;
    }
    stats_log();
    stats_init();
}
