// The actions the failsafes' enable parameters choose.
#include "vehicle/failsafe.h"

#include <stddef.h>

namespace {

// N is taken from the array, so the bound follows the table when it grows. The value is tested
// against zero before the cast, because -1 as size_t would be huge.
template <size_t N>
FailsafeAction from_table(const FailsafeAction (&table)[N], int8_t value, FailsafeAction otherwise)
{
    return value >= 0 && size_t(value) < N ? table[value] : otherwise;
}

}  // namespace

FailsafeAction radio_failsafe_action(int8_t fs_thr_enable)
{
    static constexpr FailsafeAction table[] = {
        FailsafeAction::NONE,
        FailsafeAction::RTL_OR_LAND,
        FailsafeAction::RTL_OR_LAND,
        FailsafeAction::LAND,
        FailsafeAction::SMARTRTL_OR_RTL,
        FailsafeAction::SMARTRTL_OR_LAND,
        FailsafeAction::LAND_SEQUENCE_OR_RTL,
        FailsafeAction::BRAKE_OR_LAND,
    };
    // A value off the table, such as 8 or -1, lands.
    return from_table(table, fs_thr_enable, FailsafeAction::LAND);
}

// Numbered differently from the radio's table: 3 is SMARTRTL_OR_RTL here but LAND there. Values
// off the table return home.
FailsafeAction gcs_failsafe_action(int8_t fs_gcs_enable)
{
    static constexpr FailsafeAction table[] = {
        FailsafeAction::NONE,
        FailsafeAction::RTL_OR_LAND,
        FailsafeAction::RTL_OR_LAND,
        FailsafeAction::SMARTRTL_OR_RTL,
        FailsafeAction::SMARTRTL_OR_LAND,
        FailsafeAction::LAND,
        FailsafeAction::LAND_SEQUENCE_OR_RTL,
        FailsafeAction::BRAKE_OR_LAND,
    };
    return from_table(table, fs_gcs_enable, FailsafeAction::RTL_OR_LAND);
}
