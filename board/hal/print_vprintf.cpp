#include "board/hal/print_vprintf.h"

#include <cmath>
#include <cstring>

#include "board/hal/better_stream.h"
#include "board/hal/ftoa_engine.h"

char *ultoa_invert(uint32_t value, char *buffer, uint8_t base)
{
    // Testing after the first digit makes zero come out as "0" rather than as no digits. The
    // caller provides the room: base 8 needs up to 11 characters for 32 bits. For example 47 in
    // base 16 gives 'F' then '2', to be read backwards.
    do {
        const uint8_t digit = uint8_t(value % base);
        *buffer++ = char(digit < 10 ? '0' + digit : 'A' + digit - 10);
        value /= base;
    } while (value != 0);
    return buffer;
}

char *ulltoa_invert(uint64_t value, char *buffer, uint8_t base)
{
    do {
        const uint8_t digit = uint8_t(value % base);
        *buffer++ = char(digit < 10 ? '0' + digit : 'A' + digit - 10);
        value /= base;
    } while (value != 0);
    return buffer;
}

namespace {

enum Flag : uint8_t {
    LEFT = 1 << 0,
    PLUS = 1 << 1,
    SPACE = 1 << 2,
    ALT = 1 << 3,
    ZERO = 1 << 4,
    // Records that a '.' was seen, since a stored precision of 0 alone cannot tell "%.0f" from
    // "%f", which means six decimals.
    PRECISION = 1 << 5,
};

enum class Length { INT, LONG, LONG_LONG };

// How one integer conversion writes its digits.
struct Radix {
    uint8_t base;
    const char *alternative_prefix;  // with the # flag, for a value other than zero
    // Prefixes zero as well and needs no # flag, so a null pointer prints as 0x0.
    bool always_prefixed;
};

constexpr Radix DECIMAL{10, "", false};
// The two hexadecimal entries differ only in the prefix, because the digit routines write capitals
// for both: 255 with # gives 0xFF or 0XFF.
constexpr Radix HEX_LOWER{16, "0x", false};
constexpr Radix HEX_UPPER{16, "0X", false};
constexpr Radix OCTAL{8, "0", false};
constexpr Radix POINTER{16, "0x", true};

struct Conversion {
    uint8_t flags = 0;
    uint8_t width = 0;
    uint8_t precision = 0;
    Length length = Length::INT;
};

// va_list cannot portably be passed by reference; a struct holding it can.
struct Arguments {
    va_list list;
};

// Digits of a 64-bit octal number, the longest integer text.
constexpr int DIGIT_BUFFER = 23;

// Saturates at 255 instead of wrapping, so a width of 300 becomes 255: 30 * 10 + 0 exceeds the
// limit, and further digits leave it there.
uint8_t add_digit(uint8_t value, char digit)
{
    const int next = value * 10 + (digit - '0');
    return next > UINT8_MAX ? UINT8_MAX : uint8_t(next);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

class Formatter {
public:
    explicit Formatter(NV_HAL::BetterStream &stream) : out(stream) {}

    void run(const char *fmt, Arguments &args)
    {
        while (char c = *fmt++) {
            if (c != '%') {
                put(c);
                continue;
            }
            // Only a % directly after the first one is a literal percent sign; with flags or a
            // width between them it reaches convert and ends the output.
            if (*fmt == '%') {
                put('%');
                fmt++;
                continue;
            }
            Conversion conv;
            // When the format ends inside a conversion, convert receives the terminator, rejects
            // it as unknown and run returns, so the pointer stepped past the end is not read.
            if (!parse(fmt, conv) || !convert(*fmt++, conv, args)) {
                return;
            }
        }
    }

private:
    NV_HAL::BetterStream &out;

    void put(char c) { out.write(uint8_t(c)); }

    void repeat(char c, int count)
    {
        for (; count > 0; count--) {
            put(c);
        }
    }

    void text(const char *s, int length)
    {
        for (int i = 0; i < length; i++) {
            put(s[i]);
        }
    }

    // Reads flags, width, precision and length; false when the precision has a second '.'.
    static bool parse(const char *&fmt, Conversion &conv)
    {
        // Here `continue` goes on to the next flag character, while `default` leaves the switch
        // and then the loop. A 0 counts as a flag only before the width starts: "%05d" is zero
        // fill with width 5, "%10d" is plain width 10.
        for (;; fmt++) {
            switch (*fmt) {
            case '-': conv.flags |= LEFT; continue;
            case '+': conv.flags |= PLUS; continue;
            case ' ': conv.flags |= SPACE; continue;
            case '#': conv.flags |= ALT; continue;
            case '0': conv.flags |= ZERO; continue;
            default: break;
            }
            break;
        }
        for (; is_digit(*fmt); fmt++) {
            conv.width = add_digit(conv.width, *fmt);
        }
        if (*fmt == '.') {
            conv.flags |= PRECISION;
            for (fmt++; is_digit(*fmt); fmt++) {
                conv.precision = add_digit(conv.precision, *fmt);
            }
            if (*fmt == '.') {
                return false;
            }
        }
        // An h is skipped without effect, because short arguments arrive promoted to int; the
        // value is not cut back to 16 bits. A third l leaves the length at LONG_LONG.
        for (;; fmt++) {
            if (*fmt == 'l') {
                conv.length = conv.length == Length::INT ? Length::LONG : Length::LONG_LONG;
            } else if (*fmt != 'h') {
                break;
            }
        }
        return true;
    }

    // Writes one conversion; false for an unknown one, which ends the output.
    bool convert(char c, const Conversion &conv, Arguments &args)
    {
        switch (c) {
        case 'c': {
            // A char is promoted to int when passed as a variadic argument, so it must be fetched
            // as int. The explicit length of 1 lets a zero character be written too.
            const char ch = char(va_arg(args.list, int));
            padded(conv, &ch, 1);
            return true;
        }
        case 's': string(conv, va_arg(args.list, const char *)); return true;
        case 'd':
        case 'i': signed_integer(conv, args); return true;
        case 'u': integer(conv, unsigned_argument(conv, args), '\0', DECIMAL); return true;
        case 'x': integer(conv, unsigned_argument(conv, args), '\0', HEX_LOWER); return true;
        case 'X': integer(conv, unsigned_argument(conv, args), '\0', HEX_UPPER); return true;
        case 'o': integer(conv, unsigned_argument(conv, args), '\0', OCTAL); return true;
        case 'p':
            integer(conv, uintptr_t(va_arg(args.list, void *)), '\0', POINTER);
            return true;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'F':
        case 'G': real(conv, float(va_arg(args.list, double)), c); return true;
        default: return false;
        }
    }

    // The type given to va_arg must match what the caller passed, hence one fetch for each length;
    // the result is widened only afterwards.
    static uint64_t unsigned_argument(const Conversion &conv, Arguments &args)
    {
        switch (conv.length) {
        case Length::LONG_LONG: return va_arg(args.list, unsigned long long);
        case Length::LONG: return va_arg(args.list, unsigned long);
        default: return va_arg(args.list, unsigned int);
        }
    }

    void signed_integer(const Conversion &conv, Arguments &args)
    {
        int64_t value;
        switch (conv.length) {
        case Length::LONG_LONG: value = va_arg(args.list, long long); break;
        case Length::LONG: value = va_arg(args.list, long); break;
        default: value = va_arg(args.list, int); break;
        }
        // Negating in unsigned arithmetic keeps the most negative 64-bit value defined; negating
        // it as int64_t would overflow.
        const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
        integer(conv, magnitude, sign_of(conv, value < 0), DECIMAL);
    }

    static char sign_of(const Conversion &conv, bool negative)
    {
        if (negative) {
            return '-';
        }
        if (conv.flags & PLUS) {
            return '+';
        }
        return (conv.flags & SPACE) ? ' ' : '\0';
    }

    // Writes sign, prefix and body padded to the width: spaces after it when left-justified,
    // zeros between prefix and body with the 0 flag (`zero_fill`), else spaces before it.
    template <typename Body>
    void field(const Conversion &conv, char sign, const char *prefix, bool zero_fill, int body_length,
               Body body)
    {
        // Sign and prefix count towards the width. "%06d" with -42 has length 3 and pad 3, giving
        // -00042: zeros go after the sign, whereas spaces would go before it. The left flag
        // overrides zero fill.
        const int prefix_length = int(strlen(prefix));
        const int length = (sign ? 1 : 0) + prefix_length + body_length;
        const int pad = conv.width > length ? conv.width - length : 0;
        const bool left = conv.flags & LEFT;
        if (!left && !zero_fill) {
            repeat(' ', pad);
        }
        if (sign) {
            put(sign);
        }
        text(prefix, prefix_length);
        if (!left && zero_fill) {
            repeat('0', pad);
        }
        body();
        if (left) {
            repeat(' ', pad);
        }
    }

    void padded(const Conversion &conv, const char *s, int length)
    {
        field(conv, '\0', "", false, length, [&] { text(s, length); });
    }

    void string(const Conversion &conv, const char *s)
    {
        // The substitute text obeys width and precision like any other string, so "%.3s" with a
        // null pointer prints "(nu".
        if (s == nullptr) {
            s = "(null)";
        }
        int length = 0;
        const bool limited = conv.flags & PRECISION;
        while (s[length] != '\0' && (!limited || length < conv.precision)) {
            length++;
        }
        padded(conv, s, length);
    }

    void integer(const Conversion &conv, uint64_t magnitude, char sign, const Radix &radix)
    {
        char digits[DIGIT_BUFFER];
        // Values that fit in 32 bits take the 32-bit routine, which spares them 64-bit divisions;
        // the digits are the same either way.
        char *end = magnitude <= UINT32_MAX ? ultoa_invert(uint32_t(magnitude), digits, radix.base)
                                            : ulltoa_invert(magnitude, digits, radix.base);
        const int count = int(end - digits);
        const bool has_precision = conv.flags & PRECISION;
        // Precision is the minimum number of digits: "%.5d" with 42 has count 2 and so 3 zeros,
        // giving 00042. They are written by the body and take no room in the digit buffer.
        const int zeros = has_precision && conv.precision > count ? conv.precision - count : 0;

        const char *prefix = "";
        if (radix.always_prefixed || ((conv.flags & ALT) && magnitude != 0)) {
            prefix = radix.alternative_prefix;
        }
        if (radix.base == 8 && zeros > 0) {
            prefix = "";  // the precision's leading zeros stand for the octal 0
        }
        // An explicit precision cancels the 0 flag for integers, so "%08.3d" with 5 is padded with
        // spaces to "     005". Floats keep the flag.
        const bool zero_fill = (conv.flags & ZERO) && !has_precision;
        // The body walks `end` back to the start of the buffer to reverse the digits, so field
        // must call it exactly once.
        field(conv, sign, prefix, zero_fill, zeros + count, [&] {
            repeat('0', zeros);
            while (end != digits) {
                put(*--end);
            }
        });
    }

    // The digits of a float from ftoa_engine: digit i has the decimal weight exponent - i;
    // positions past the real digits read as 0.
    struct Digits {
        const char *text;
        int count;
        int exponent;

        // Accepting any index lets the writers ask for places before the first digit or after the
        // last one without checks of their own.
        char at(int i) const { return i >= 0 && i < count ? text[i] : '0'; }
        // Index of the last digit other than 0, or -1.
        int last_significant() const
        {
            int i = count - 1;
            while (i >= 0 && text[i] == '0') {
                i--;
            }
            return i;
        }
    };

    void real(const Conversion &conv, float value, char c)
    {
        const bool upper = c >= 'A' && c <= 'Z';
        const char style = upper ? char(c - 'A' + 'a') : c;
        // signbit also catches negative zero, which prints with its minus; a NaN gets no minus
        // whatever its sign bit.
        const char sign = sign_of(conv, std::signbit(value) && !std::isnan(value));
        if (!std::isfinite(value)) {
            const char *word = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
            // Zero fill is switched off here, so a padded inf or nan gets spaces.
            field(conv, sign, "", false, 3, [&] { text(word, 3); });
            return;
        }
        const float magnitude = std::fabs(value);
        const int precision = (conv.flags & PRECISION) ? conv.precision : 6;
        const bool zero_fill = conv.flags & ZERO;
        const char exponent_letter = upper ? 'E' : 'e';
        char buffer[FTOA_MAX_DIGITS + 1];

        // Larger magnitudes fall through to the exponent form at the end even for %f, which bounds
        // the number of integer digits.
        if (style == 'f' && magnitude <= 9999999.0f) {
            const int decimals = precision < MAX_FIXED_DECIMALS ? precision : MAX_FIXED_DECIMALS;
            const int exponent = ftoa_engine(magnitude, buffer, 0, decimals);
            fixed(conv, sign, zero_fill, digits_of(buffer, exponent), decimals);
            return;
        }
        if (style == 'g') {
            const int significant = precision < 1 ? 1 : (precision > MAX_DIGITS ? MAX_DIGITS : precision);
            const Digits d = digits_of(buffer, ftoa_engine(magnitude, buffer, significant, -1));
            const int last = d.last_significant();
            // With the default six digits 100000 has exponent 5 and stays in fixed form, while
            // 1000000 has exponent 6 and becomes 1e+06.
            if (d.exponent >= -4 && d.exponent <= significant - 1) {
                // Trailing zeros are dropped by writing decimals only as far as the last nonzero
                // digit. For 1234.5 the digits 12345 end at index 4 and the exponent is 3, so one
                // decimal is needed.
                const int needed = last - d.exponent > 0 ? last - d.exponent : 0;
                const int decimals = significant - 1 - d.exponent;
                fixed(conv, sign, zero_fill, d, needed < decimals ? needed : decimals);
            } else {
                const int needed = last > 0 ? last : 0;
                scientific(conv, sign, zero_fill, d, needed < significant - 1 ? needed : significant - 1,
                           exponent_letter);
            }
            return;
        }
        const int decimals = precision < MAX_DIGITS ? precision : MAX_DIGITS;
        const int exponent = ftoa_engine(magnitude, buffer, decimals + 1, -1);
        scientific(conv, sign, zero_fill, digits_of(buffer, exponent), decimals, exponent_letter);
    }

    static constexpr int MAX_DIGITS = 10;
    static constexpr int MAX_FIXED_DECIMALS = 60;

    static Digits digits_of(const char *buffer, int exponent)
    {
        return Digits{buffer, int(strlen(buffer)), exponent};
    }

    void fixed(const Conversion &conv, char sign, bool zero_fill, const Digits &d, int decimals)
    {
        // Values below 1 still get one integer place, which reads index -1 or lower and so yields
        // the leading 0. For 12.5 with two decimals the exponent is 1: indexes 0 and 1 form "12",
        // then 2 and 3 form "50".
        const int integer_digits = d.exponent >= 0 ? d.exponent + 1 : 1;
        const int length = integer_digits + (decimals > 0 ? 1 + decimals : 0);
        field(conv, sign, "", zero_fill, length, [&] {
            for (int place = integer_digits - 1; place >= 0; place--) {
                put(d.at(d.exponent - place));
            }
            if (decimals > 0) {
                put('.');
                for (int place = 1; place <= decimals; place++) {
                    put(d.at(d.exponent + place));
                }
            }
        });
    }

    void scientific(const Conversion &conv, char sign, bool zero_fill, const Digits &d, int decimals, char letter)
    {
        char exponent_digits[DIGIT_BUFFER];
        const int exponent = d.exponent;
        char *end = ultoa_invert(uint32_t(exponent < 0 ? -exponent : exponent), exponent_digits, 10);
        // The digits are stored in reverse, so a 0 appended at the end becomes the leading one:
        // exponent 5 is written as 05.
        if (end - exponent_digits < 2) {
            *end++ = '0';
        }
        // One leading digit, the optional point and decimals, two characters for the letter and
        // sign, then the exponent digits. It must match what the body writes, or the padding is
        // wrong.
        const int length = 1 + (decimals > 0 ? 1 + decimals : 0) + 2 + int(end - exponent_digits);
        field(conv, sign, "", zero_fill, length, [&] {
            put(d.at(0));
            if (decimals > 0) {
                put('.');
                for (int i = 1; i <= decimals; i++) {
                    put(d.at(i));
                }
            }
            put(letter);
            put(exponent < 0 ? '-' : '+');
            while (end != exponent_digits) {
                put(*--end);
            }
        });
    }
};

}  // namespace

void print_vprintf(NV_HAL::BetterStream *stream, const char *fmt, va_list args)
{
    // Working on a copy leaves the caller's list where it was, so the caller can use it again.
    Arguments copy;
    va_copy(copy.list, args);
    Formatter(*stream).run(fmt, copy);
    va_end(copy.list);
}
