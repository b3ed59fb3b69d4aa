#pragma once

// Marks a function as printf-like so that the compiler checks its arguments against the format.
// `fmt_index` is the 1-based position of the format (counting `this` for member functions),
// `args_index` the position of the first variadic argument (0 for a va_list).
#define NV_PRINTF_FORMAT(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))
