#pragma once

#include <cstdint>

// The boot command word in RTC backup register 0, read by the bootloader after a
// reset: it either stays in its own command mode (waiting for a firmware upload) or
// starts the application at once without waiting.
constexpr uint32_t BOOT_COMMAND_HOLD_IN_BOOTLOADER = 0xB007C0DEu;
constexpr uint32_t BOOT_COMMAND_START_APPLICATION = 0x5AA5F00Du;
