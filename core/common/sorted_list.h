#pragma once

// Operations on lists of unsigned 16-bit values with a 16-bit count.

#include <stdint.h>

// Ascending, in place.
void insertion_sort_uint16(uint16_t *list, uint16_t count);
// Removes repeated values of a sorted list in place; returns the new count.
uint16_t remove_duplicates_uint16(uint16_t *list, uint16_t count);
// Binary search of a sorted list.
bool bisect_search_uint16(const uint16_t *list, uint16_t count, uint16_t value);
// Removes every value found in sorted_remove, keeping the order; returns the
// new count.
uint16_t remove_list_uint16(uint16_t *list, uint16_t count, const uint16_t *sorted_remove,
                            uint16_t remove_count);
// How many entries of other are found in sorted_list.
uint16_t common_list_uint16(const uint16_t *sorted_list, uint16_t count, const uint16_t *other,
                            uint16_t other_count);
