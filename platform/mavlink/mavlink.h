#pragma once

// The MAVLink codec: generated message structs and functions, framing, parser, signing.

#include "mavlink/messages.h"
#include "platform/mavlink/mavlink_channel.h"
#include "platform/mavlink/mavlink_crc.h"
#include "platform/mavlink/mavlink_framing.h"
#include "platform/mavlink/mavlink_parser.h"
#include "platform/mavlink/mavlink_signing.h"
#include "platform/mavlink/mavlink_table.h"
#include "platform/mavlink/mavlink_types.h"
