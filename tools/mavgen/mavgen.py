#!/usr/bin/env python3
"""Generates the MAVLink message layer from the message definitions file.

Reads messages.xml and writes two files into the output folder:
  messages.h         per message: a struct, the id/length/CRC constants and inline
                     pack, encode, send and decode functions over the generic codec
  message_table.inc  the one message table (sorted by id) with the field runs that
                     drive the table-driven pack and unpack, plus layout checks

Every definition is checked first: the CRC extra and both lengths are recomputed from
the fields and must equal the file's values, ids must be unique, and the base fields
must be in wire order. Any mismatch is printed and the generator exits with status 1,
which fails the build.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

# Base type name -> (C++ type, size in bytes). Alignment equals size for these types.
BASE_TYPES = {
    "char": ("char", 1),
    "uint8_t": ("uint8_t", 1),
    "int8_t": ("int8_t", 1),
    "uint16_t": ("uint16_t", 2),
    "int16_t": ("int16_t", 2),
    "uint32_t": ("uint32_t", 4),
    "int32_t": ("int32_t", 4),
    "float": ("float", 4),
    "uint64_t": ("uint64_t", 8),
    "int64_t": ("int64_t", 8),
    "double": ("double", 8),
}
VERSION_TYPE = "uint8_t_mavlink_version"
NO_TARGET = 0xFF
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Names the generated functions use for their own parameters and locals.
RESERVED_FIELD_NAMES = {"s_", "msg", "chan", "system_id", "component_id"}


class DefinitionError(Exception):
    pass


class Field:
    def __init__(self, type_text, name, extension):
        self.name = name
        self.extension = extension
        self.is_version = type_text == VERSION_TYPE
        match = re.fullmatch(r"([a-z0-9_]+)(?:\[(\d+)\])?", type_text)
        if not match:
            raise DefinitionError(f"field {name}: bad type '{type_text}'")
        base = "uint8_t" if self.is_version else match.group(1)
        if base not in BASE_TYPES:
            raise DefinitionError(f"field {name}: unknown type '{base}'")
        self.base = base
        self.cpp_type, self.size = BASE_TYPES[base]
        self.array_len = int(match.group(2)) if match.group(2) else 0
        if match.group(2) and not 1 <= self.array_len <= 255:
            raise DefinitionError(f"field {name}: bad array length {self.array_len}")
        self.wire_offset = 0
        self.struct_offset = 0

    @property
    def count(self):
        return self.array_len or 1

    @property
    def wire_len(self):
        return self.size * self.count


class Message:
    def __init__(self, elem):
        def number(attr):
            text = elem.get(attr)
            if text is None or not text.isdigit():
                raise DefinitionError(f"message {elem.get('name')}: bad or missing {attr}")
            return int(text)

        self.name = elem.get("name", "")
        if not IDENTIFIER.match(self.name):
            raise DefinitionError(f"bad message name '{self.name}'")
        self.id = number("id")
        self.crc_extra = number("crc_extra")
        self.min_length = number("min_length")
        self.max_length = number("max_length")
        self.fields = []
        extension = False
        for child in elem:
            if child.tag == "extensions":
                extension = True
            elif child.tag == "field":
                name = child.get("name", "")
                if not IDENTIFIER.match(name):
                    raise DefinitionError(f"{self.name}: bad field name '{name}'")
                self.fields.append(Field(child.get("type", ""), name, extension))
        if not self.fields:
            raise DefinitionError(f"{self.name}: no fields")
        layout(self)

    @property
    def lower(self):
        return self.name.lower()

    @property
    def base_fields(self):
        return [f for f in self.fields if not f.extension]

    @property
    def struct_name(self):
        return f"mavlink_{self.lower}_t"


def crc_accumulate(crc, byte):
    tmp = (byte ^ crc) & 0xFF
    tmp = (tmp ^ (tmp << 4)) & 0xFF
    return ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF


def crc_of(data, crc=0xFFFF):
    for byte in data:
        crc = crc_accumulate(crc, byte)
    return crc


def compute_crc_extra(msg):
    """CRC-16/MCRF4XX over the name and the base fields' types, names and array lengths."""
    crc = crc_of((msg.name + " ").encode())
    for field in msg.base_fields:
        crc = crc_of((field.base + " ").encode(), crc)
        crc = crc_of((field.name + " ").encode(), crc)
        if field.array_len:
            crc = crc_accumulate(crc, field.array_len)
    return (crc & 0xFF) ^ (crc >> 8)


def layout(msg):
    """Wire offsets (packed, in order) and struct offsets (natural alignment)."""
    wire = 0
    struct = 0
    align = 1
    for field in msg.fields:
        field.wire_offset = wire
        wire += field.wire_len
        struct = (struct + field.size - 1) // field.size * field.size
        field.struct_offset = struct
        struct += field.wire_len
        align = max(align, field.size)
    msg.wire_length = wire
    msg.base_length = sum(f.wire_len for f in msg.base_fields)
    msg.struct_size = (struct + align - 1) // align * align


def field_runs(msg):
    """Maximal runs of fields that lie at the same distance in the struct and on the wire."""
    runs = []
    for field in msg.fields:
        delta = field.struct_offset - field.wire_offset
        if runs and runs[-1][0] - runs[-1][1] == delta and \
                runs[-1][1] + runs[-1][2] == field.wire_offset:
            runs[-1][2] += field.wire_len
        else:
            runs.append([field.struct_offset, field.wire_offset, field.wire_len])
    return runs


def target_offset(msg, name):
    for field in msg.fields:
        if field.name == name and field.base == "uint8_t" and not field.array_len:
            return field.wire_offset
    return NO_TARGET


def check(messages):
    """Returns every inconsistency between a definition and the file's stated values."""
    errors = []
    seen = {}
    for msg in messages:
        where = f"{msg.name} (id {msg.id})"
        if msg.id in seen:
            errors.append(f"{where}: id already used by {seen[msg.id]}")
        seen[msg.id] = msg.name
        if msg.id > 0xFFFFFF:
            errors.append(f"{where}: id does not fit 24 bits")
        computed = compute_crc_extra(msg)
        if computed != msg.crc_extra:
            errors.append(f"{where}: crc_extra is {msg.crc_extra} in the file, "
                          f"{computed} computed from the fields")
        if msg.base_length != msg.min_length:
            errors.append(f"{where}: min_length is {msg.min_length}, fields give {msg.base_length}")
        if msg.wire_length != msg.max_length:
            errors.append(f"{where}: max_length is {msg.max_length}, fields give {msg.wire_length}")
        if msg.wire_length > 255:
            errors.append(f"{where}: payload longer than 255 bytes")
        sizes = [f.size for f in msg.base_fields]
        if sizes != sorted(sizes, reverse=True):
            errors.append(f"{where}: base fields are not in wire order (largest type first)")
        names = [f.name for f in msg.fields]
        if len(set(names)) != len(names):
            errors.append(f"{where}: duplicate field name")
        for name in RESERVED_FIELD_NAMES.intersection(names):
            errors.append(f"{where}: field name '{name}' clashes with the generated code")
    return errors


def load(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as err:
        raise DefinitionError(f"cannot read {path}: {err}")
    messages = [Message(elem) for elem in root.iter("message")]
    if not messages:
        raise DefinitionError(f"{path}: no messages")
    return sorted(messages, key=lambda m: m.id)


# ---------------------------------------------------------------------------
# Output


def param_decl(field):
    if field.array_len:
        return f"const {field.cpp_type}* {field.name}"
    return f"{field.cpp_type} {field.name}"


def assign(field):
    if field.base == "char" and field.array_len:
        return f"mavlink_copy_chars(s_.{field.name}, {field.name}, {field.array_len});"
    if field.array_len:
        return f"mavlink_copy_array(s_.{field.name}, {field.name}, sizeof(s_.{field.name}));"
    return f"s_.{field.name} = {field.name};"


def emit_message(msg, index):
    lower = msg.lower
    fields = [f for f in msg.fields if not f.is_version]
    version = [f for f in msg.fields if f.is_version]
    params = "".join(", " + param_decl(f) for f in fields)
    fill = "\n".join("    " + assign(f) for f in fields)
    stamp = "".join(f"\n    s_.{f.name} = MAVLINK_VERSION;" for f in version)
    out = []
    out.append(f"// {msg.name} ({msg.id})")
    out.append(f"struct {msg.struct_name} {{")
    for f in msg.fields:
        dims = f"[{f.array_len}]" if f.array_len else ""
        out.append(f"    {f.cpp_type} {f.name}{dims};")
    out.append("};")
    up = msg.name
    out.append(f"constexpr uint32_t MAVLINK_MSG_ID_{up} = {msg.id};")
    out.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_LEN = {msg.max_length};")
    out.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_MIN_LEN = {msg.min_length};")
    out.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_CRC = {msg.crc_extra};")
    sig_enc = (f"uint8_t system_id, uint8_t component_id, mavlink_channel_t chan, "
               f"mavlink_message_t* msg, const {msg.struct_name}* {lower}")
    if version:
        enc_body = (f"    {msg.struct_name} s_ = *{lower};{stamp}\n"
                    f"    return mavlink_encode_struct(system_id, component_id, chan, msg, "
                    f"mavlink_msg_{lower}_entry(), &s_);")
        send_struct_body = (f"    {msg.struct_name} s_ = *{lower};{stamp}\n"
                            f"    mavlink_send_struct(chan, mavlink_msg_{lower}_entry(), &s_);")
    else:
        enc_body = (f"    return mavlink_encode_struct(system_id, component_id, chan, msg, "
                    f"mavlink_msg_{lower}_entry(), {lower});")
        send_struct_body = f"    mavlink_send_struct(chan, mavlink_msg_{lower}_entry(), {lower});"
    out.append(f"""inline const mavlink_msg_entry_t* mavlink_msg_{lower}_entry() {{
    return &mavlink_message_table[{index}];
}}
inline uint16_t mavlink_msg_{lower}_encode_chan({sig_enc}) {{
{enc_body}
}}
inline uint16_t mavlink_msg_{lower}_pack_chan(uint8_t system_id, uint8_t component_id, mavlink_channel_t chan, mavlink_message_t* msg{params}) {{
    {msg.struct_name} s_{{}};
{fill}
    return mavlink_msg_{lower}_encode_chan(system_id, component_id, chan, msg, &s_);
}}
inline void mavlink_msg_{lower}_send_struct(mavlink_channel_t chan, const {msg.struct_name}* {lower}) {{
{send_struct_body}
}}
inline void mavlink_msg_{lower}_send(mavlink_channel_t chan{params}) {{
    {msg.struct_name} s_{{}};
{fill}
    mavlink_msg_{lower}_send_struct(chan, &s_);
}}
inline void mavlink_msg_{lower}_decode(const mavlink_message_t* msg, {msg.struct_name}* {lower}) {{
    mavlink_unpack_struct(mavlink_msg_{lower}_entry(), msg, {lower});
}}
""")
    return "\n".join(out)


HEADER_TOP = """// Generated by tools/mavgen/mavgen.py from {source}. Do not edit.
// Per message: the struct (fields in wire order, natural alignment), its constants and
// inline wrappers over the table-driven codec. Parameters follow the wire order; an
// array parameter must point at the field's full length (null gives zeros), a text
// parameter is copied up to its NUL or the field's length.
#pragma once

#include "platform/mavlink/mavlink_channel.h"
#include "platform/mavlink/mavlink_table.h"

"""


def write_header(messages, source):
    parts = [HEADER_TOP.format(source=source)]
    parts.append(f"constexpr uint16_t MAVLINK_MESSAGE_COUNT = {len(messages)};\n")
    for index, msg in enumerate(messages):
        parts.append(emit_message(msg, index))
    return "\n".join(parts)


def write_table(messages, source):
    lines = [f"// Generated by tools/mavgen/mavgen.py from {source}. Do not edit.",
             "// The message table, sorted by id, and the field runs it points into.",
             "// Included once, by platform/mavlink/mavlink_table.cpp.",
             "",
             "#include <cstddef>",
             "",
             '#include "mavlink/messages.h"',
             ""]
    runs_lines = []
    entries = []
    first = 0
    for msg in messages:
        runs = field_runs(msg)
        for struct_off, wire_off, length in runs:
            runs_lines.append(f"    {{{struct_off}, {wire_off}, {length}}},  // {msg.name}")
        entries.append(
            f"    {{{msg.id}, {first}, {msg.crc_extra}, {msg.min_length}, {msg.max_length}, "
            f"{target_offset(msg, 'target_system')}, {target_offset(msg, 'target_component')}, "
            f"{len(runs)}}},  // {msg.name}")
        first += len(runs)
    lines.append("const mavlink_field_run_t mavlink_field_runs[] = {")
    lines.extend(runs_lines)
    lines.append("};")
    lines.append("")
    lines.append(f"const mavlink_msg_entry_t mavlink_message_table[{len(messages)}] = {{")
    lines.extend(entries)
    lines.append("};")
    lines.append("")
    lines.append("// The runs above assume these struct layouts.")
    for msg in messages:
        lines.append(f"static_assert(sizeof({msg.struct_name}) == {msg.struct_size}, "
                     f"\"{msg.name} layout\");")
        for f in msg.fields:
            lines.append(f"static_assert(offsetof({msg.struct_name}, {f.name}) == "
                         f"{f.struct_offset}, \"{msg.name}.{f.name} layout\");")
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("definitions", help="message definitions (messages.xml)")
    parser.add_argument("output", help="output folder")
    args = parser.parse_args(argv)
    try:
        messages = load(args.definitions)
    except DefinitionError as err:
        print(f"mavgen: {err}", file=sys.stderr)
        return 1
    errors = check(messages)
    if errors:
        for error in errors:
            print(f"mavgen: {args.definitions}: {error}", file=sys.stderr)
        return 1
    os.makedirs(args.output, exist_ok=True)
    source = os.path.basename(args.definitions)
    write(os.path.join(args.output, "messages.h"), write_header(messages, source))
    write(os.path.join(args.output, "message_table.inc"), write_table(messages, source))
    return 0


if __name__ == "__main__":
    sys.exit(main())
