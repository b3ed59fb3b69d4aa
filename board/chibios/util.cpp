#include "board/chibios/util.h"

#include "board/common/watchdog.h"

namespace ChibiOS {

namespace {
constexpr uint32_t WORDS_OF_RECORD = sizeof(PersistentData) / sizeof(uint32_t);
static_assert(WORDS_OF_RECORD == 19, "the record fills backup registers 1 to 19");
}  // namespace

bool Util::was_watchdog_reset() const
{
    return stm32_was_watchdog_reset();
}

void Util::restore_persistent_data()
{
    stm32_watchdog_load(reinterpret_cast<uint32_t *>(&persistent_data), WORDS_OF_RECORD);
    last_persistent_data = persistent_data;
}

void Util::save_persistent_data()
{
    stm32_watchdog_save(reinterpret_cast<const uint32_t *>(&persistent_data), WORDS_OF_RECORD);
}

}  // namespace ChibiOS
