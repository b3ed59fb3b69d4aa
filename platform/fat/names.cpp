/*
 * Converts file names between UTF-8 path components, UTF-16 long names and 8.3 short names. A
 * component goes through decode_name, and make_short_name then derives the 8.3 form and tells by
 * its flags whether a long name or a numeric tail is needed. apply_tail and tail_of place the
 * tilde by the same rule, so a change to one must be made in the other. For display, encode_name
 * and short_name_text go the opposite way. The functions work on the caller's buffers alone and
 * share no state.
 */
#include "platform/fat/names.h"

#include <string.h>

namespace fat {

namespace {

bool allowed_in_long_name(uint32_t c)
{
    return c >= 0x20 && c != 0x7F && strchr("\"*/:<>?\\|", int(c)) == nullptr;
}

// One UTF-8 sequence at p (before end); 0 for a malformed one.
uint32_t decode_utf8(const uint8_t*& p, const uint8_t* end)
{
    // Smallest code point for each count of extra bytes, used to refuse overlong forms: C0 AF
    // decodes to 0x2F, which is below 0x80.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    const uint8_t lead = *p++;
    uint32_t c;
    int extra;
    if (lead < 0x80) {
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        c = lead & 0x1Fu;
        extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        c = lead & 0x0Fu;
        extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        c = lead & 0x07u;
        extra = 3;
    } else {
        return 0;
    }
    // The remaining bytes are counted before the loop reads them, so a cut-off sequence never
    // reads past end.
    if (end - p < extra) {
        return 0;
    }
    for (int i = 0; i < extra; i++) {
        const uint8_t b = *p++;
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3Fu);
    }
    // Surrogates are refused as well: in UTF-16 they have meaning only as pairs.
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return c;
}

bool put_utf8(uint32_t c, char* out, size_t out_size, size_t& n)
{
    uint8_t bytes[4];
    size_t len;
    if (c < 0x80) {
        bytes[0] = uint8_t(c);
        len = 1;
    } else if (c < 0x800) {
        bytes[0] = uint8_t(0xC0 | (c >> 6));
        bytes[1] = uint8_t(0x80 | (c & 0x3F));
        len = 2;
    } else if (c < 0x10000) {
        bytes[0] = uint8_t(0xE0 | (c >> 12));
        bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = uint8_t(0x80 | (c & 0x3F));
        len = 3;
    } else {
        bytes[0] = uint8_t(0xF0 | (c >> 18));
        bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = uint8_t(0x80 | (c & 0x3F));
        len = 4;
    }
    // The >= keeps one byte free for the NUL encode_name adds: in an empty 4-byte buffer a 3-byte
    // character fits, a 4-byte one does not.
    if (n + len >= out_size) {
        return false;
    }
    memcpy(out + n, bytes, len);
    n += len;
    return true;
}

bool is_high_surrogate(uint16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(uint16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// A character of a short name: upper case, and '_' for what a short name cannot hold.
uint8_t short_char(uint16_t c, bool& lower, bool& upper, bool& lossy)
{
    // The flags are only ever set here, so the caller can gather them over a whole base or
    // extension.
    if (c >= 'a' && c <= 'z') {
        lower = true;
        return uint8_t(c - 'a' + 'A');
    }
    if (c >= 'A' && c <= 'Z') {
        upper = true;
    }
    if (c >= 0x80 || strchr("+,;=[]", c) != nullptr) {
        lossy = true;
        return '_';
    }
    return uint8_t(c);
}

// Index of the dot that starts the extension: the last one with a name character
// before it; `length` when there is none.
uint32_t extension_dot(const uint16_t* name, uint32_t length)
{
    for (uint32_t i = length; i-- > 0;) {
        if (name[i] != '.') {
            continue;
        }
        for (uint32_t j = 0; j < i; j++) {
            if (name[j] != '.' && name[j] != ' ') {
                return i;
            }
        }
        // Earlier dots have even less before them, so the search can stop. ".profile" has no
        // extension, while "a.tar.gz" splits at index 5.
        return length;
    }
    return length;
}

uint32_t decimal(uint32_t n, char* out)
{
    // Ten digits hold the largest 32-bit number. They come out lowest first and are reversed into
    // out, without a NUL.
    char rev[10];
    uint32_t len = 0;
    do {
        rev[len++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (uint32_t i = 0; i < len; i++) {
        out[i] = rev[len - 1 - i];
    }
    return len;
}

}  // namespace

// out needs room for kMaxNameLength units; length is set only when the trimming at the end is
// reached.
bool decode_name(const char* begin, const char* end, uint16_t* out, uint32_t& length)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(begin);
    const uint8_t* stop = reinterpret_cast<const uint8_t*>(end);
    uint32_t n = 0;
    while (p < stop) {
        uint32_t c = decode_utf8(p, stop);
        if (c == 0 || !allowed_in_long_name(c)) {
            return false;
        }
        const uint32_t units = c >= 0x10000 ? 2 : 1;
        if (n + units > kMaxNameLength) {
            return false;
        }
        if (units == 2) {
            // U+1F600 becomes 0xF600 here, then the pair 0xD83D, 0xDE00.
            c -= 0x10000;
            out[n++] = uint16_t(0xD800 + (c >> 10));
            out[n++] = uint16_t(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = uint16_t(c);
        }
    }
    while (n > 0 && (out[n - 1] == '.' || out[n - 1] == ' ')) {
        n--;
    }
    length = n;
    return n > 0;
}

bool encode_name(const uint16_t* name, uint32_t length, char* out, size_t out_size)
{
    size_t n = 0;
    for (uint32_t i = 0; i < length; i++) {
        uint32_t c = name[i];
        if (is_high_surrogate(name[i]) && i + 1 < length && is_low_surrogate(name[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
            i++;
        } else if (is_high_surrogate(name[i]) || is_low_surrogate(name[i])) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // stands in and the rest of the name stays readable.
            c = 0xFFFD;
        }
        if (!put_utf8(c, out, out_size, n)) {
            return false;
        }
    }
    // Reached only by an empty name: with no room at all, put_utf8 has already refused the first
    // character of a longer one.
    if (out_size == 0) {
        return false;
    }
    out[n] = '\0';
    return true;
}

uint16_t fold_case(uint16_t c)
{
    return (c >= 'a' && c <= 'z') ? uint16_t(c - 'a' + 'A') : c;
}

// The caller must have found both names to be of this length; a differing length is not noticed
// here.
bool same_name(const uint16_t* a, const uint16_t* b, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        if (fold_case(a[i]) != fold_case(b[i])) {
            return false;
        }
    }
    return true;
}

ShortName make_short_name(const uint16_t* name, uint32_t length)
{
    ShortName s{};
    memset(s.bytes, ' ', sizeof s.bytes);
    const uint32_t dot = extension_dot(name, length);
    bool base_lower = false, base_upper = false, ext_lower = false, ext_upper = false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < dot; i++) {
        if (name[i] == ' ' || name[i] == '.' || n == 8) {
            s.lossy = true;
            continue;
        }
        s.bytes[n++] = short_char(name[i], base_lower, base_upper, s.lossy);
    }
    if (n == 0) {
        s.bytes[n++] = '_';
        s.lossy = true;
    }
    s.base_length = uint8_t(n);
    n = 0;
    // Without an extension dot equals length, so this loop does not run.
    for (uint32_t i = dot + 1; i < length; i++) {
        if (name[i] == ' ' || n == 3) {
            s.lossy = true;
            continue;
        }
        s.bytes[8 + n++] = short_char(name[i], ext_lower, ext_upper, s.lossy);
    }
    // One case bit covers a whole part: "readme.TXT" needs only kLowerBase, but "ReadMe" mixes
    // cases and needs a long name although nothing was lost.
    s.needs_long_name = s.lossy || (base_lower && base_upper) || (ext_lower && ext_upper);
    if (!s.needs_long_name) {
        s.case_flags = uint8_t((base_lower ? kLowerBase : 0) | (ext_lower ? kLowerExtension : 0));
    }
    return s;
}

// Base LONGNAME with n = 12 keeps 5 characters and becomes LONGN~12. The bytes are overwritten in
// place while base_length stays, so on one ShortName n may only rise; a smaller n could keep part
// of the old tail.
void apply_tail(ShortName& name, uint32_t n)
{
    char digits[10];
    const uint32_t len = decimal(n, digits);
    uint32_t keep = 8 - 1 - len;
    if (keep > name.base_length) {
        keep = name.base_length;
    }
    memset(name.bytes + keep, ' ', 8 - keep);
    name.bytes[keep] = '~';
    memcpy(name.bytes + keep + 1, digits, len);
}

uint32_t tail_of(const uint8_t* existing, const ShortName& name)
{
    if (memcmp(existing + 8, name.bytes + 8, 3) != 0) {
        return 0;
    }
    // The last tilde counts, since the base itself may contain one.
    uint32_t tilde = 8;
    for (uint32_t i = 0; i < 8; i++) {
        if (existing[i] == '~') {
            tilde = i;
        }
    }
    if (tilde == 8) {
        return 0;
    }
    uint32_t n = 0, digits = 0, i = tilde + 1;
    for (; i < 8 && existing[i] >= '0' && existing[i] <= '9'; i++, digits++) {
        n = n * 10 + uint32_t(existing[i] - '0');
    }
    for (; i < 8; i++) {
        if (existing[i] != ' ') {
            return 0;
        }
    }
    // apply_tail writes neither an empty number nor a leading zero, so such a name is no tail of
    // ours.
    if (digits == 0 || existing[tilde + 1] == '0') {
        return 0;
    }
    uint32_t keep = 8 - 1 - digits;
    if (keep > name.base_length) {
        keep = name.base_length;
    }
    // The tilde must stand where apply_tail would put it: for LONGNAME, LONGN~12 gives 12, but
    // LONG~12 gives 0.
    return (tilde == keep && memcmp(existing, name.bytes, keep) == 0) ? n : 0;
}

uint8_t short_name_checksum(const uint8_t* bytes)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < kShortNameLength; i++) {
        // Rotates the sum right by one bit and adds the byte, modulo 256. Padding and tail count
        // too, so the checksum must be taken after apply_tail.
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + bytes[i]);
    }
    return sum;
}

uint32_t short_name_text(const uint8_t* bytes, uint8_t case_flags, uint16_t* out)
{
    uint32_t n = 0;
    auto put = [&](uint8_t b, bool lower) {
        if (lower && b >= 'A' && b <= 'Z') {
            b = uint8_t(b - 'A' + 'a');
        }
        out[n++] = b;
    };
    uint32_t base = 8;
    while (base > 0 && bytes[base - 1] == ' ') {
        base--;
    }
    for (uint32_t i = 0; i < base; i++) {
        // 0xE5 in the first byte marks a deleted entry on disk, so a name that really starts with
        // it is stored with 0x05.
        put(i == 0 && bytes[0] == 0x05 ? 0xE5 : bytes[i], case_flags & kLowerBase);
    }
    uint32_t ext = 3;
    while (ext > 0 && bytes[8 + ext - 1] == ' ') {
        ext--;
    }
    if (ext > 0) {
        out[n++] = '.';
        for (uint32_t i = 0; i < ext; i++) {
            put(bytes[8 + i], case_flags & kLowerExtension);
        }
    }
    return n;
}

}  // namespace fat
