#pragma once

// Significant digits a float carries in decimal; later digit positions print as 0.
constexpr int FTOA_MAX_DIGITS = 7;

// Writes the leading decimal digits of |value| (a finite float) into `buffer` (at least
// FTOA_MAX_DIGITS + 1 bytes), NUL terminated, and returns the decimal exponent of the first
// digit. It writes `max_digits` significant digits or, when `max_decimals` is not negative,
// the digits down to that decimal place; never more than FTOA_MAX_DIGITS, rounded half up on
// the rest (a carry out of leading 9s gives "1" and raises the exponent). A value that rounds
// to zero gives no digits and exponent 0.
int ftoa_engine(float value, char *buffer, int max_digits, int max_decimals);
