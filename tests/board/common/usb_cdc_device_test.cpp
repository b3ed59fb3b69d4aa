/*
 * Plays the USB host towards the board's serial-over-USB device and checks what the host sees:
 * descriptors, line coding and console text. A scripted stream stands for the program on the host;
 * its bytes reach the driver through the simulated bus. The device is started by usb.begin() in a
 * thread, and then control transfers and stream data are exchanged while the simulation runs. A
 * second group of tests covers the replacement of names in the USB strings and its length limit.
 */
#include "board/common/usb_cdc_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/gpio.h"
#include "board/chibios/uart_driver.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/board/chibios/serial_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the host's stream and the driver on port 0. The simulation and the threads come from
// SerialBoard.
class UsbDevice : public SerialBoard {
protected:
    UsbDevice()
    {
        // Without automatic enumeration the device stays unconfigured until a test sends the
        // requests itself, which makes the states before configuration observable.
        mcu::host::usb_set_auto_enumerate(false);
        mcu::host::usb_attach(&pc);
        setup_usb_strings();
    }

    // A control transfer as the host makes it; the reply, or "stall".
    std::pair<bool, Bytes> control(mcu::usb::Setup setup, const Bytes &out = {})
    {
        // The reply arrives through a callback while the simulation runs, and the callback writes
        // to these locals. It therefore has to come within the 2000 µs below, which done confirms.
        std::pair<bool, Bytes> result{false, {}};
        bool done = false;
        mcu::host::usb_control(setup, out, [&](bool ok, const Bytes &d) {
            result = {ok, d};
            done = true;
        });
        sim.run_for(2000);
        EXPECT_TRUE(done);
        return result;
    }
    Bytes descriptor(uint8_t type, uint8_t index, uint16_t length = 255)
    {
        // 0x80 is a standard request from device to host. The value carries the type in its high
        // byte and the index in its low byte: string 2 is 3 << 8 | 2 = 0x0302.
        return control({0x80, mcu::usb::kGetDescriptor, uint16_t(type << 8 | index), 0, length}).second;
    }

    sim::ScriptedStream pc;
    ChibiOS::UARTDriver usb{0};
};

TEST_F(UsbDevice, HostReadsTheIdentityAfterASoftDisconnect)
{
    threads.spawn("main", 50, [&] { usb.begin(115200); });
    sim.run_for(5000);
    EXPECT_EQ(mcu::host::usb_host().soft_disconnects, 1u);
    EXPECT_EQ(mcu::host::usb_host().attachments, 1u);

    const Bytes device = descriptor(1, 0, 64);
    ASSERT_EQ(device.size(), 18u);
    // Two-byte descriptor fields are little-endian, low byte first.
    EXPECT_EQ(device[2] | device[3] << 8, 0x0110) << "USB 1.1";
    EXPECT_EQ(device[4], 2) << "communications class";
    EXPECT_EQ(device[7], 64);
    EXPECT_EQ(device[8] | device[9] << 8, USB_VENDOR_ID);
    EXPECT_EQ(device[10] | device[11] << 8, USB_PRODUCT_ID);
    EXPECT_EQ(device[12] | device[13] << 8, 0x0200);
    // The last four bytes are the string indexes of manufacturer, product and serial number, then
    // the number of configurations.
    EXPECT_EQ(Bytes(device.begin() + 14, device.end()), (Bytes{1, 2, 3, 1}));

    EXPECT_EQ(descriptor(2, 0, 9).size(), 9u) << "the host asks for the header first";
    const Bytes config = descriptor(2, 0);
    // 9 bytes of configuration header, 9 of the first interface, 19 of class descriptors and 7 of
    // its endpoint make 44; the second interface adds 9 and its two endpoints 14, giving 67.
    ASSERT_EQ(config.size(), 67u);
    EXPECT_EQ(config[2], 67);
    EXPECT_EQ(config[4], 2) << "interfaces";
    EXPECT_EQ(config[7], 0xC0) << "self powered";
    // The field counts in units of 2 mA.
    EXPECT_EQ(config[8], 50) << "100 mA";
    // Interrupt IN 0x82 of 8 bytes polled every 255 ms; bulk 0x01 and 0x81 of 64.
    EXPECT_EQ(Bytes(config.begin() + 37, config.begin() + 44), (Bytes{7, 5, 0x82, 3, 8, 0, 255}));
    EXPECT_EQ(Bytes(config.begin() + 53, config.begin() + 60), (Bytes{7, 5, 0x01, 2, 64, 0, 0}));
    EXPECT_EQ(Bytes(config.begin() + 60, config.end()), (Bytes{7, 5, 0x81, 2, 64, 0, 0}));

    // String 0 is the list of languages, here the single one 0x0409.
    EXPECT_EQ(descriptor(3, 0), (Bytes{4, 3, 0x09, 0x04}));
    // A string descriptor has a 2-byte header and two bytes per character, so six letters take 14
    // bytes and the 24 digits below take 50.
    EXPECT_EQ(descriptor(3, 2), (Bytes{14, 3, 'L', 0, 'u', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0}));
    const Bytes manufacturer = descriptor(3, 1);
    EXPECT_EQ(manufacturer.size(), 16u);
    const Bytes serial = descriptor(3, 3);
    ASSERT_EQ(serial.size(), 50u) << "24 hexadecimal digits";
    std::string digits;
    for (size_t i = 2; i < serial.size(); i += 2) {
        digits.push_back(char(serial[i]));
    }
    EXPECT_EQ(digits, "12AB00010203040506070809");
    EXPECT_FALSE(control({0x80, mcu::usb::kGetDescriptor, 3 << 8 | 4, 0, 255}).first) << "no string 4";
}

TEST_F(UsbDevice, ReadsWaitForTheConfiguredStateAndTheLineCodingIsKept)
{
    uint32_t before = 0, after = 0;
    bool reading = true;
    threads.spawn("main", 50, [&] {
        usb.begin(115200);
        while (reading) {
            if (before == 0 && mcu::usb::state() != mcu::usb::State::active) {
                // The 1 added marks the sample as taken: 0 means never sampled, 1 means that
                // available() returned 0.
                before = usb.available() + 1;
            }
            if (mcu::usb::state() == mcu::usb::State::active) {
                after = usb.available();
            }
            kernel::sleep(100);
        }
    });
    sim.run_for(5000);
    pc.feed_at(sim.now(), "hello");
    sim.run_for(5000);
    EXPECT_EQ(before, 1u) << "nothing to read before the configuration";
    EXPECT_EQ(mcu::usb::state(), mcu::usb::State::ready);

    // The host's usual order: request 5 assigns address 9, then configuration 1 is selected, which
    // makes the device active.
    EXPECT_TRUE(control({0x00, 5, 9, 0, 0}).first);
    EXPECT_TRUE(control({0x00, mcu::usb::kSetConfiguration, 1, 0, 0}).first);
    const uint32_t baud = 230400;
    // Request 0x20 sets the line coding in 7 bytes: the baud rate low byte first (230400 gives 00
    // 84 03 00), stop bits, parity and 8 data bits.
    EXPECT_TRUE(control({0x21, 0x20, 0, 0, 7}, Bytes{uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), 0, 0, 0, 8})
                    .first);
    // Request 0x22 sets the control lines; 3 raises both DTR and RTS.
    EXPECT_TRUE(control({0x21, 0x22, 3, 0, 0}).first);
    EXPECT_TRUE(control({0x01, mcu::usb::kSetInterface, 0, 1, 0}).first);
    pc.feed_at(sim.now(), "hello");
    sim.run_for(5000);
    // The thread uses locals of this test, so it is told to stop and given time to leave its loop
    // before they go out of scope.
    reading = false;
    sim.run_for(1000);
    EXPECT_EQ(after, 10u) << "the host held the first greeting until the device was configured";
    ChibiOS::GPIO gpio;
    EXPECT_TRUE(gpio.usb_connected()) << "the pins tell the ground-station link";
    EXPECT_EQ(usb.get_usb_baud(), baud);
    // The coding belongs to port 0; another port number answers 0.
    EXPECT_EQ(get_usb_baud(1), 0u);
    EXPECT_EQ(control({0xA1, 0x21, 0, 0, 7}).second, (Bytes{uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), 0, 0, 0, 8}));
}

TEST_F(UsbDevice, ConsoleTextReachesTheProgramOnTheHost)
{
    // Here the host model enumerates the device by itself, so the text has to arrive without any
    // request from the test.
    mcu::host::usb_set_auto_enumerate(true);
    threads.spawn("main", 50, [&] {
        usb.begin(115200);
        console_printf("boot %d\n", 42);
    });
    sim.run_for(50000);
    EXPECT_TRUE(mcu::host::usb_host().enumerated);
    EXPECT_EQ(usb.get_usb_baud(), 115200u);
    EXPECT_EQ(pc.sent_text(), "boot 42\n");
}

// The processor's unique id is the serial board's: 12 AB 00 01 ... 09.
class UsbStrings : public SerialBoard {};

TEST_F(UsbStrings, Substitution)
{
    char out[USB_STRING_WORK_AREA];
    string_substitute("%BOARD% on", out);
    EXPECT_STREQ(out, "Quentar-Lumora on");
    const std::string fits(90, 'x');
    string_substitute((fits + "%SERIAL%").c_str(), out);
    EXPECT_EQ(std::string(out), fits + "%SERIAL%") << "90 + 8 + 16 > 99: unchanged";
    const std::string long_text(150, 'y');
    string_substitute(long_text.c_str(), out);
    EXPECT_EQ(std::string(out), std::string(99, 'y')) << "cut to the work area";

    // Around the limit: 75 + 24 digits fill the 99 characters exactly; one more keeps
    // the text. Repeated names expand each time, never past the work area.
    std::string id;
    // Five copies make 120 digits, more than the 99 characters that fit, so each expected result
    // can be cut from this string.
    for (int i = 0; i < 5; i++) {
        id += "12AB00010203040506070809";
    }
    struct Case {
        std::string text;
        std::string expanded;
    };
    const Case cases[] = {
        {std::string(75, 'x') + "%SERIAL%", std::string(75, 'x') + id.substr(0, 24)},
        {std::string(76, 'x') + "%SERIAL%", std::string(76, 'x') + "%SERIAL%"},
        {"%SERIAL%%SERIAL%%SERIAL%%SERIAL%", id.substr(0, 96)},
        {"%SERIAL%%SERIAL%%SERIAL%%SERIAL%%SERIAL%", id.substr(0, 99)},
        {"%BOARD%/%BOARD%", "Quentar-Lumora/Quentar-Lumora"},
    };
    // The last serial case differs from the single name after 76 characters: that name stays as
    // text, while five names in a row fill all 99 characters.
    for (const Case &c : cases) {
        string_substitute(c.text.c_str(), out);
        EXPECT_EQ(std::string(out), c.expanded) << c.text;
    }
    EXPECT_TRUE(string_contains("a%SERIAL%b", "%SERIAL%"));
    // Without the closing percent sign it is not the name.
    EXPECT_FALSE(string_contains("a%SERIALb", "%SERIAL%"));
}

}  // namespace
