/*
 * Pins down the exact output of the board's own printf family by comparing formatted text with
 * literal expectations. Most tests build a list of cases with format(), which goes through
 * vsnprintf into a local buffer, and hand it to expect_all. Several results differ from the C
 * library, such as uppercase %x digits and large %f values shown with an exponent, so the expected
 * texts must not be replaced by those of the standard printf. The last tests cover the output
 * limit and the digit generator beneath the floating-point conversions.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "board/hal/buffer_printer.h"
#include "board/hal/ftoa_engine.h"

namespace {

// The attribute lets the compiler check the arguments against a literal format: parameter 1 is the
// format, and the values start at 2.
std::string format(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);

std::string format(const char *fmt, ...)
{
    // Longer than any text made here; the longest is the 255 characters of the width test.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    NV_HAL::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// Formats without the compiler's check: for formats that the checker rightly flags.
template <typename... Args>
std::string unchecked(const char *fmt, Args... args)
{
    return format(fmt, args...);
}

struct Case {
    std::string got;
    const char *want;
};

void expect_all(std::initializer_list<Case> cases)
{
    // The row number identifies the failing case, since all cases share one EXPECT line.
    int row = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << "row " << row;
        row++;
    }
}

TEST(PrintVprintf, IntegerConversionsFlagsAndWidths)
{
    // %x and %X both print uppercase digits and differ only in the 0x or 0X prefix, which zero
    // does not get. A precision switches off the 0 flag, so %05.1d pads with blanks. %#.3o adds no
    // further zero because the precision already put one in front. Sign flags have no effect on
    // unsigned values.
    expect_all({
        {format("%d|%i|%d", 0, -42, INT_MIN), "0|-42|-2147483648"},
        {format("%+d|% d|%+d|% d", 5, 5, -5, -5), "+5| 5|-5|-5"},
        {format("%5.3d", 7), "  007"},
        {format("%-6x|", 255), "FF    |"},
        {format("%x|%X", 0xabcu, 0xabcu), "ABC|ABC"},
        {format("%#x|%#o", 0u, 0u), "0|0"},
        {format("%#X|%#x", 26u, 26u), "0X1A|0x1A"},
        {format("%o|%#o", 8u, 8u), "10|010"},
        {format("%#.3o|%#.1o", 8u, 8u), "010|010"},
        {unchecked("%05d|%-05d|", -42, -42), "-0042|-42  |"},
        {unchecked("%05.1d", 3), "    3"},
        {format("%#06x", 26u), "0x001A"},
        {unchecked("%+u|% u", 7u, 7u), "7|7"},
        {format("%u", 4294967295u), "4294967295"},
        {format("%hd", 5), "5"},
        {format("%lld|%llu", LLONG_MIN, ULLONG_MAX), "-9223372036854775808|18446744073709551615"},
        {format("%llx|%llo", 0x123456789abcdefULL, 01777777777777777777777ULL),
         "123456789ABCDEF|1777777777777777777777"},
        {format("%p", reinterpret_cast<void *>(uintptr_t(0x20001000))), "0x20001000"},
        {format("%p", static_cast<void *>(nullptr)), "0x0"},
    });
}

TEST(PrintVprintf, LongReadsTheHostLong)
{
    // 1 << 40 = 1099511627776 needs more than 32 bits, so a long must be read at its full size on
    // the host.
    EXPECT_EQ(format("%ld|%lu", -1L, 1UL << 40), "-1|1099511627776");
}

TEST(PrintVprintf, WidthAndPrecisionAreKeptInEightBits)
{
    // 300 is held at 255 and does not wrap to 300 - 256 = 44: 254 fill characters and one digit.
    EXPECT_EQ(format("%300d", 1), std::string(254, ' ') + "1");
    EXPECT_EQ(format("%.300d", 1), std::string(254, '0') + "1");
}

TEST(PrintVprintf, CharactersStringsAndPercent)
{
    // volatile keeps the compiler from proving the pointer null at the call site
    const char *volatile missing = nullptr;
    expect_all({
        {format("%c|%3c|%-3c|", 'A', 'B', 'C'), "A|  B|C  |"},
        {format("%s|%.2s|%5s|%-5s|", "abc", "abc", "abc", "abc"), "abc|ab|  abc|abc  |"},
        {format("%.0s|", "abc"), "|"},
        {format("%s", missing), "(null)"},
        {format("100%%"), "100%"},
    });
}

TEST(PrintVprintf, UnknownConversionOrSecondPointEndsTheOutput)
{
    // Text before the bad conversion is kept and all after it is dropped, even ordinary
    // characters. A width given as * is not supported and ends the output in the same way, as does
    // a lone percent sign at the end.
    expect_all({
        {unchecked("ab%kcd", 1), "ab"},
        {unchecked("ab%5.2.dcd", 1), "ab"},
        {unchecked("ab%", 1), "ab"},
        {unchecked("%d%*d", 1), "1"},
    });
}

TEST(PrintVprintf, FixedNotation)
{
    // Only about seven significant digits are produced and the rest are zeros, as 1/3 shows.
    // Values from 1e7 on therefore change to an exponent. Halves round up, so 2.5 gives 3 and
    // 0.125 gives 0.13, but 1.0005 gives 1.000 because the nearest float lies just below it. The #
    // flag adds no point.
    expect_all({
        {format("%f|%f", 1.5, 0.0), "1.500000|0.000000"},
        {format("%08.3f", -1.5), "-001.500"},
        {format("%+.1f|% .1f|%-8.2f|", 2.0, 2.0, 3.14159), "+2.0| 2.0|3.14    |"},
        {format("%.0f|%.2f", 2.5, 0.125), "3|0.13"},
        {format("%.1f|%.2f|%.2f", 9.96, 0.004, 0.006), "10.0|0.00|0.01"},
        {format("%.3f", 1.0005), "1.000"},
        {format("%f|%.8f", 0.1, 0.1), "0.100000|0.10000000"},
        {format("%.10f", 1.0 / 3), "0.3333333000"},
        {format("%f", 9999999.0), "9999999.000000"},
        {format("%.2f|%f", 12345678.0, 16777216.0), "1.23e+07|1.677722e+07"},
        {format("%.0f|%#.0f", 7.0, 7.0), "7|7"},
        {format("%f", -0.0), "-0.000000"},
    });
    // Precision is capped at 60 decimal places.
    EXPECT_EQ(format("%.70f", 0.5), "0." + std::string("5") + std::string(59, '0'));
}

TEST(PrintVprintf, ScientificNotation)
{
    // Rounding can raise the exponent: 9.999 with two decimals becomes 1.00e+01. Twelve requested
    // decimals are cut to ten. Zero fill goes between the sign and the digits. 1e-40f is
    // subnormal, and its few bits really hold 9.999946e-41.
    expect_all({
        {format("%e|%E", 12345.678, 12345.678), "1.234568e+04|1.234568E+04"},
        {format("%.0e|%e", 5e-10, 0.0), "5e-10|0.000000e+00"},
        {format("%e", double(FLT_MAX)), "3.402823e+38"},
        {format("%e", double(1e-40f)), "9.999946e-41"},
        {format("%.2e", 9.999), "1.00e+01"},
        {format("%.12e", 1.5), "1.5000000000e+00"},
        {format("%012.2e", -12345.0), "-0001.23e+04"},
    });
}

TEST(PrintVprintf, GeneralNotation)
{
    // Plain notation serves exponents from -4 up to just below the precision, 6 by default. The
    // choice is made after rounding: 999999.5 becomes 1e+06. Precision 0 counts as one digit, so
    // 25 gives 3e+01.
    expect_all({
        {format("%g|%g", 0.0001, 0.00001), "0.0001|1e-05"},
        {format("%g|%g", 100000.0, 1000000.0), "100000|1e+06"},
        {format("%g|%g|%g", 0.0, 1.5, 999999.5), "0|1.5|1e+06"},
        {format("%G|%.3g|%.0g", 1e-10, 3.14159, 25.0), "1E-10|3.14|3e+01"},
        {format("%8.3g|", 0.000123456), "0.000123|"},
    });
}

TEST(PrintVprintf, InfinityAndNotANumber)
{
    const double inf = INFINITY;
    const double nan = NAN;
    // The 0 flag pads these words with blanks, a NaN loses its sign, and the case follows the
    // conversion letter.
    expect_all({
        {format("%f|%F|%f|%+f", inf, inf, -inf, inf), "inf|INF|-inf|+inf"},
        {format("%5f|%05f|%-5f|", nan, inf, nan), "  nan|  inf|nan  |"},
        {format("%f|%E|%g", -nan, nan, -nan), "nan|NAN|nan"},
    });
}

TEST(PrintVprintf, BoundedOutput)
{
    char buffer[8] = "xxxxxxx";
    // The return value is the full length, 6, though size 4 leaves room for three characters and
    // the terminator. A result not below the size means that the text was cut.
    EXPECT_EQ(NV_HAL::snprintf(buffer, 4, "%u", 123456u), 6);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(NV_HAL::snprintf(buffer, 7, "%u", 123456u), 6);
    EXPECT_STREQ(buffer, "123456");
    EXPECT_EQ(NV_HAL::snprintf(buffer, 1, "%u", 5u), 1);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'q';
    // With size 0 not even a terminator is written.
    EXPECT_EQ(NV_HAL::snprintf(buffer, 0, "%s", "abcdef"), 6);
    EXPECT_EQ(buffer[0], 'q');
}

TEST(FtoaEngine, DigitsAndExponent)
{
    char digits[FTOA_MAX_DIGITS + 1];
    // The result is the decimal exponent of the first digit: "1235" with 2 stands for 1.235e2.
    EXPECT_EQ(ftoa_engine(123.456f, digits, 4, -1), 2);
    EXPECT_STREQ(digits, "1235");
    // Rounding carries through all the nines and raises the exponent from 0 to 1.
    EXPECT_EQ(ftoa_engine(9.9999f, digits, 3, -1), 1);
    EXPECT_STREQ(digits, "100");
    // Limited to one decimal place, 0.0499 rounds to nothing and leaves no digits, while 0.05
    // rounds up to 0.1, the digit 1 with exponent -1.
    EXPECT_EQ(ftoa_engine(0.0499f, digits, 0, 1), 0);
    EXPECT_STREQ(digits, "");
    EXPECT_EQ(ftoa_engine(0.05f, digits, 0, 1), -1);
    EXPECT_STREQ(digits, "1");
    // Twelve digits are requested, but seven is the most delivered.
    EXPECT_EQ(ftoa_engine(1234.5678f, digits, 12, -1), 3);
    EXPECT_STREQ(digits, "1234568");
}

}  // namespace
