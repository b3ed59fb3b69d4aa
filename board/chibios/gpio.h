#pragma once

#include <cstdint>

#include "board/chibios/board_pin_table.h"
#include "board/hal/gpio.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

class DigitalSource : public NV_HAL::DigitalSource {
public:
    explicit DigitalSource(mcu::Line line) : line(line) {}
    void mode(uint8_t output) override;
    uint8_t read() override;
    void write(uint8_t value) override;
    void toggle() override;

private:
    mcu::Line line;
};

class GPIO : public NV_HAL::GPIO {
public:
    // Edge budget of a pin per flood-guard window (100 ms): at most one less is served.
    static constexpr uint16_t ISR_QUOTA = 10000;
    // Flood-guard ticks a disarmed vehicle waits before a flooded pin is retried.
    static constexpr uint8_t ISR_RETRY_TICKS = 100;

    // Kinds of peripheral pin that the alternate configuration can move.
    enum PERIPH_TYPE : uint8_t {
        UART_RX = hwdef::PERIPH_UART_RX,
        UART_TX = hwdef::PERIPH_UART_TX,
        I2C_SDA = hwdef::PERIPH_I2C_SDA,
        I2C_SCL = hwdef::PERIPH_I2C_SCL,
        OTHER = hwdef::PERIPH_OTHER,
        GPIO_PIN = hwdef::PERIPH_GPIO,
    };

    // What `init` asks of the libraries above the board: whether an output channel
    // (0-based) is a GPIO (the servo library), and BRD_ALT_CONFIG (the board
    // configuration). Until they are installed no output is a GPIO and configuration
    // 0 applies.
    struct Links {
        bool (*output_is_gpio)(uint8_t channel);
        uint8_t (*alt_config)();
    };
    void set_links(const Links &links) { this->links = links; }

    GPIO();

    void init() override;
    void pinMode(uint8_t pin, uint8_t output) override;
    void pinMode(uint8_t, uint8_t, uint8_t) override {}
    uint8_t read(uint8_t pin) override;
    void write(uint8_t pin, uint8_t value) override;
    void toggle(uint8_t pin) override;
    bool valid_pin(uint8_t pin) const override;
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override;
    bool get_mode(uint8_t pin, uint32_t &mode) override;
    void set_mode(uint8_t pin, uint32_t mode) override;
    NV_HAL::DigitalSource *channel(uint16_t pin) override;
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override;
    bool attach_interrupt(uint8_t pin, irq_handler_plain_t fn, INTERRUPT_TRIGGER_TYPE mode) override;
    bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) override;
    // Whether the USB device has been seen in the configured state by the serial port.
    bool usb_connected() override;
    void timer_tick() override;
    bool arming_checks(size_t buflen, char *buffer) const override;

    // The line a peripheral pin really uses under the alternate configuration that the
    // last `init` applied (none before it): with configuration 1, PB10 and PB11 leave
    // every other user (0) and become the SCL and SDA of I2C instance 2. The serial
    // ports and the I2C buses resolve their pins through it.
    static mcu::Line resolve_alt_config(mcu::Line line, PERIPH_TYPE type, uint8_t instance)
    {
        return board_pins::resolve_alt_line(alt_config, line, type, instance);
    }

private:
    struct gpio_entry {
        uint8_t pin_num;
        bool enabled;
        uint8_t pwm_num;  // output channel + 1, 0 = none
        mcu::Line pal_line;
        irq_handler_fn_t fn;
        irq_handler_plain_t plain_fn;
        kernel::ThreadReference thd_wait;
        bool is_input;
        uint16_t isr_quota;
        uint8_t isr_disabled_ticks;
        uint8_t trigger;
    };

    gpio_entry *gpio_by_pin_num(uint8_t pin, bool check_enabled = true);
    const gpio_entry *gpio_by_pin_num(uint8_t pin, bool check_enabled = true) const;
    bool pad_taken_by_other(const gpio_entry &row) const;
    bool attach(gpio_entry &row, irq_handler_fn_t fn, irq_handler_plain_t plain_fn, uint8_t trigger);
    void flood_check(gpio_entry &row, bool armed);
    void apply_alt_config();

    static void pal_interrupt_cb(void *arg);
    static void pal_wait_cb(void *arg);

    gpio_entry _gpio_tab[board_pins::GPIO_PIN_COUNT];
    Links links{};
    // One configuration for the whole board, read by drivers that hold no GPIO object.
    inline static uint8_t alt_config = 0;
};

}  // namespace ChibiOS
