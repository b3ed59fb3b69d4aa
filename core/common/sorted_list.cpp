/*
 * Works on caller-owned arrays without allocating. The binary search underlies both list
 * comparisons, so the list it searches must already be ascending, while the list being filtered or
 * counted may be in any order.
 */
#include "core/common/sorted_list.h"

void insertion_sort_uint16(uint16_t *list, uint16_t count)
{
    for (uint16_t i = 1; i < count; i++) {
        const uint16_t value = list[i];
        uint16_t j = i;
        while (j > 0 && list[j - 1] > value) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = value;
    }
}

uint16_t remove_duplicates_uint16(uint16_t *list, uint16_t count)
{
    if (count == 0) {
        return 0;
    }
    uint16_t kept = 1;
    for (uint16_t i = 1; i < count; i++) {
        // Compares with the last kept value only, so equal values must be adjacent: 3 3 5 3 would
        // become 3 5 3.
        if (list[i] != list[kept - 1]) {
            list[kept++] = list[i];
        }
    }
    return kept;
}

bool bisect_search_uint16(const uint16_t *list, uint16_t count, uint16_t value)
{
    // The value can only lie in [low, high); an empty list fails at once.
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        if (list[mid] == value) {
            return true;
        }
        if (list[mid] < value) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return false;
}

uint16_t remove_list_uint16(uint16_t *list, uint16_t count, const uint16_t *sorted_remove,
                            uint16_t remove_count)
{
    uint16_t kept = 0;
    for (uint16_t i = 0; i < count; i++) {
        if (!bisect_search_uint16(sorted_remove, remove_count, list[i])) {
            // kept never passes i, so this overwrites only entries already read.
            list[kept++] = list[i];
        }
    }
    return kept;
}

uint16_t common_list_uint16(const uint16_t *sorted_list, uint16_t count, const uint16_t *other,
                            uint16_t other_count)
{
    uint16_t found = 0;
    for (uint16_t i = 0; i < other_count; i++) {
        if (bisect_search_uint16(sorted_list, count, other[i])) {
            // Repeats in other count each time: 5 5 7 against 2 5 gives 2.
            found++;
        }
    }
    return found;
}
