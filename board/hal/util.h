#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "board/hal/persistent_data.h"
#include "board/hal/printf_format.h"
#include "board/hal/system.h"

class ExpandingString;

namespace NV_HAL {

class BetterStream;

// The board's utilities: bounded formatting, memory by kind, private heaps, the
// persistent diagnostic record (the live copy, which the board saves to the backup
// registers, and the copy restored from the previous boot after a watchdog reset), the
// board's identity and clock, the tone alarm, the bootloader update and the information
// pages. The defaults here are those of a board without the service.
class Util {
public:
    // The safety switch of the outputs.
    enum safety_state : uint8_t {
        SAFETY_NONE = 0,
        SAFETY_DISARMED = 1,  // safety on
        SAFETY_ARMED = 2,
    };

    // The result of a bootloader update.
    enum class FlashBootloader : uint8_t {
        OK = 0,
        NO_CHANGE = 1,
        FAIL = 2,
        NOT_AVAILABLE = 3,  // no bootloader image in this firmware
    };

    // Room for the system id text: at most 49 characters and the terminator.
    static constexpr size_t SYSTEM_ID_SIZE = 50;
    // Alarm type bit: also beep through DShot ESCs.
    static constexpr uint8_t ALARM_DSHOT = 1U << 1;

    // Where an allocation comes from.
    enum Memory_Type : uint8_t {
        MEM_DMA_SAFE = 0,
        MEM_FAST = 1,
        MEM_FILESYSTEM = 2,
    };

    // Bounded formatting with the board's engine, as the standard vsnprintf: at most
    // size - 1 characters and a terminator; returns the length of the whole text.
    virtual int snprintf(char *str, size_t size, const char *format, ...) NV_PRINTF_FORMAT(4, 5);
    virtual int vsnprintf(char *str, size_t size, const char *format, va_list ap) NV_PRINTF_FORMAT(4, 0);

    // Zero-filled memory of a kind: DMA-safe and file-system memory from the DMA-safe
    // heaps, fast memory from CCM first, any other type from the general allocator.
    virtual void *malloc_type(size_t size, Memory_Type mem_type);
    virtual void free_type(void *ptr, size_t size, Memory_Type mem_type);

    // A private heap of `size` bytes; its handle, or null.
    virtual void *allocate_heap_memory(size_t size);
    // Resizes a block of a private heap: null heap gives null, a new size of 0 frees the
    // block, a null block allocates; otherwise the contents move to a new block.
    virtual void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size);
    // The same on the general allocator.
    virtual void *std_realloc(void *ptr, size_t new_size);
    // Free bytes of every heap.
    virtual uint32_t available_memory();

    // Custom directories and defaults file: null gives the built-in ones.
    virtual const char *get_custom_log_directory() const { return nullptr; }
    virtual const char *get_custom_terrain_directory() const { return nullptr; }
    virtual const char *get_custom_storage_directory() const { return nullptr; }
    virtual const char *get_custom_defaults_file() const { return "@ROMFS/defaults.parm"; }
    virtual void set_cmdline_parameters() {}
    // There is no debug shell.
    virtual bool run_debug_shell(BetterStream *stream)
    {
        (void)stream;
        return false;
    }
    virtual safety_state safety_switch_state() { return SAFETY_NONE; }

    // The hardware clock, in microseconds of UTC since 1970.
    virtual void set_hw_rtc(uint64_t time_utc_usec) { (void)time_utc_usec; }
    virtual uint64_t get_hw_rtc() const { return 0; }

    // Rewrites the bootloader from the copy in the firmware's ROM files.
    virtual FlashBootloader flash_bootloader() { return FlashBootloader::NOT_AVAILABLE; }

    // The board name and its unique id as text; the unique id's bytes (`len` in: room,
    // out: bytes copied).
    virtual bool get_system_id(char buf[SYSTEM_ID_SIZE])
    {
        (void)buf;
        return false;
    }
    virtual bool get_system_id_unformatted(uint8_t buf[], uint8_t &len)
    {
        (void)buf, (void)len;
        return false;
    }
    // The board takes no command line.
    virtual void commandline_arguments(uint8_t &argc, char *const *&argv)
    {
        argc = 0;
        argv = nullptr;
    }

    // The buzzer: `types` holds ALARM_DSHOT to beep through DShot ESCs too; a frequency
    // or volume of 0 silences it.
    virtual bool toneAlarm_init(uint8_t types)
    {
        (void)types;
        return false;
    }
    virtual void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms)
    {
        (void)frequency, (void)volume, (void)duration_ms;
    }

    virtual BetterStream *get_shell_stream() { return nullptr; }
    virtual void set_imu_temp(float current) { (void)current; }
    virtual void set_imu_target_temp(int8_t *target) { (void)target; }

    // Stops in the debugger, where the board has one.
    virtual bool trap() const { return false; }

    // Information pages, appended to `str`: threads ("ThreadsV2"), DMA streams,
    // memory ("MemInfoV1"), serial ports ("UARTV1") and output timers ("TIMERV1").
    virtual void thread_info(ExpandingString &str) { (void)str; }
    virtual void dma_info(ExpandingString &str) { (void)str; }
    virtual void mem_info(ExpandingString &str) { (void)str; }
    virtual void uart_info(ExpandingString &str) { (void)str; }
    virtual void timer_info(ExpandingString &str) { (void)str; }

    // Parameters kept by the board outside the parameter storage: none.
    virtual bool load_persistent_params(ExpandingString &str) const
    {
        (void)str;
        return false;
    }
    virtual bool get_persistent_param_by_name(const char *name, char *value, size_t &len) const
    {
        (void)name, (void)value, (void)len;
        return false;
    }

    // Pseudo-random bytes; true random bytes where the board has a source.
    virtual bool get_random_vals(uint8_t *data, size_t size)
    {
        (void)data, (void)size;
        return false;
    }
    virtual bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us)
    {
        (void)data, (void)size, (void)timeout_us;
        return false;
    }
    // Writes the next record of the stack log (one thread per call).
    virtual void log_stack_info() {}

    // Records the armed state; the persistent record follows it, except after a watchdog
    // reset, where it keeps what the previous boot left for the whole boot.
    virtual void set_soft_armed(bool armed)
    {
        if (armed == soft_armed) {
            return;
        }
        soft_armed = armed;
        last_armed_change_ms = millis();
        if (!was_watchdog_reset()) {
            persistent_data.was_armed = armed;
        }
    }
    bool get_soft_armed() const { return soft_armed; }
    uint32_t get_last_armed_change() const { return last_armed_change_ms; }

    // Whether this boot began with a reset by the independent watchdog.
    virtual bool was_watchdog_reset() const = 0;
    // True on a board whose sensor chips may be absent (the emulator's machine has none):
    // the vehicle then starts without a missing sensor instead of stopping on it.
    virtual bool sensors_optional() const { return false; }

    PersistentData persistent_data{};
    PersistentData last_persistent_data{};

protected:
    ~Util() = default;

    bool soft_armed = false;
    uint32_t last_armed_change_ms = 0;
};

// Where the board's own log records (the stack log) go: the logger installs its block
// writer; until then the records are dropped.
using LogBlockWriter = void (*)(const void *data, uint16_t size);
void set_log_block_writer(LogBlockWriter writer);
void write_log_block(const void *data, uint16_t size);

}  // namespace NV_HAL
