#pragma once

// The generated message table and the table-driven struct packing it drives.

#include "platform/mavlink/mavlink_types.h"

// A stretch of consecutive fields that lies at one distance in the struct and on the
// wire; a message's runs cover its whole payload in wire order.
struct mavlink_field_run_t {
    uint16_t struct_offset;
    uint8_t wire_offset;
    uint8_t length;
};

constexpr uint8_t MAVLINK_NO_TARGET = 0xFF;

// One message definition. Target offsets are payload offsets of the uint8 fields
// target_system and target_component, MAVLINK_NO_TARGET where the message has none.
struct mavlink_msg_entry_t {
    uint32_t msgid;
    uint16_t first_run;  // index into mavlink_field_runs
    uint8_t crc_extra;
    uint8_t min_length;  // payload without extension fields: the MAVLink 1 length
    uint8_t max_length;  // payload with extension fields
    uint8_t target_system_offset;
    uint8_t target_component_offset;
    uint8_t run_count;
};

// Generated from the definitions; the table is sorted by id.
extern const mavlink_msg_entry_t mavlink_message_table[];
extern const mavlink_field_run_t mavlink_field_runs[];
extern const uint16_t mavlink_message_table_size;

// The entry of a message id, or null for an id the table does not know.
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);

// Writes the message's full payload (max_length bytes) from its struct.
void mavlink_pack_struct(const mavlink_msg_entry_t* entry, const void* fields, uint8_t* payload);

// Fills the message's struct from a frame's payload (zero-filled beyond its length).
void mavlink_unpack_struct(const mavlink_msg_entry_t* entry, const mavlink_message_t* msg, void* fields);

// Copies a text into a char field: stops at the first NUL of the source (never reading
// past it), fills the rest with zeros. A null source gives an empty field.
void mavlink_copy_chars(char* field, const char* text, size_t field_len);

// Copies a numeric array field; a null source gives zeros.
void mavlink_copy_array(void* field, const void* values, size_t field_bytes);
