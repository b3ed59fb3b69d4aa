// A reader of binary logs written from the byte layout alone: every record is 0xA3 0x95,
// the message id and packed little-endian fields; FMT records (id 128, 89 bytes: type,
// length, name[4], format[16], labels[64]) describe every message, themselves included.
// It shares no code with the firmware.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace logreader {

// Decodes a binary log from its own FMT records and stops at the first thing that does not fit the
// layout. The record loop in parse picks the format for each message id, has the fields decoded,
// and feeds each FMT record back into the table of formats, so a message must be described before
// its first record. The letter of a field decides which member holds its value: signed integers,
// unsigned integers, floating point, text or array. Scaling is not applied, so integer letters
// give the stored number. The outcome is the records read so far plus either an error text or the
// cut flag.
struct Field {
    char letter = '?';
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    uint32_t float_bits = 0;
    std::string text;
    std::vector<int16_t> array;
};

struct Format {
    uint8_t type;
    uint8_t length;
    std::string name;
    std::string format;
    std::vector<std::string> labels;
};

struct Record {
    size_t offset;
    uint8_t id;
    std::string name;
    std::vector<Field> fields;
    std::map<std::string, size_t> index;

    // A label the record lacks gives a shared blank field, whose numbers are 0 and whose letter is
    // '?'. Only the letter tells it from a real zero.
    const Field &operator[](const std::string &label) const
    {
        static const Field none;
        auto it = index.find(label);
        return it == index.end() ? none : fields[it->second];
    }
};

// The records hold whole, accepted messages only; a cut or rejected one is left out, and consumed
// then stays at its first byte.
struct Log {
    std::map<uint8_t, Format> formats;
    std::vector<Record> records;
    size_t consumed = 0;  // bytes of whole records
    std::string error;    // empty: parsed to the end, or stopped at a cut record
    bool cut = false;     // the data ended inside a record
};

// Zero marks an unknown letter, which add_format turns into an error.
inline int letter_size(char c)
{
    switch (c) {
    case 'b': case 'B': case 'M': return 1;
    case 'h': case 'H': case 'c': case 'C': return 2;
    case 'i': case 'I': case 'e': case 'E': case 'L': case 'f': case 'n': return 4;
    case 'q': case 'Q': case 'd': return 8;
    case 'N': return 16;
    case 'Z': case 'a': return 64;
    default: return 0;
    }
}

inline uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    // Goes from the highest byte down, so the bytes 34 12 become 0x1234 on any host.
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline int64_t sign_extend(uint64_t v, int bytes)
{
    // Moves the value's sign bit to bit 63 so that the shift back copies it down: two bytes 0xFFFE
    // shift by 48 and return as -2.
    const int shift = 64 - 8 * bytes;
    return int64_t(v << shift) >> shift;
}

// A text field: the characters up to the first zero; every byte after it must be zero.
inline bool text_field(const uint8_t *p, int width, std::string &out)
{
    int n = 0;
    while (n < width && p[n] != 0) {
        n++;
    }
    // Text that fills the whole width has no terminator, and this loop then has nothing to check.
    for (int k = n; k < width; k++) {
        if (p[k] != 0) {
            return false;
        }
    }
    out.assign(reinterpret_cast<const char *>(p), size_t(n));
    return true;
}

inline std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        // After the last comma the count is huge and substr stops at the end of the text. An empty
        // string gives one empty label, not none.
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) {
            return out;
        }
        start = comma + 1;
    }
}

// Does no bounds checks: parse has made sure the whole record is there, and add_format that the
// letters add up to its length and that each has a label.
inline bool decode_fields(const Format &f, const uint8_t *p, Record &r, std::string &error)
{
    // The fields start after the two header bytes and the id.
    size_t at = 3;
    for (size_t k = 0; k < f.format.size(); k++) {
        Field field;
        field.letter = f.format[k];
        const int size = letter_size(field.letter);
        const uint8_t *q = p + at;
        switch (field.letter) {
        case 'b': case 'h': case 'c': case 'i': case 'e': case 'L': case 'q':
            field.i = sign_extend(le(q, size), size);
            break;
        case 'B': case 'M': case 'H': case 'C': case 'I': case 'E': case 'Q':
            field.u = le(q, size);
            break;
        case 'f': {
            // The raw bits are kept beside the converted value, so a test can compare the exact
            // pattern.
            field.float_bits = uint32_t(le(q, 4));
            float v;
            memcpy(&v, &field.float_bits, 4);
            field.d = double(v);
            break;
        }
        case 'd': {
            const uint64_t bits = le(q, 8);
            memcpy(&field.d, &bits, 8);
            break;
        }
        case 'n': case 'N': case 'Z':
            // A FILE record's data is a chunk of the file, binary or not: all its bytes.
            if (f.name == "FILE" && field.letter == 'Z') {
                field.text.assign(reinterpret_cast<const char *>(q), size_t(size));
            } else if (!text_field(q, size, field.text)) {
                error = "text field with bytes after its end in " + f.name;
                return false;
            }
            break;
        case 'a':
            for (int j = 0; j < 32; j++) {
                field.array.push_back(int16_t(le(q + 2 * j, 2)));
            }
            break;
        default:
            error = "bad letter in " + f.name;
            return false;
        }
        r.index[f.labels[k]] = r.fields.size();
        r.fields.push_back(field);
        at += size_t(size);
    }
    return true;
}

inline bool add_format(Log &log, const Record &r)
{
    Format f;
    f.type = uint8_t(r.fields[0].u);
    f.length = uint8_t(r.fields[1].u);
    f.name = r.fields[2].text;
    f.format = r.fields[3].text;
    f.labels = split(r.fields[4].text);
    // Starts at 3 for the header, so an accepted length is at least 3 and parse moves forward with
    // every record.
    int length = 3;
    for (char c : f.format) {
        if (letter_size(c) == 0) {
            log.error = "FMT of " + f.name + " has a bad letter";
            return false;
        }
        length += letter_size(c);
    }
    if (length != f.length) {
        log.error = "FMT of " + f.name + " says " + std::to_string(f.length) + " bytes, its letters " +
                    std::to_string(length);
        return false;
    }
    if (f.labels.size() != f.format.size()) {
        log.error = "FMT of " + f.name + " has " + std::to_string(f.labels.size()) + " labels for " +
                    std::to_string(f.format.size()) + " letters";
        return false;
    }
    // A later FMT for the same type replaces the earlier one from the next record on.
    log.formats[f.type] = f;
    return true;
}

inline Log parse(const uint8_t *data, size_t size)
{
    Log log;
    // Needed to read the first FMT record, before the log has described id 128: 3 + 1 + 1 + 4 + 16
    // + 64 = 89 bytes.
    Format fmt_of_fmt{128, 89, "FMT", "BBnNZ", {"Type", "Length", "Name", "Format", "Columns"}};
    size_t p = 0;
    while (p < size) {
        if (size - p < 3) {
            log.cut = true;
            break;
        }
        if (data[p] != 0xA3 || data[p + 1] != 0x95) {
            log.error = "no header at " + std::to_string(p);
            break;
        }
        const uint8_t id = data[p + 2];
        const Format *f = nullptr;
        auto it = log.formats.find(id);
        if (it != log.formats.end()) {
            f = &it->second;
        } else if (id == 128) {
            f = &fmt_of_fmt;
        } else {
            log.error = "record of undescribed id " + std::to_string(id) + " at " + std::to_string(p);
            break;
        }
        // A record that runs past the data counts as cut, not as an error, so error stays empty
        // here.
        if (size - p < f->length) {
            log.cut = true;
            break;
        }
        Record r;
        r.offset = p;
        r.id = id;
        r.name = f->name;
        if (!decode_fields(*f, data + p, r, log.error)) {
            break;
        }
        if (id == 128 && !add_format(log, r)) {
            break;
        }
        log.records.push_back(r);
        p += f->length;
        log.consumed = p;
    }
    return log;
}

inline Log parse(const std::vector<uint8_t> &bytes)
{
    return parse(bytes.data(), bytes.size());
}

// The records of one message, in log order.
inline std::vector<const Record *> records_named(const Log &log, const std::string &name)
{
    // The pointers refer into the log's own records, so the log must outlive them and stay
    // unchanged.
    std::vector<const Record *> out;
    for (const Record &r : log.records) {
        if (r.name == name) {
            out.push_back(&r);
        }
    }
    return out;
}

inline Log parse(const std::string &bytes)
{
    // The cast to unsigned bytes matters where char is signed: 0xA3 would otherwise compare as a
    // negative number.
    return parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace logreader
