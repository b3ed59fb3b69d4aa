/*
 * Finds a message's definition by binary search and moves payloads between struct layout and wire
 * layout by copying the entry's field runs. A caller looks the entry up by id and must rule out
 * null before packing or unpacking, since both use the entry unchecked. The two copy helpers fill
 * one field at a time and write every byte of it, whatever the source.
 */
#include "platform/mavlink/mavlink_table.h"

#include <cstring>

#include "mavlink/message_table.inc"

const uint16_t mavlink_message_table_size = MAVLINK_MESSAGE_COUNT;

const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid) {
    uint16_t low = 0;
    uint16_t high = mavlink_message_table_size;
    // A matching entry can only lie in [low, high), which holds only while the table stays sorted
    // by ascending id; an empty table skips the loop.
    while (low < high) {
        const uint16_t mid = static_cast<uint16_t>((low + high) / 2);
        const uint32_t id = mavlink_message_table[mid].msgid;
        if (id == msgid) {
            return &mavlink_message_table[mid];
        }
        if (id < msgid) {
            low = static_cast<uint16_t>(mid + 1);
        } else {
            high = mid;
        }
    }
    return nullptr;
}

void mavlink_pack_struct(const mavlink_msg_entry_t* entry, const void* fields, uint8_t* payload) {
    const auto* src = static_cast<const uint8_t*>(fields);
    const mavlink_field_run_t* run = &mavlink_field_runs[entry->first_run];
    for (uint8_t i = 0; i < entry->run_count; i++, run++) {
        memcpy(payload + run->wire_offset, src + run->struct_offset, run->length);
    }
}

void mavlink_unpack_struct(const mavlink_msg_entry_t* entry, const mavlink_message_t* msg, void* fields) {
    auto* dst = static_cast<uint8_t*>(fields);
    const mavlink_field_run_t* run = &mavlink_field_runs[entry->first_run];
    for (uint8_t i = 0; i < entry->run_count; i++, run++) {
        // Struct bytes outside the runs, such as padding, keep their old values.
        memcpy(dst + run->struct_offset, msg->payload + run->wire_offset, run->length);
    }
}

void mavlink_copy_chars(char* field, const char* text, size_t field_len) {
    size_t n = 0;
    if (text != nullptr) {
        while (n < field_len && text[n] != '\0') {
            field[n] = text[n];
            n++;
        }
    }
    // Text that fills the field leaves no terminator: "ABCDE" into 4 bytes stores "ABCD" and
    // clears nothing here.
    memset(field + n, 0, field_len - n);
}

void mavlink_copy_array(void* field, const void* values, size_t field_bytes) {
    if (values == nullptr) {
        memset(field, 0, field_bytes);
    } else {
        memcpy(field, values, field_bytes);
    }
}
