#pragma once

#include <cstdint>

// Line codes in the persistent record telling which handler stopped the processor.
constexpr uint16_t FAULT_LINE_HARD = 123;
constexpr uint16_t FAULT_LINE_USAGE = 191;
constexpr uint16_t FAULT_LINE_MEMORY = 227;

// Exception numbers of the processor's fault handlers, recorded as the fault type.
constexpr uint8_t EXCEPTION_HARD_FAULT = 3;
constexpr uint8_t EXCEPTION_MEMORY_FAULT = 4;
constexpr uint8_t EXCEPTION_USAGE_FAULT = 6;

// Records a processor fault in the persistent record so that the boot after the watchdog
// reset can report it: only the first fault is kept, the thread name only when none is kept
// yet. The record is then saved to the backup registers at once. Nothing happens unless the
// watchdog option is set.
void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_address, uint32_t lr);

// The interrupt control and state register at the fault; 0 where the platform has none.
uint32_t fault_icsr();
