#pragma once

// Sending on a channel. The link supplies the hooks below; the codec frames each
// message with the channel's status and writes it to the channel's port as one locked
// unit, so that writers on other threads interleave whole frames only.

#include "platform/mavlink/mavlink_table.h"
#include "platform/mavlink/mavlink_types.h"

// Supplied by the link ----------------------------------------------------------

// The system and component id of every frame sent by the send functions.
extern mavlink_system_t mavlink_system;

// The status (parser, sequence numbers, flags, signing) of a channel; null when the
// channel does not exist.
mavlink_status_t* mavlink_get_channel_status(uint8_t chan);

// Takes the channel's writer lock before a frame of size bytes; the link drops the
// whole frame when its port cannot take size bytes.
void comm_send_lock(mavlink_channel_t chan, uint16_t size);
void comm_send_unlock(mavlink_channel_t chan);

// Writes bytes of the frame being sent to the channel's port.
void comm_send_buffer(mavlink_channel_t chan, const uint8_t* buf, uint16_t len);

// Free transmit space of the channel's port, for senders that check room first.
uint16_t comm_get_txspace(mavlink_channel_t chan);

// Provided by the codec ---------------------------------------------------------

// Frames a packed payload (length bytes, min_length of them base fields) with
// mavlink_system's ids and sends it on the channel. Nothing is sent when the channel
// does not exist or cannot carry the message (an id above 255 on a MAVLink 1 channel).
void _mav_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const void* packet,
                                     uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Frames msg (msgid and payload set) with the given ids and the channel's version,
// sequence number and signing. Returns the frame length, 0 when it cannot be framed.
// Takes no lock: a caller on a shared channel holds the link's channel lock.
uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                       mavlink_channel_t chan, uint8_t min_length, uint8_t length,
                                       uint8_t crc_extra);

// mavlink_finalize_message_chan on channel 0.
uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Sends an already framed message on the channel unchanged (forwarding, resending).
void _mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t* msg);

// Packs a message struct into msg and frames it for the channel.
uint16_t mavlink_encode_struct(uint8_t sysid, uint8_t compid, mavlink_channel_t chan,
                               mavlink_message_t* msg, const mavlink_msg_entry_t* entry,
                               const void* fields);

// Packs a message struct and sends it on the channel.
void mavlink_send_struct(mavlink_channel_t chan, const mavlink_msg_entry_t* entry, const void* fields);
