#pragma once

#include <cstdint>

// The hardware-abstraction object: every part of the firmware reaches the board
// through `hal`. Its members point to the board's drivers; the board fills them in.
namespace NV_HAL {

class UARTDriver;
class I2CDeviceManager;
class SPIDeviceManager;
class AnalogIn;
class Storage;
class GPIO;
class RCInput;
class RCOutput;
class Scheduler;
class Util;
class OpticalFlow;
class Flash;
class CANIface;

class HAL {
public:
    // What the vehicle implements: `setup` once, then `loop` for ever.
    class Callbacks {
    public:
        virtual void setup() = 0;
        virtual void loop() = 0;

    protected:
        ~Callbacks() = default;
    };

    static constexpr uint8_t num_serial = 10;
    static constexpr uint8_t num_can = 1;

    struct Drivers {
        UARTDriver *serial[num_serial];
        I2CDeviceManager *i2c;
        SPIDeviceManager *spi;
        AnalogIn *analogin;
        Storage *storage;
        UARTDriver *console;
        GPIO *gpio;
        RCInput *rcin;
        RCOutput *rcout;
        Scheduler *scheduler;
        Util *util;
        OpticalFlow *opticalflow;
        Flash *flash;
    };

    // Only stores pointers, so that a board's HAL object is built before any code runs
    // and `hal` is usable from every static initialiser.
    constexpr explicit HAL(const Drivers &d)
        : i2c(d.i2c), spi(d.spi), analogin(d.analogin), storage(d.storage), console(d.console),
          gpio(d.gpio), rcin(d.rcin), rcout(d.rcout), scheduler(d.scheduler), util(d.util),
          opticalflow(d.opticalflow), flash(d.flash),
          serial_ports{d.serial[0], d.serial[1], d.serial[2], d.serial[3], d.serial[4],
                       d.serial[5], d.serial[6], d.serial[7], d.serial[8], d.serial[9]}
    {
    }

    // Starts the board and enters the vehicle; never returns. `argc` and `argv` are
    // ignored on the board.
    virtual void run(int argc, char *const argv[], Callbacks *callbacks) const = 0;

    // Serial port `n` (0-9): 0 is the USB port, which is also the console.
    UARTDriver *serial(uint8_t n) const { return n < num_serial ? serial_ports[n] : nullptr; }

    I2CDeviceManager *i2c;
    SPIDeviceManager *spi;
    void *third_bus = nullptr;
    AnalogIn *analogin;
    Storage *storage;
    UARTDriver *console;
    GPIO *gpio;
    RCInput *rcin;
    RCOutput *rcout;
    Scheduler *scheduler;
    Util *util;
    OpticalFlow *opticalflow;
    Flash *flash;
    void *spare = nullptr;
    // Set by the CAN manager once it has created the interface.
    CANIface *can[num_can] = {};

protected:
    ~HAL() = default;

private:
    UARTDriver *serial_ports[num_serial];
};

// The board's HAL object (read-only and writable views).
const HAL &get_HAL();
HAL &get_HAL_mutable();

}  // namespace NV_HAL

// The HAL object, bound before any static initialiser runs.
extern const NV_HAL::HAL &hal;
