/*
 * Gives the letters of the binary log their meaning: two tables map a letter to a unit text or a
 * scale factor, and two functions turn a format string into a record size. NV_Logger hands out the
 * table rows by index and uses the record length to refuse a named message it could not describe.
 * The last two functions write and recognise the float marker bit for bit.
 */
#include "core/logger/log_structure.h"

#include <string.h>

// The count sizes the array, so a surplus row fails to compile, while a missing one leaves a last
// row with id 0 and a null label.
const LogUnit log_Units[LOG_UNIT_COUNT] = {
    {'-', ""},          {'?', "UNKNOWN"},     {'A', "A"},           {'a', "Ah"},
    {'d', "deg"},       {'b', "B"},           {'k', "deg/s"},       {'D', "deglatitude"},
    {'e', "deg/s/s"},   {'E', "rad/s"},       {'G', "Gauss"},       {'h', "degheading"},
    {'i', "A.s"},       {'J', "W.s"},         {'l', "l"},           {'L', "rad/s/s"},
    {'m', "m"},         {'n', "m/s"},         {'o', "m/s/s"},       {'O', "degC"},
    {'%', "%"},         {'S', "satellites"},  {'s', "s"},           {'q', "rpm"},
    {'r', "rad"},       {'U', "deglongitude"}, {'u', "ppm"},        {'v', "V"},
    {'P', "Pa"},        {'w', "Ohm"},         {'W', "Watt"},        {'X', "W.h"},
    {'y', "l/s"},       {'Y', "us"},          {'z', "Hz"},          {'#', "instance"},
};

// The fractional values and 3.6 are the single-precision values nearest to the decimal,
// widened: that is what MULT records carry.
const LogMultiplier log_Multipliers[LOG_MULTIPLIER_COUNT] = {
    {'-', 0},           {'?', 1},           {'2', 100},         {'1', 10},
    {'0', 1},           {'A', double(0.1f)}, {'B', double(0.01f)}, {'C', double(0.001f)},
    {'D', double(1e-4f)}, {'E', double(1e-5f)}, {'F', double(1e-6f)}, {'G', double(1e-7f)},
    {'I', double(1e-9f)}, {'!', double(3.6f)}, {'/', 3600},
};

uint8_t log_format_letter_size(char letter)
{
    switch (letter) {
    case 'b':
    case 'B':
    case 'M':
        return 1;
    case 'h':
    case 'H':
    case 'c':
    case 'C':
        return 2;
    case 'i':
    case 'I':
    case 'e':
    case 'E':
    case 'L':
    case 'f':
    case 'n':
        return 4;
    case 'q':
    case 'Q':
    case 'd':
        return 8;
    case 'N':
        return 16;
    case 'Z':
    case 'a':
        return 64;
    default:
        return 0;
    }
}

// QBB gives 3 + 8 + 1 + 1 = 13, the size of log_Error; an empty string gives 3.
int16_t log_format_record_length(const char *format)
{
    int16_t length = LOG_HEADER_SIZE;
    for (const char *p = format; *p != '\0'; p++) {
        const uint8_t size = log_format_letter_size(*p);
        if (size == 0) {
            return -1;
        }
        length = int16_t(length + size);
    }
    return length;
}

float log_no_value()
{
    const uint32_t bits = LOG_NO_VALUE_BITS;
    float value;
    // Copying the bytes keeps the payload; a cast would convert the integer to a number.
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// A float comparison cannot do this, since a NaN is unequal even to itself. A NaN with other bits
// gives false.
bool log_is_no_value(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits == LOG_NO_VALUE_BITS;
}
