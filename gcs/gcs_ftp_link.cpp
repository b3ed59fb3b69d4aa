/*
 * Joins the transfer protocol to the MAVLink channels across two threads. The main thread decodes
 * a message, adds the sender's address and pushes the request into _requests; the worker pops it
 * and runs the protocol, which calls back into this object to send replies, pace bursts and sleep.
 * The single object is made by the first request and then kept. A banner request is only a bit per
 * channel, which the next reply on that channel clears and acts on.
 */
#include "gcs/gcs_ftp_link.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/board_config/board_config.h"
#include "gcs/gcs.h"

namespace {

GCS_FTP_Link *ftp_link;

constexpr uint32_t IDLE_POLL_MS = 2;
// Three frame times per reply keep a radio's buffer from overflowing.
constexpr uint32_t PAUSE_FRAMES = 3;
constexpr uint32_t FRAME_EXTRA_BYTES = 15;

}  // namespace

GCS_FTP_Link::GCS_FTP_Link(GCS_FTP::Files &files) : _requests(QUEUE_SIZE), _ftp(files, *this) {}

bool GCS_FTP_Link::init()
{
    // The queue is checked first, so that a failed start leaves no thread running on an object
    // that instance() is about to delete.
    return _requests.get_size() == QUEUE_SIZE &&
           hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&GCS_FTP_Link::worker, GCS_FTP_Link), "FTP", THREAD_STACK_SIZE,
                                        NV_HAL::Scheduler::PRIORITY_IO, 0);
}

GCS_FTP_Link *GCS_FTP_Link::instance(GCS_MAVLINK &link)
{
    // Once the object exists the board option below is no longer read, so setting DISABLE_FTP
    // later does not stop a running worker.
    if (ftp_link != nullptr) {
        return ftp_link;
    }
    const NV_BoardConfig *board = NV_BoardConfig::get_singleton();
    if (board != nullptr && (board->get_options() & NV_BoardConfig::DISABLE_FTP) != 0) {
        return nullptr;
    }
    GCS_FTP::Files *files = gcs().ftp_files();
    GCS_FTP_Link *created = files != nullptr ? new GCS_FTP_Link(*files) : nullptr;
    if (created == nullptr || !created->init()) {
        // ftp_link stays null after a failure, so the next request tries again and warns again.
        delete created;
        link.send_text(MAV_SEVERITY_WARNING, "failed to initialize MAVFTP");
        return nullptr;
    }
    ftp_link = created;
    return ftp_link;
}

void GCS_FTP_Link::handle_file_transfer_protocol(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    GCS_FTP_Link *ftp = instance(link);
    if (ftp == nullptr) {
        return;
    }
    mavlink_file_transfer_protocol_t packet;
    mavlink_msg_file_transfer_protocol_decode(&msg, &packet);
    GCS_FTP::Packet request;
    GCS_FTP::decode(packet.payload, request);
    // The reply goes back to this channel, system and component, which are taken from the link and
    // the message header.
    request.chan = link.get_chan();
    request.sysid = msg.sysid;
    request.compid = msg.compid;
    ftp->_requests.push(request);
}

bool GCS_FTP_Link::replied_recently()
{
    if (ftp_link == nullptr) {
        return false;
    }
    const uint32_t last = ftp_link->_ftp.last_send_ms();
    return last != 0 && NV_HAL::millis() - last < STREAM_SLOWDOWN_MS;
}

void GCS_FTP_Link::worker()
{
    while (true) {
        GCS_FTP::Packet request;
        if (!_requests.pop(request)) {
            hal.scheduler->delay(IDLE_POLL_MS);
            continue;
        }
        _ftp.handle_request(request);
    }
}

// The main loop sends the channel's queued texts ahead of the reply. Only the queue is
// looked at here: taking the channel's writer lock under the queue's lock would take
// the two in the other order than the main loop's senders do.
void GCS_FTP_Link::wait_for_texts(mavlink_channel_t chan)
{
    const uint8_t bit = uint8_t(1U << chan);
    const uint32_t start = NV_HAL::millis();
    while (NV_HAL::millis() - start < TEXT_WAIT_MS) {
        {
            StatusTextQueue &queue = gcs().statustext_queue();
            // The lock covers only the scan and is released before the delay; held any longer, it
            // would keep the main loop from emptying the queue.
            WITH_SEMAPHORE(queue.semaphore());
            bool pending = false;
            for (uint8_t i = 0; i < queue.available(); i++) {
                pending = pending || (queue[i]->bitmask & bit) != 0;
            }
            if (!pending) {
                return;
            }
        }
        hal.scheduler->delay(IDLE_POLL_MS);
    }
}

bool GCS_FTP_Link::send_reply(const GCS_FTP::Packet &reply)
{
    GCS_MAVLINK *link = gcs().chan(reply.chan);
    if (link == nullptr) {
        // Reporting success ends the attempt; false would ask for a retry that has no channel to
        // go to.
        return true;  // nobody to answer
    }
    const uint8_t bit = uint8_t(1U << reply.chan);
    if ((_need_banner_send_mask & bit) != 0) {
        // Cleared before sending, so that a retry of the same reply does not send the banner
        // twice.
        _need_banner_send_mask = uint8_t(_need_banner_send_mask & ~bit);
        link->send_banner();
        wait_for_texts(reply.chan);
    }
    // Taken only after the texts have had their time to leave, and held from the space check to
    // the send so that another sender cannot use up the space in between.
    WITH_SEMAPHORE(comm_chan_lock(reply.chan));
    if (link->txspace() < uint32_t(link->packet_overhead()) + MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL_LEN) {
        link->out_of_space_to_send();
        return false;
    }
    uint8_t payload[GCS_FTP::PAYLOAD_SIZE];
    GCS_FTP::encode(reply, payload);
    mavlink_msg_file_transfer_protocol_send(reply.chan, 0, reply.sysid, reply.compid, payload);
    return true;
}

uint32_t GCS_FTP_Link::burst_pause_ms(mavlink_channel_t chan, uint8_t chunk)
{
    GCS_MAVLINK *link = gcs().chan(chan);
    if (link == nullptr || link->have_flow_control()) {
        return 0;
    }
    uint32_t bandwidth = link->get_uart()->bw_in_bytes_per_second();
    if (bandwidth == 0) {
        bandwidth = UNKNOWN_BANDWIDTH;
    }
    // A 239-byte chunk with 12 bytes of overhead on a port of unknown speed gives (239 + 12 + 15)
    // * 3 * 1000 / 5760 = 138 ms.
    return (uint32_t(chunk) + link->packet_overhead() + FRAME_EXTRA_BYTES) * PAUSE_FRAMES * 1000 / bandwidth;
}

void GCS_FTP_Link::banner_requested(mavlink_channel_t chan)
{
    _need_banner_send_mask = uint8_t(_need_banner_send_mask | (1U << chan));
}

void GCS_FTP_Link::unsupported(uint8_t opcode)
{
    gcs().send_text(MAV_SEVERITY_DEBUG, "Unsupported FTP: %d", int(opcode));
}

uint32_t GCS_FTP_Link::now_ms()
{
    return NV_HAL::millis();
}

void GCS_FTP_Link::sleep_ms(uint32_t ms)
{
    hal.scheduler->delay(ms);
}
