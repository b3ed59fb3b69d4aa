/*
 * Holds the channels of the ground-station link and spreads work over them. Setup asks the port
 * finder for a port per instance and creates a channel for it; update_receive and update_send then
 * visit the channels in turn. Status texts take a path of their own: send_textv formats and cuts
 * them into a shared queue under its semaphore, and service_statustext lets each channel send the
 * entries that carry its bit. The channel count sets the loops' bounds, and a channel is counted
 * only after its init has succeeded.
 */
#include "gcs/gcs.h"

#include <string.h>

#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "core/rtc/rtc.h"
#include "core/scheduler/scheduler.h"

GCS *GCS::_singleton;
GCS_CAN *GCS::_can;
GCS_RCLinkTelemetry *GCS::_rc_link_telemetry;

namespace {

// The board's drivers and the other libraries send their texts through this hook.
void send_board_text(uint8_t severity, const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    gcs().send_text(MAV_SEVERITY(severity), "%s", text);
}

}  // namespace

// Dereferences the singleton without a test, so a front must have been constructed before the
// first call.
GCS &gcs()
{
    return *GCS::get_singleton();
}

GCS::GCS()
{
    // Only the first front constructed becomes the singleton and takes the text and parameter
    // hooks; a later one leaves them alone.
    if (_singleton == nullptr) {
        _singleton = this;
        NV_HAL::set_gcs_text_sender(send_board_text);
        NV_Param::set_announcer(this);
    }
}

void GCS::init()
{
    mavlink_system.sysid = sysid_this_mav();
    NV_RTC::set_signing_timestamp_updater(&GCS_MAVLINK::update_signing_timestamp);
}

void GCS::setup_console()
{
    GCS_PortState state;
    // Instance 0 is the console's; setup_uarts starts at 1 so as not to open the same port twice.
    if (_port_finder == nullptr || !_port_finder->find_mavlink_port(0, state) || state.uart == nullptr) {
        return;
    }
    create_gcs_mavlink_backend(chan_parameters[0], *state.uart);
}

void GCS::setup_uarts()
{
    for (uint8_t instance = 1; instance < MAX_CHANNELS; instance++) {
        GCS_PortState state;
        // The first instance without a port ends the search, so ports after a gap are not opened.
        if (_port_finder == nullptr || !_port_finder->find_mavlink_port(instance, state) || state.uart == nullptr) {
            break;
        }
        create_gcs_mavlink_backend(chan_parameters[instance], *state.uart);
    }
    if (_rc_link_telemetry != nullptr) {
        _rc_link_telemetry->setup_uarts();
    }
}

void GCS::create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart)
{
    if (_num_gcs >= MAX_CHANNELS) {
        return;
    }
    GCS_MAVLINK *c = new_gcs_mavlink_backend(params, uart);
    if (c == nullptr) {
        return;
    }
    // The channel number is the current count, not the port instance. If the console gave no
    // channel, the port of instance 1 becomes channel 0 but keeps chan_parameters[1]. A failed
    // init leaves the count alone, so the next port gets the same number.
    if (!c->init(_num_gcs)) {
        delete c;
        return;
    }
    _chan[_num_gcs++] = c;
}

bool GCS::install_alternative_protocol(mavlink_channel_t c, GCS_MAVLINK::protocol_handler_fn_t handler)
{
    GCS_MAVLINK *link = chan(c);
    if (link == nullptr) {
        return false;
    }
    // An empty handler passes this test and removes the installed one; a second handler is refused
    // until that has been done.
    if (link->has_alternative_protocol() && !handler.empty()) {
        return false;
    }
    link->set_alternative_protocol(handler);
    return true;
}

void GCS::update_receive()
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan(i)->update_receive();
    }
    update_passthru();
}

void GCS::update_send()
{
    // Set even when there are no channels yet. From here on send_textv chooses channels by their
    // activity instead of taking all that exist.
    _update_send_has_been_called = true;
    if (_num_gcs == 0) {
        return;
    }
    if (first_to_send >= _num_gcs) {
        first_to_send = 0;
    }
    // The starting channel moves on by one each pass, so no channel has first claim on the time
    // for good. With three channels and a start of 2 the order is 2, 0, 1, and the next pass
    // starts at 0.
    first_in_this_pass = first_to_send;
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan((first_in_this_pass + i) % _num_gcs)->update_send();
    }
    first_to_send = uint8_t((first_in_this_pass + 1) % _num_gcs);
    if (_item_protocols != nullptr) {
        _item_protocols->update();
    }
    service_statustext();
}

void GCS::send_message(nv_message id)
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan(i)->send_message(id);
    }
}

// Expects a payload already packed for the wire, with room for the entry's max_length. An id the
// codec does not know sends nothing.
void GCS::send_to_active_channels(uint32_t msgid, const uint8_t *pkt)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        GCS_MAVLINK &c = *chan(i);
        // A channel without room is passed over, not retried, so the message is lost on that
        // channel alone.
        if (c.is_private() || !c.is_active() || !c.check_payload_size(entry->max_length)) {
            continue;
        }
        _mav_finalize_message_chan_send(c.get_chan(), msgid, pkt, entry->min_length, entry->max_length,
                                        entry->crc_extra);
    }
}

void GCS::send_named_float(const char *name, float value)
{
    mavlink_named_value_float_t packet{};
    packet.time_boot_ms = NV_HAL::millis();
    packet.value = value;
    mavlink_copy_chars(packet.name, name, sizeof(packet.name));
    uint8_t payload[MAVLINK_MSG_ID_NAMED_VALUE_FLOAT_LEN];
    mavlink_pack_struct(mavlink_msg_named_value_float_entry(), &packet, payload);
    send_to_active_channels(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, payload);
}

void GCS::send_parameter_value(const char *param_name, nv_var_type param_type, float param_value)
{
    mavlink_param_value_t packet{};
    packet.param_value = param_value;
    packet.param_count = NV_Param::count_parameters();
    // The index is not looked up here; 65535 is sent in its place and the name identifies the
    // parameter.
    packet.param_index = UINT16_MAX;
    mavlink_copy_chars(packet.param_id, param_name, sizeof(packet.param_id));
    packet.param_type = GCS_MAVLINK::mav_param_type(param_type);
    uint8_t payload[MAVLINK_MSG_ID_PARAM_VALUE_LEN];
    mavlink_pack_struct(mavlink_msg_param_value_entry(), &packet, payload);
    send_to_active_channels(MAVLINK_MSG_ID_PARAM_VALUE, payload);
    NV_Logger *logger = NV::logger();
    if (logger != nullptr) {
        logger->Write_Parameter(param_name, param_value);
    }
}

// The time limit applies only in the normal loop: inside a delay callback, in the error loop or
// without a scheduler the answer is false. With the default margin of 200 us, 199 us left is out
// of time and 200 us is not.
bool GCS::out_of_time() const
{
    if (hal.scheduler != nullptr && hal.scheduler->in_delay_callback()) {
        return false;
    }
    if (NV_BoardConfig::in_error_loop()) {
        return false;
    }
    const NV_Scheduler *scheduler = NV_Scheduler::get_singleton();
    if (scheduler == nullptr) {
        return false;
    }
    return scheduler->time_available_usec() < min_loop_time_remaining_for_message_send_us();
}

// --- Status text -----------------------------------------------------------------

uint8_t GCS::statustext_send_channel_mask() const
{
    // For example, active 0b0011, streaming 0b0100 and private 0b0010 give 0b0101.
    return uint8_t((GCS_MAVLINK::active_channel_mask() | GCS_MAVLINK::streaming_channel_mask()) &
                   ~GCS_MAVLINK::private_channel_mask());
}

void GCS::send_text(MAV_SEVERITY severity, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    send_textv(severity, fmt, args);
    va_end(args);
}

void GCS::send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list)
{
    send_textv(severity, fmt, arg_list, 0xFF);
}

void GCS::send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask)
{
    constexpr size_t TEXT_LEN = sizeof(mavlink_statustext_t::text);
    char first_chunk[TEXT_LEN + 1];
    {
        // Guards the shared print buffer and the id counter as well as the queue, since texts may
        // come from several threads.
        WITH_SEMAPHORE(_statustext_queue.semaphore());
        NV_HAL::vsnprintf(statustext_printf_buffer, sizeof(statustext_printf_buffer), fmt, arg_list);
        strncpy(first_chunk, statustext_printf_buffer, TEXT_LEN);
        // strncpy writes no NUL when the text fills all 50 characters. This copy is what the
        // logger and the RC telemetry get after the semaphore is released, so they see only the
        // start of a long text.
        first_chunk[TEXT_LEN] = 0;

        // Before the first send pass all existing channels are addressed, so early texts wait in
        // the queue for them.
        const uint8_t allowed = _update_send_has_been_called ? statustext_send_channel_mask() : existing_channels_mask();
        const uint8_t mask = dest_bitmask & allowed;
        if (mask != 0) {
            static uint16_t text_id_counter;
            size_t remaining = strlen(statustext_printf_buffer);
            uint16_t id = 0;
            if (remaining > TEXT_LEN) {
                text_id_counter++;
                // Id 0 marks a text that fits one chunk, so the counter skips it when it wraps
                // after 65535.
                if (text_id_counter == 0) {
                    text_id_counter = 1;
                }
                id = text_id_counter;
            }
            const char *remainder = statustext_printf_buffer;
            // A text of 120 characters becomes chunks of 50, 50 and 20; one of 100 becomes 50, 50
            // and an empty one; one of exactly 50 has id 0 and is a single chunk.
            for (uint8_t chunk_seq = 0;; chunk_seq++) {
                const size_t n = remaining < TEXT_LEN ? remaining : TEXT_LEN;
                StatusTextQueue::statustext_t entry{};
                entry.msg.severity = severity;
                memcpy(entry.msg.text, remainder, n);
                entry.msg.id = id;
                entry.msg.chunk_seq = chunk_seq;
                entry.entry_created_ms = NV_HAL::millis16();
                entry.bitmask = mask;
                _statustext_queue.push(entry);
                // A text with an id ends with a chunk shorter than 50, even an empty one.
                const bool more = id != 0 && remaining >= TEXT_LEN;
                remainder += n;
                remaining -= n;
                if (!more) {
                    break;
                }
            }
        }
    }
    NV_Logger *logger = NV::logger();
    if (logger != nullptr) {
        logger->Write_Message(first_chunk);
    }
    if (_rc_link_telemetry != nullptr) {
        _rc_link_telemetry->queue_text(uint8_t(severity), first_chunk);
    }
    // Until the vehicle reports itself initialised, the text is pushed out at once instead of
    // waiting for a send pass.
    if (!vehicle_initialised()) {
        service_statustext();
    }
}

// Holds the queue semaphore while all channels send, because the channel's own service_statustext
// indexes and removes entries without taking it. Locks are thus taken queue first, then channel.
void GCS::service_statustext()
{
    WITH_SEMAPHORE(_statustext_queue.semaphore());
    if (_statustext_queue.empty() || _num_gcs == 0) {
        return;
    }
    const uint8_t first = first_in_this_pass < _num_gcs ? first_in_this_pass : 0;
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan((first + i) % _num_gcs)->service_statustext();
    }
    _statustext_queue.prune(NV_HAL::millis());
}

void GCS_MAVLINK::service_statustext()
{
    StatusTextQueue &queue = gcs().statustext_queue();
    const uint8_t my_bit = uint8_t(1U << chan);
    for (uint8_t i = 0; i < queue.available();) {
        // Holding the channel lock from the room check to the send keeps another writer from using
        // up the room in between. Without room the loop stops, and the bits still set bring the
        // entries back in a later pass.
        WITH_SEMAPHORE(comm_chan_lock(chan));
        if (txspace() < packet_overhead() + MAVLINK_MSG_ID_STATUSTEXT_LEN) {
            break;
        }
        StatusTextQueue::statustext_t &entry = *queue[i];
        if ((entry.bitmask & my_bit) == 0) {
            i++;
            continue;
        }
        mavlink_msg_statustext_send_struct(chan, &entry.msg);
        entry.bitmask &= uint8_t(~my_bit);
        if (entry.bitmask != 0) {
            i++;
            continue;
        }
        // The last channel to send an entry removes it. The index stays, as the following entry is
        // now expected at i.
        queue.remove(i);
    }
}

void GCS_MAVLINK::send_text(MAV_SEVERITY severity, const char *fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    // Addresses this channel alone, but send_textv still drops the text if its mask leaves the
    // channel out.
    gcs().send_textv(severity, fmt, args, uint8_t(1U << chan));
    va_end(args);
}
