#pragma once

#include "board/chibios/stack_log.h"
#include "board/chibios/tone_alarm.h"
#include "board/hal/util.h"
#include "platform/mcu/timer.h"

namespace ChibiOS {

// The board's utilities, on the board's drivers as the HAL object holds them: the
// safety state and timer page of the output driver, the serial ports, the flash, the
// DMA locks and the kernel's thread registry.
class Util : public NV_HAL::Util {
public:
    Util();

    bool was_watchdog_reset() const override;
    // As the board definition says (feature sensors_optional).
    bool sensors_optional() const override;
    safety_state safety_switch_state() override;

    void set_hw_rtc(uint64_t time_utc_usec) override;
    uint64_t get_hw_rtc() const override;

    FlashBootloader flash_bootloader() override;

    bool get_system_id(char buf[SYSTEM_ID_SIZE]) override;
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override;

    // Starts the board's own alarm timer.
    bool toneAlarm_init(uint8_t types) override;
    // Takes over the timer of an output group the output driver gave to the buzzer.
    void toneAlarm_init(const mcu::PwmConfig &config, uint8_t timer, uint8_t channel, bool active_high);
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override;

    void thread_info(ExpandingString &str) override;
    void dma_info(ExpandingString &str) override;
    void mem_info(ExpandingString &str) override;
    void uart_info(ExpandingString &str) override;
    void timer_info(ExpandingString &str) override;

    bool get_random_vals(uint8_t *data, size_t size) override;
    void log_stack_info() override;

    // After a watchdog reset: loads the persistent record from the backup registers into
    // the live record and keeps a copy of it as the previous boot's record.
    void restore_persistent_data();
    // Copies the live record into the backup registers.
    void save_persistent_data();

private:
    // Beeps through the output driver's DShot ESCs.
    class EscBeeps : public ToneAlarm::DshotEscs {
    public:
        bool dshot_active() const override;
        bool send_dshot_command(uint8_t command, uint8_t channel, uint32_t duration_ms, uint16_t repeat_count,
                                bool priority) override;
    };

    ToneAlarm tone_alarm;
    McuToneTimer alarm_timer;
    EscBeeps esc_beeps;
    StackLogWalker stack_log;
};

}  // namespace ChibiOS
