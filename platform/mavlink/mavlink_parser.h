#pragma once

// The receive side: a byte-at-a-time parser per channel.
//
// The parser keeps the bytes of the candidate frame in the channel status and examines
// each byte once at its position: start byte, incompatibility flags, message id (an id
// the table does not know refuses the frame), checksum with the message's CRC extra,
// then the signature when the channel checks signatures. A refused candidate counts as
// a drop, and the parser resumes at the next start byte inside the bytes it already
// holds, so a frame that follows a damaged or cut-off one is not lost.

#include "platform/mavlink/mavlink_types.h"

// Feeds one byte. Returns true when msg holds a complete accepted frame (its payload
// zero-filled up to the message's full length); msg is then valid until the next call.
bool mavlink_parse_char(mavlink_status_t* status, uint8_t c, mavlink_message_t* msg);
