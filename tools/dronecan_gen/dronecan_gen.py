#!/usr/bin/env python3
"""Generates the DroneCAN message codecs from type description files.

Usage: dronecan_gen.py OUT_DIR CHECKED_TYPES [GIVEN_TYPES ...]

Every record of CHECKED_TYPES has its data type signature recomputed from its field
lines; records of the GIVEN_TYPES files keep their stated signature. Every part's maxbits
is recomputed in both. Any mismatch or malformed record fails the run (exit status 1).
Writes OUT_DIR/dronecan_msgs.h and OUT_DIR/dronecan_msgs.cpp: one struct per part, its
constants, id, signature and largest size, and an encoder and decoder per part; and
OUT_DIR/dronecan_types.inc: DRONECAN_TYPE(struct, transfer kind) for every part with an
id, for code that goes through all of them.
"""

import os
import re
import sys

MASK64 = (1 << 64) - 1
CRC64_POLY = 0x42F0E1EBA9EA3693

PRIMITIVE = re.compile(r'^(bool|uint(\d+)|int(\d+)|float(16|32|64))$')
ARRAY = re.compile(r'^(.+)\[(<=)?(\d+)\]$')
VOID = re.compile(r'^void(\d+)$')


class GenError(Exception):
    pass


def crc64_update(crc, data):
    for byte in data:
        crc ^= (byte << 56) & MASK64
        for _ in range(8):
            crc = ((crc << 1) & MASK64) ^ CRC64_POLY if crc & (1 << 63) else (crc << 1) & MASK64
    return crc


# Parsed field types:
#   ('void', bits)
#   ('prim', cast, kind, bits)            kind: bool, uint, int, float
#   ('comp', full_name)
#   ('array', dynamic, size, element)
def parse_type(text):
    m = ARRAY.match(text)
    if m:
        return ('array', m.group(2) is not None, int(m.group(3)), parse_type(m.group(1)))
    m = VOID.match(text)
    if m:
        return ('void', int(m.group(1)))
    words = text.split(' ')
    if len(words) == 2:
        cast, prim = words
        if cast not in ('saturated', 'truncated'):
            raise GenError('bad cast mode in "%s"' % text)
        m = PRIMITIVE.match(prim)
        if not m:
            raise GenError('bad primitive in "%s"' % text)
        if prim == 'bool':
            return ('prim', cast, 'bool', 1)
        if m.group(2):
            bits, kind = int(m.group(2)), 'uint'
        elif m.group(3):
            bits, kind = int(m.group(3)), 'int'
        else:
            bits, kind = int(m.group(4)), 'float'
        if kind != 'float' and not 2 <= bits <= 64:
            raise GenError('bad width in "%s"' % text)
        return ('prim', cast, kind, bits)
    if len(words) == 1 and '.' in text:
        return ('comp', text)
    raise GenError('bad type "%s"' % text)


class Part:
    def __init__(self):
        self.union = False
        self.fields = []       # (type_text, name or None, parsed type)
        self.consts = []       # (cast type text, name, value literal)
        self.maxbits = None


class Record:
    def __init__(self, name, checked):
        self.name = name
        self.checked = checked
        self.kind = None
        self.id = None
        self.signature = None
        self.parts = [Part()]
        self.sections = []


def read_records(path, checked):
    records = []
    rec = None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            where = '%s:%d' % (os.path.basename(path), number)
            word, _, rest = line.partition(' ')
            if word == 'type':
                if rec is not None:
                    raise GenError('%s: record not closed' % where)
                rec = Record(rest, checked)
                continue
            if rec is None:
                raise GenError('%s: statement outside a record' % where)
            part = rec.parts[-1]
            if word == 'end':
                records.append(rec)
                rec = None
            elif word == 'kind':
                rec.kind = rest
            elif word == 'id':
                rec.id = None if rest == '-' else int(rest)
            elif word == 'signature':
                rec.signature = int(rest, 16)
            elif word in ('source', 'use'):
                pass
            elif word == 'section':
                rec.sections.append(rest)
                if len(rec.sections) == 2:
                    rec.parts.append(Part())
            elif word == 'union':
                part.union = True
            elif word == 'const':
                m = re.match(r'^(\S+ \S+) (\w+) = (\S+)$', rest)
                if not m:
                    raise GenError('%s: bad constant' % where)
                part.consts.append(m.groups())
            elif word == 'field':
                m = re.match(r'^(.*) (\w+)$', rest)
                if m and not VOID.match(rest):
                    part.fields.append((m.group(1), m.group(2), parse_type(m.group(1))))
                else:
                    part.fields.append((rest, None, parse_type(rest)))
            elif word == 'maxbits':
                part.maxbits = int(rest)
            else:
                raise GenError('%s: unknown statement "%s"' % (where, word))
    if rec is not None:
        raise GenError('%s: last record not closed' % path)
    for r in records:
        if r.kind not in ('message', 'service') or r.signature is None:
            raise GenError('%s: kind or signature missing' % r.name)
        if (r.kind == 'service') != (r.sections == ['request', 'response']):
            raise GenError('%s: services have a request and a response section' % r.name)
        for p in r.parts:
            if p.union and len(p.fields) < 2:
                raise GenError('%s: a union needs two or more fields' % r.name)
    return records


class Types:
    def __init__(self, records):
        self.records = {}
        for r in records:
            if r.name in self.records:
                raise GenError('%s defined twice' % r.name)
            self.records[r.name] = r
        self.computed = {}

    def nested(self, name):
        r = self.records.get(name)
        if r is None:
            raise GenError('unknown nested type %s' % name)
        if r.kind != 'message':
            raise GenError('%s: a service cannot be nested' % name)
        return r

    def normalized(self, rec):
        lines = [rec.name]
        for index, part in enumerate(rec.parts):
            if index == 1:
                lines.append('---')
            if part.union:
                lines.append('@union')
            for text, name, _ in part.fields:
                lines.append(text if name is None else '%s %s' % (text, name))
        return '\n'.join(lines)

    def signature(self, name):
        if name in self.computed:
            return self.computed[name]
        rec = self.records[name]
        crc = crc64_update(MASK64, self.normalized(rec).encode('ascii'))
        for part in rec.parts:
            for _, _, t in part.fields:
                inner = composite_of(t)
                if inner is None:
                    continue
                so_far = crc ^ MASK64
                crc = crc64_update(crc, self.signature_of(inner).to_bytes(8, 'little'))
                crc = crc64_update(crc, so_far.to_bytes(8, 'little'))
        self.computed[name] = crc ^ MASK64
        return self.computed[name]

    def signature_of(self, name):
        rec = self.nested(name)
        return self.signature(name) if rec.checked else rec.signature

    def maxbits(self, t):
        if t[0] == 'void':
            return t[1]
        if t[0] == 'prim':
            return t[3]
        if t[0] == 'comp':
            return self.part_maxbits(self.nested(t[1]).parts[0])
        prefix = t[2].bit_length() if t[1] else 0
        return t[2] * self.maxbits(t[3]) + prefix

    def part_maxbits(self, part):
        sizes = [self.maxbits(t) for _, _, t in part.fields]
        if not sizes:
            return 0
        if part.union:
            return max(sizes) + tag_bits(len(sizes))
        return sum(sizes)

    def minbits(self, t):
        if t[0] == 'void':
            return t[1]
        if t[0] == 'prim':
            return t[3]
        if t[0] == 'comp':
            part = self.nested(t[1]).parts[0]
            sizes = [self.minbits(f) for _, _, f in part.fields]
            if not sizes:
                return 0
            return min(sizes) + tag_bits(len(sizes)) if part.union else sum(sizes)
        return t[2] * self.minbits(t[3]) if not t[1] else 0

    def check(self):
        for rec in self.records.values():
            if rec.checked and self.signature(rec.name) != rec.signature:
                raise GenError('%s: signature 0x%016X stated, 0x%016X computed'
                               % (rec.name, rec.signature, self.signature(rec.name)))
            for part in rec.parts:
                computed = self.part_maxbits(part)
                if part.maxbits != computed:
                    raise GenError('%s: maxbits %s stated, %d computed'
                                   % (rec.name, part.maxbits, computed))


def composite_of(t):
    while t[0] == 'array':
        t = t[3]
    return t[1] if t[0] == 'comp' else None


def tag_bits(count):
    return max(count - 1, 1).bit_length()


def c_name(full_name):
    return full_name.replace('.', '_')


def c_scalar(t):
    _, _, kind, bits = t
    if kind == 'bool':
        return 'bool'
    if kind == 'float':
        return 'double' if bits == 64 else 'float'
    width = 8 if bits <= 8 else 16 if bits <= 16 else 32 if bits <= 32 else 64
    return '%sint%d_t' % ('u' if kind == 'uint' else '', width)


def c_type(t):
    return c_scalar(t) if t[0] == 'prim' else c_name(t[1])


def length_type(size):
    return 'uint8_t' if size <= 255 else 'uint16_t'


class Emitter:
    def __init__(self, types):
        self.types = types
        self.h = []
        self.cpp = []
        self.table = ['// Generated by tools/dronecan_gen/dronecan_gen.py; do not edit.']

    # ---- structs -------------------------------------------------------------------
    def struct_decl(self, cname, part, rec, max_bits, id_line, partner):
        out = self.h
        out.append('struct %s {' % cname)
        if partner is not None:
            out.append('    using %s = %s;' % partner)
        if id_line is not None:
            out.append('    static constexpr uint16_t ID = %d;' % id_line)
            out.append('    static uint32_t encode(const %s *msg, uint8_t *buffer, bool tail_array_optimisation);' % cname)
            out.append('    static bool decode(const uint8_t *payload, uint16_t length, %s *msg, bool tail_array_optimisation);' % cname)
        out.append('    static constexpr uint64_t SIGNATURE = 0x%016XULL;' % self.signature(rec))
        out.append('    static constexpr uint16_t MAX_SIZE = %d;' % ((max_bits + 7) // 8))
        for cast_type, name, value in part.consts:
            ptype = parse_type(cast_type)
            ctype = c_scalar(ptype)
            literal = value
            if ctype in ('float', 'double'):
                literal = value + ('f' if ctype == 'float' and '.' in value else '.0f' if ctype == 'float' else '')
            elif ptype[2] == 'uint' and ptype[3] > 32:
                literal = value + 'ULL'
            out.append('    static constexpr %s %s = %s;' % (ctype, name, literal))
        if part.union:
            for index, (_, name, _) in enumerate(part.fields):
                out.append('    static constexpr uint8_t TAG_%s = %d;' % (name, index))
            out.append('    uint8_t union_tag;')
        for _, name, t in part.fields:
            if name is None:
                continue
            if t[0] == 'array':
                elem = c_type(t[3])
                if t[1]:
                    out.append('    struct { %s len; %s data[%d]; } %s;' % (length_type(t[2]), elem, t[2], name))
                else:
                    out.append('    %s %s[%d];' % (elem, name, t[2]))
            else:
                out.append('    %s %s;' % (c_type(t), name))
        out.append('};')
        out.append('')

    def signature(self, rec):
        return self.types.signature(rec.name) if rec.checked else rec.signature

    # ---- encoding ------------------------------------------------------------------
    def enc_scalar(self, lines, ind, t, expr):
        _, cast, kind, bits = t
        sat = 'true' if cast == 'saturated' else 'false'
        if kind == 'bool':
            lines.append('%sw.put_uint(%s ? 1 : 0, 1);' % (ind, expr))
        elif kind == 'uint':
            lines.append('%sw.put_uint(%s, %d, %s);' % (ind, expr, bits, sat))
        elif kind == 'int':
            lines.append('%sw.put_int(%s, %d, %s);' % (ind, expr, bits, sat))
        else:
            lines.append('%sw.put_float%d(%s, %s);' % (ind, bits, expr, sat))

    def enc_value(self, lines, ind, t, expr, tail, depth):
        if t[0] == 'void':
            lines.append('%sw.put_uint(0, %d);' % (ind, t[1]))
        elif t[0] == 'prim':
            self.enc_scalar(lines, ind, t, expr)
        elif t[0] == 'comp':
            lines.append('%s%s_enc(%s, w, %s);' % (ind, c_name(t[1]), expr, tail))
        else:
            self.enc_array(lines, ind, t, expr, tail, depth)

    def enc_array(self, lines, ind, t, expr, tail, depth):
        _, dynamic, size, elem = t
        i = 'i%d' % depth
        if dynamic:
            n = 'n%d' % depth
            lines.append('%s{' % ind)
            if size in (255, 65535):
                lines.append('%s    const uint32_t %s = %s.len;' % (ind, n, expr))
            else:
                lines.append('%s    const uint32_t %s = %s.len > %d ? %d : %s.len;' % (ind, n, expr, size, size, expr))
            drops = self.types.minbits(elem) >= 8
            if drops:
                lines.append('%s    if (!(%s)) w.put_uint(%s, %d);' % (ind, tail, n, size.bit_length()))
                elem_tail = 'false'
            else:
                lines.append('%s    w.put_uint(%s, %d);' % (ind, n, size.bit_length()))
                elem_tail = '(%s) && %s + 1 == %s' % (tail, i, n)
            lines.append('%s    for (uint32_t %s = 0; %s < %s; %s++) {' % (ind, i, i, n, i))
            self.enc_value(lines, ind + '        ', elem, '%s.data[%s]' % (expr, i), elem_tail, depth + 1)
            lines.append('%s    }' % ind)
            lines.append('%s}' % ind)
        else:
            elem_tail = '(%s) && %s + 1 == %d' % (tail, i, size)
            lines.append('%sfor (uint32_t %s = 0; %s < %d; %s++) {' % (ind, i, i, size, i))
            self.enc_value(lines, ind + '    ', elem, '%s[%s]' % (expr, i), elem_tail, depth + 1)
            lines.append('%s}' % ind)

    # ---- decoding ------------------------------------------------------------------
    def dec_scalar(self, lines, ind, t, expr):
        _, _, kind, bits = t
        if kind == 'bool':
            lines.append('%s%s = r.get_uint(1) != 0;' % (ind, expr))
        elif kind == 'uint':
            lines.append('%s%s = %s(r.get_uint(%d));' % (ind, expr, c_scalar(t), bits))
        elif kind == 'int':
            lines.append('%s%s = %s(r.get_int(%d));' % (ind, expr, c_scalar(t), bits))
        else:
            lines.append('%s%s = r.get_float%d();' % (ind, expr, bits))

    def dec_value(self, lines, ind, t, expr, tail, depth):
        if t[0] == 'void':
            lines.append('%sr.skip(%d);' % (ind, t[1]))
        elif t[0] == 'prim':
            self.dec_scalar(lines, ind, t, expr)
        elif t[0] == 'comp':
            lines.append('%s%s_dec(%s, r, %s);' % (ind, c_name(t[1]), expr, tail))
        else:
            self.dec_array(lines, ind, t, expr, tail, depth)

    def dec_array(self, lines, ind, t, expr, tail, depth):
        _, dynamic, size, elem = t
        i = 'i%d' % depth
        if dynamic:
            drops = self.types.minbits(elem) >= 8
            lines.append('%s{' % ind)
            if drops:
                # Without a prefix the elements run while a whole byte remains.
                lines.append('%s    uint32_t count = 0;' % ind)
                lines.append('%s    if (%s) {' % (ind, tail))
                lines.append('%s        while (r.ok() && r.remaining() >= 8) {' % ind)
                lines.append('%s            if (count == %d) { r.fail(); break; }' % (ind, size))
                self.dec_value(lines, ind + '            ', elem, '%s.data[count]' % expr, 'false', depth + 1)
                lines.append('%s            count++;' % ind)
                lines.append('%s        }' % ind)
                lines.append('%s    } else {' % ind)
                lines.append('%s        count = uint32_t(r.get_uint(%d));' % (ind, size.bit_length()))
                lines.append('%s        if (count > %d) { r.fail(); count = 0; }' % (ind, size))
                lines.append('%s        for (uint32_t %s = 0; %s < count && r.ok(); %s++) {' % (ind, i, i, i))
                self.dec_value(lines, ind + '            ', elem, '%s.data[%s]' % (expr, i), 'false', depth + 1)
                lines.append('%s        }' % ind)
                lines.append('%s    }' % ind)
            else:
                lines.append('%s    uint32_t count = uint32_t(r.get_uint(%d));' % (ind, size.bit_length()))
                lines.append('%s    if (count > %d) { r.fail(); count = 0; }' % (ind, size))
                lines.append('%s    for (uint32_t %s = 0; %s < count && r.ok(); %s++) {' % (ind, i, i, i))
                self.dec_value(lines, ind + '        ', elem, '%s.data[%s]' % (expr, i),
                               '(%s) && %s + 1 == count' % (tail, i), depth + 1)
                lines.append('%s    }' % ind)
            lines.append('%s    %s.len = %s(r.ok() ? count : 0);' % (ind, expr, length_type(size)))
            lines.append('%s}' % ind)
        else:
            lines.append('%sfor (uint32_t %s = 0; %s < %d; %s++) {' % (ind, i, i, size, i))
            self.dec_value(lines, ind + '    ', elem, '%s[%s]' % (expr, i), '(%s) && %s + 1 == %d' % (tail, i, size), depth + 1)
            lines.append('%s}' % ind)

    def part_function(self, cname, part, encoding):
        """The encoder or decoder of one part: a union's tag and its one member, or
        every field in order with the tail flag on the last."""
        if encoding:
            head = 'static void %s_enc(const %s &m, DroneCANWriter &w, bool tail)' % (cname, cname)
            unused, value = '    (void)m; (void)w;', self.enc_value
            tag = '    w.put_uint(m.union_tag, %d);'
            bad_tag = []
        else:
            head = 'static void %s_dec(%s &m, DroneCANReader &r, bool tail)' % (cname, cname)
            unused, value = '    (void)m; (void)r;', self.dec_value
            tag = '    m.union_tag = uint8_t(r.get_uint(%d));'
            bad_tag = ['        r.fail();']
        lines = [head, '{']
        if not part.fields:
            lines.append(unused)
        if part.union:
            lines.append(tag % tag_bits(len(part.fields)))
            lines.append('    switch (m.union_tag) {')
            for index, (_, name, t) in enumerate(part.fields):
                lines.append('    case %d:' % index)
                value(lines, '        ', t, 'm.%s' % name, 'tail', 0)
                lines.append('        break;')
            lines.append('    default:')
            lines += bad_tag
            lines.append('        break;')
            lines.append('    }')
        else:
            for index, (_, name, t) in enumerate(part.fields):
                last = index == len(part.fields) - 1
                value(lines, '    ', t, 'm.%s' % name if name else '', 'tail' if last else 'false', 0)
        lines.append('    (void)tail;')
        lines.append('}')
        lines.append('')
        return lines

    # ---- whole output --------------------------------------------------------------
    def parts_of(self, rec):
        cname = c_name(rec.name)
        if rec.kind == 'service':
            return [(cname + 'Request', rec.parts[0]), (cname + 'Response', rec.parts[1])]
        return [(cname, rec.parts[0])]

    @staticmethod
    def partner_of(rec, cname):
        """The other part of a service: ('Response', name) in a request and back."""
        if rec.kind != 'service':
            return None
        base = c_name(rec.name)
        return ('Response', base + 'Response') if cname.endswith('Request') else ('Request', base + 'Request')

    def generate(self, order):
        self.h += ['// Generated by tools/dronecan_gen/dronecan_gen.py; do not edit.',
                   '// One struct per message or service part, with its encoder and decoder:',
                   '//   uint32_t T_encode(const T *msg, uint8_t *buffer, bool tail_array_optimisation)',
                   '//     writes at most T::MAX_SIZE bytes and returns the payload length in bytes;',
                   '//   bool T_decode(const uint8_t *payload, uint16_t length, T *msg, bool tail_array_optimisation)',
                   '//     false on success, true on a malformed payload;',
                   '//   bool T_decode(const CanardRxTransfer *transfer, T *msg)',
                   '//     the same for a received classic-CAN transfer.',
                   '// Tail array optimisation is used on classic CAN and never on CAN FD.',
                   '#pragma once', '', '#include <stdint.h>', '',
                   '#include "platform/dronecan/canard.h"', '']
        self.cpp += ['// Generated by tools/dronecan_gen/dronecan_gen.py; do not edit.',
                     '#include "dronecan/dronecan_msgs.h"', '',
                     '#include "platform/dronecan/dronecan_bits.h"', '']
        for rec in order:
            if rec.kind == 'service':
                self.h.append('struct %sResponse;' % c_name(rec.name))
            for cname, part in self.parts_of(rec):
                max_bits = self.types.part_maxbits(part)
                self.struct_decl(cname, part, rec, max_bits, rec.id, self.partner_of(rec, cname))
                self.cpp += ['static void %s_enc(const %s &m, DroneCANWriter &w, bool tail);' % (cname, cname),
                             'static void %s_dec(%s &m, DroneCANReader &r, bool tail);' % (cname, cname)]
        self.cpp.append('')
        for rec in order:
            for cname, part in self.parts_of(rec):
                self.cpp += self.part_function(cname, part, encoding=True)
                self.cpp += self.part_function(cname, part, encoding=False)
                if rec.id is None:
                    continue
                kind = 'Broadcast' if rec.kind == 'message' else cname[len(c_name(rec.name)):]
                self.table.append('DRONECAN_TYPE(%s, CanardTransferType%s)' % (cname, kind))
                self.h.append('uint32_t %s_encode(const %s *msg, uint8_t *buffer, bool tail_array_optimisation);' % (cname, cname))
                self.h.append('bool %s_decode(const uint8_t *payload, uint16_t length, %s *msg, bool tail_array_optimisation);' % (cname, cname))
                self.h.append('inline bool %s_decode(const CanardRxTransfer *transfer, %s *msg)' % (cname, cname))
                self.h.append('{')
                self.h.append('    return %s_decode(transfer->payload, transfer->payload_len, msg, true);' % cname)
                self.h.append('}')
                self.h.append('')
                self.cpp += [
                    'uint32_t %s_encode(const %s *msg, uint8_t *buffer, bool tail_array_optimisation)' % (cname, cname),
                    '{',
                    '    DroneCANWriter w(buffer);',
                    '    %s_enc(*msg, w, tail_array_optimisation);' % cname,
                    '    return w.bytes();',
                    '}', '',
                    'bool %s_decode(const uint8_t *payload, uint16_t length, %s *msg, bool tail_array_optimisation)' % (cname, cname),
                    '{',
                    '    DroneCANReader r(payload, length);',
                    '    %s_dec(*msg, r, tail_array_optimisation);' % cname,
                    '    return !r.ok();',
                    '}', '',
                    'uint32_t %s::encode(const %s *msg, uint8_t *buffer, bool tail_array_optimisation)' % (cname, cname),
                    '{',
                    '    return %s_encode(msg, buffer, tail_array_optimisation);' % cname,
                    '}', '',
                    'bool %s::decode(const uint8_t *payload, uint16_t length, %s *msg, bool tail_array_optimisation)' % (cname, cname),
                    '{',
                    '    return %s_decode(payload, length, msg, tail_array_optimisation);' % cname,
                    '}', '']


def dependency_order(types):
    done, order = set(), []

    def visit(name, stack):
        if name in done:
            return
        if name in stack:
            raise GenError('recursive nesting through %s' % name)
        rec = types.records[name]
        for part in rec.parts:
            for _, _, t in part.fields:
                inner = composite_of(t)
                if inner is not None:
                    types.nested(inner)
                    visit(inner, stack | {name})
        done.add(name)
        order.append(rec)

    for name in types.records:
        visit(name, set())
    return order


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, 'w') as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    out_dir = argv[1]
    try:
        records = read_records(argv[2], True)
        for path in argv[3:]:
            records += read_records(path, False)
        types = Types(records)
        types.check()
        emitter = Emitter(types)
        emitter.generate(dependency_order(types))
    except GenError as error:
        print('dronecan_gen: %s' % error, file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, 'dronecan_msgs.h'), '\n'.join(emitter.h) + '\n')
    write_if_changed(os.path.join(out_dir, 'dronecan_msgs.cpp'), '\n'.join(emitter.cpp) + '\n')
    write_if_changed(os.path.join(out_dir, 'dronecan_types.inc'), '\n'.join(emitter.table) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
