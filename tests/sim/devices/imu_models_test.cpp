// The IMU chip models as a driver meets them on the SPI bus, with a steady feed: the
// BMI270's SPI wake-up, its configuration image and FIFO, and the Invensensev3
// variants' identities, banks, packets and indirect registers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "board/chibios/spi_device.h"
#include "sensors/inertial_sensor/bmi270_config_image.h"
#include "sim/devices/bmi270.h"
#include "sim/devices/invensensev3.h"
#include "tests/board/chibios/bus_test_support.h"

namespace {

using bus_test::chip_select;
using sim::devices::Bmi270;
using sim::devices::Invensensev3;
using Variant = sim::devices::Invensensev3::Variant;
using Bytes = std::vector<uint8_t>;

constexpr double kGravity = 9.80665;

// A steady vehicle: the same rates, specific force and temperature at every instant.
sim::world::ImuSample steady()
{
    // Within each sensor the axes differ in size and the signs are mixed, so a swapped axis or a
    // lost sign shows up in the decoded values.
    sim::world::ImuSample s;
    s.gyro = {0.5, -0.25, 1.0};
    s.accel = {1.0, -2.0, -9.5};
    s.temperature_c = 31.0;
    return s;
}

sim::devices::ImuFeed steady_feed()
{
    // The time asked for is ignored and a sample is there at every instant, so packet counts
    // depend on the chip's rate settings and not on the feed.
    return [](uint64_t, sim::world::ImuSample &sample) {
        sample = steady();
        return true;
    };
}

int16_t int16_at(const Bytes &b, size_t at, bool big_endian = false)
{
    // The bytes widen to int before the shift, and the cast back to 16 bits restores the sign:
    // 0xFF, 0xFF gives 65535, which becomes -1.
    return int16_t(big_endian ? (b[at] << 8 | b[at + 1]) : (b[at] | b[at + 1] << 8));
}

class ImuModel : public ::testing::Test {
protected:
    // Runs `body` on a firmware thread holding the bus of `dev`, and the simulation for
    // `run_us` (long enough for the body's transfers).
    void on_bus(NV_HAL::Device &dev, const std::function<void()> &body, uint64_t run_us = 1000)
    {
        // Callers read what the body stored as soon as this returns. If run_us were too short for
        // the body, fifo_length, for one, would index an empty vector.
        board.run(
            [&] {
                WITH_SEMAPHORE(dev.get_semaphore());
                body();
            },
            run_us);
    }
    // A register burst as a driver reads it: the address, `dummies` dummy bytes, data.
    static Bytes read(NV_HAL::Device &dev, uint8_t reg, size_t n, uint8_t dummies = 0)
    {
        // SPI sends and receives at the same time, so one buffer serves both ways. What arrives
        // during the address and the dummies is dropped: two data bytes after one dummy take a
        // four-byte transfer, and the last two bytes are returned.
        Bytes buf(1 + dummies + n, 0);
        buf[0] = uint8_t(reg | 0x80);
        EXPECT_TRUE(dev.transfer(buf.data(), uint32_t(buf.size()), buf.data(), uint32_t(buf.size())));
        return Bytes(buf.begin() + 1 + dummies, buf.end());
    }
    static void write(NV_HAL::Device &dev, uint8_t reg, const Bytes &values)
    {
        // Address and values go out as one burst. What the later values reach is the chip's
        // choice: BMI270 image data keeps to one register, while the ICM-42670's windows take
        // consecutive ones.
        Bytes buf{reg};
        buf.insert(buf.end(), values.begin(), values.end());
        EXPECT_TRUE(dev.transfer(buf.data(), uint32_t(buf.size()), nullptr, 0));
    }

    // As base class members, these are built before the chip models and devices of the derived
    // fixtures and destroyed after them.
    bus_test::BusBoard board;
    ChibiOS::SPIDeviceManager spi;
};

class Bmi270Model : public ImuModel {
protected:
    // The BMI270 puts one dummy byte ahead of its data. These two hide the static versions of the
    // base class, so the tests need not pass the device.
    Bytes read(uint8_t reg, size_t n = 1) { return ImuModel::read(*dev, reg, n, 1); }
    void write(uint8_t reg, const Bytes &values) { ImuModel::write(*dev, reg, values); }
    // Woken, initialised with `image` and set up as the driver sets it up.
    void start(const Bytes &image)
    {
        on_bus(*dev, [&] {
            // The first read only wakes the SPI interface and returns junk, so its result is
            // dropped.
            read(Bmi270::REG_CHIP_ID);
            // Power save has to be off before the image goes in: OnlyTheExactImageInitialisesIt
            // shows the right image failing with it on.
            write(Bmi270::REG_PWR_CONF, {0x00});
            write(Bmi270::REG_INIT_CTRL, {0x00});
            write(Bmi270::REG_INIT_DATA, image);
            // 0 before the image and 1 after it frame the load; the chip judges what it received
            // once the 1 is written.
            write(Bmi270::REG_INIT_CTRL, {0x01});
        });
    }
    void configure()
    {
        on_bus(*dev, [&] {
            // Each pair is a register and its value, written as a burst of its own in this order.
            // Call start first, since the FIFO test expects an initialised chip that produces
            // frames.
            for (const Bytes &setting : {Bytes{0x40, 0x8C}, Bytes{0x41, 0x03}, Bytes{0x42, 0xED}, Bytes{0x43, 0x08},
                                         Bytes{0x48, 0x01}, Bytes{0x49, 0xD0}, Bytes{0x45, 0x89}, Bytes{0x7C, 0x02},
                                         Bytes{0x7D, 0x0E}, Bytes{0x7E, 0xB0}}) {
                write(setting[0], {setting[1]});
            }
        });
    }
    uint16_t fifo_length()
    {
        Bytes length;
        // Each call moves the simulation on by 200 µs. Tests that measure a rate subtract this
        // from their own running time.
        on_bus(*dev, [&] { length = read(Bmi270::REG_FIFO_LENGTH, 2); }, 200);
        return uint16_t(length[0] | length[1] << 8);
    }

    // The array's first byte is left out because write puts the register address in front itself.
    // The size counts that byte, so the result is BMI270_CONFIG_IMAGE_SIZE - 1 bytes long, and
    // each caller gets a copy it may alter.
    static Bytes image() { return Bytes(BMI270_CONFIG_IMAGE + 1, BMI270_CONFIG_IMAGE + BMI270_CONFIG_IMAGE_SIZE); }

    // The model and the driver's device meet through the same name: chip_select gives the model
    // the line that get_device("bmi270") drives.
    Bmi270 chip{1, chip_select("bmi270"), steady_feed(), sim::world::Quat()};
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
};

TEST_F(Bmi270Model, TheFirstReadAfterPowerOnOrASoftResetIsJunk)
{
    Bytes first, second, cmd, after_reset, then;
    on_bus(*dev, [&] {
        first = read(Bmi270::REG_CHIP_ID);
        second = read(Bmi270::REG_CHIP_ID);
        write(Bmi270::REG_CMD, {Bmi270::CMD_SOFT_RESET});
        after_reset = read(Bmi270::REG_CHIP_ID);
        then = read(Bmi270::REG_CHIP_ID);
        // Read after the reset's junk answer has been used up, so this is the register's own
        // value.
        cmd = read(Bmi270::REG_CMD);
    });
    EXPECT_EQ(first[0], Bmi270::JUNK);
    EXPECT_EQ(second[0], Bmi270::CHIP_ID);
    EXPECT_EQ(after_reset[0], Bmi270::JUNK);
    EXPECT_EQ(then[0], Bmi270::CHIP_ID);
    EXPECT_EQ(cmd[0], 0x00) << "the command register does not read back";
    EXPECT_EQ(chip.soft_resets(), 1u);
}

TEST_F(Bmi270Model, OnlyTheExactImageInitialisesIt)
{
    Bytes changed = image();
    // Flipping one bit keeps the length right, so only a check of the content can reject this
    // image.
    changed[200] ^= 0x01;
    Bytes cut = image();
    cut.pop_back();
    Bytes longer = image();
    longer.push_back(0x00);
    struct Case {
        const char *name;
        Bytes image;
        bool power_save;
        uint8_t status;
    };
    const Case cases[] = {
        {"the image", image(), false, 0x01},     {"one bit changed", changed, false, 0x02},
        {"one byte short", cut, false, 0x02},    {"one byte more", longer, false, 0x02},
        {"in power save", image(), true, 0x02},
    };
    for (const Case &c : cases) {
        on_bus(*dev, [&] {
            // A soft reset starts each case, so the status of the case before does not carry over.
            // The read after it uses up the junk answer.
            write(Bmi270::REG_CMD, {Bmi270::CMD_SOFT_RESET});
            read(Bmi270::REG_CHIP_ID);
            write(Bmi270::REG_PWR_CONF, {uint8_t(c.power_save ? 0x03 : 0x00)});
            write(Bmi270::REG_INIT_CTRL, {0x00});
            write(Bmi270::REG_INIT_DATA, c.image);
            write(Bmi270::REG_INIT_CTRL, {0x01});
        });
        Bytes status;
        on_bus(*dev, [&] { status = read(Bmi270::REG_INTERNAL_STATUS); });
        EXPECT_EQ(status[0], c.status) << c.name;
        EXPECT_EQ(chip.image_bytes(), c.image.size()) << c.name << ": one burst, no address increment";
    }
}

TEST_F(Bmi270Model, ThirteenByteFramesAt1600HzUntilTheFifoStopsFull)
{
    start(image());
    configure();
    ASSERT_TRUE(chip.initialised());
    const uint16_t before = fifo_length();
    // With the 200 µs that the first fifo_length ran, the two readings are 50,000 µs apart: 1,600
    // x 0.05 = 80 frames, or 1,040 bytes.
    board.sim.run_for(50000 - 200);
    EXPECT_EQ(fifo_length() - before, 80 * 13) << "1,600 frames a second";

    // A frame read whole leaves the FIFO; one cut by the end of the burst is sent again.
    Bytes frame, cut, again, temperature;
    on_bus(*dev, [&] {
        frame = read(Bmi270::REG_FIFO_DATA, 13);
        // 20 bytes are one whole frame and the first 7 of the next. The whole one leaves the FIFO,
        // and the next read starts the cut one again from its header, so those 7 bytes appear
        // twice.
        cut = read(Bmi270::REG_FIFO_DATA, 20);
        again = read(Bmi270::REG_FIFO_DATA, 13);
        temperature = read(Bmi270::REG_TEMPERATURE, 2);
    }, 200);
    EXPECT_EQ(frame[0], 0x8C);
    const sim::world::ImuSample s = steady();
    // Full scale is 2000 degrees a second and 16 g over 32768 steps, turned into the feed's rad/s
    // and m/s². A rate of 0.5 rad/s reads 469, and -9.5 m/s² reads -1984.
    const double gyro_lsb = 2000.0 / 32768.0 * M_PI / 180.0;
    const double accel_lsb = 16.0 * kGravity / 32768.0;
    // After the header byte come the three rates at 1, 3 and 5, then the three accelerations at 7,
    // 9 and 11, low byte first.
    EXPECT_EQ(int16_at(frame, 1), int16_t(std::lround(s.gyro.x / gyro_lsb)));
    EXPECT_EQ(int16_at(frame, 5), int16_t(std::lround(s.gyro.z / gyro_lsb)));
    EXPECT_EQ(int16_at(frame, 9), int16_t(std::lround(s.accel.y / accel_lsb)));
    EXPECT_EQ(int16_at(frame, 11), int16_t(std::lround(s.accel.z / accel_lsb)));
    EXPECT_EQ(Bytes(cut.begin() + 13, cut.end()), Bytes(again.begin(), again.begin() + 7));
    // Steps of 0.002 degrees from 23: a temperature of 31 reads 4000.
    EXPECT_EQ(int16_at(temperature, 0), int16_t(std::lround((s.temperature_c - 23.0) / 0.002)));
    // A length that is no multiple of 13 would mean the cut read had taken part of a frame away.
    EXPECT_EQ(fifo_length() % 13, 0);

    board.sim.run_for(200000);
    Bytes err;
    on_bus(*dev, [&] { err = read(Bmi270::REG_ERR); }, 200);
    // The integer division rounds down to whole frames, as 100 bytes would hold 7 frames, or 91
    // bytes. A frame that does not fit is left out whole and raises the error flag.
    EXPECT_EQ(fifo_length(), Bmi270::FIFO_BYTES / 13 * 13);
    EXPECT_EQ(err[0] & Bmi270::ERR_FIFO, Bmi270::ERR_FIFO);

    Bytes empty;
    on_bus(*dev, [&] {
        // Flush and read share one bus run, which leaves little time for a new frame, due every
        // 625 µs, to arrive between them.
        write(Bmi270::REG_CMD, {Bmi270::CMD_FIFO_FLUSH});
        empty = read(Bmi270::REG_FIFO_DATA, 2);
        err = read(Bmi270::REG_ERR);
    }, 200);
    EXPECT_EQ(err[0] & Bmi270::ERR_FIFO, 0);
    EXPECT_EQ(empty[0], 0x80) << "an empty FIFO";
}

// Reaches a register of the Invensensev3 as the variant's driver does.
class Invensensev3Model : public ImuModel {
protected:
    std::unique_ptr<Invensensev3> make(Variant variant)
    {
        // The caller owns the model. Every variant uses the same chip select, so one must be
        // destroyed before the next is made; the tests do this by scope.
        return std::make_unique<Invensensev3>(variant, 2, chip_select("icm42688"), steady_feed());
    }
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("icm42688");
};

TEST_F(Invensensev3Model, EachVariantTellsItsIdentity)
{
    struct Case {
        Variant variant;
        uint8_t at_0x75;
        uint8_t at_0x72;
    };
    // The ICM-45686 has its identity at 0x72 and the others at 0x75. Each reads 0x00 at the other
    // address, so a driver can probe both.
    const Case cases[] = {
        {Variant::icm40609, 0x3B, 0x00}, {Variant::icm42688, 0x47, 0x00}, {Variant::icm42605, 0x42, 0x00},
        {Variant::icm40605, 0x33, 0x00}, {Variant::iim42652, 0x6F, 0x00}, {Variant::icm42670, 0x67, 0x00},
        {Variant::icm45686, 0x00, 0xE9},
    };
    for (const Case &c : cases) {
        const std::unique_ptr<Invensensev3> chip = make(c.variant);
        Bytes whoami, other;
        on_bus(*dev, [&] {
            whoami = read(*dev, 0x75, 1);
            other = read(*dev, 0x72, 1);
        });
        EXPECT_EQ(whoami[0], c.at_0x75) << int(c.variant);
        EXPECT_EQ(other[0], c.at_0x72) << int(c.variant);
    }
}

// The first five variants: banks behind 0x76, packets at the rate code written, counted
// and ordered as the interface register says.
TEST_F(Invensensev3Model, BankedVariantsQueuePacketsAtTheirRateCode)
{
    const std::unique_ptr<Invensensev3> chip = make(Variant::icm42688);
    Bytes bank0, bank1;
    // The same address holds different values in the two banks. The sequence ends with bank 0
    // selected, which the register writes further down rely on.
    on_bus(*dev, [&] {
        write(*dev, 0x76, {0x01});
        write(*dev, 0x0C, {0x15});
        bank1 = read(*dev, 0x0C, 1);
        write(*dev, 0x76, {0x00});
        bank0 = read(*dev, 0x0C, 1);
    });
    EXPECT_EQ(bank1[0], 0x15);
    EXPECT_EQ(bank0[0], 0x00);
    EXPECT_EQ(chip->bank_register(1, 0x0C), 0x15);

    struct Case {
        uint8_t code;
        uint32_t packets_in_10ms;
    };
    auto count = [&] {
        Bytes bytes;
        on_bus(*dev, [&] { bytes = read(*dev, 0x2E, 2); }, 200);
        return bytes[0] << 8 | bytes[1];
    };
    // Each lower code doubles the rate, from 1,000 packets a second at code 6 to 8,000 at code 3.
    // At 16 bytes a packet, code 3 adds 1,280 bytes in 10 ms.
    for (const Case c : {Case{6, 10}, Case{5, 20}, Case{4, 40}, Case{3, 80}}) {
        on_bus(*dev, [&] {
            write(*dev, 0x16, {0x80});  // stop on full
            write(*dev, 0x5F, {0x07});  // accel, gyro and temperature into the FIFO
            write(*dev, 0x4E, {0x00});
            write(*dev, 0x4F, {c.code});
            write(*dev, 0x50, {c.code});
            // Drops the packets queued at the previous rate. The FIFO stops when full, so
            // leftovers could take the room this count needs.
            write(*dev, 0x4B, {0x02});  // FIFO flush
            write(*dev, 0x4E, {0x0F});
        });
        const int before = count();
        board.sim.run_for(10000 - 200);
        EXPECT_EQ(count() - before, int(c.packets_in_10ms * 16)) << "bytes, high byte first, code " << int(c.code);
    }

    Bytes packets, packet;
    on_bus(*dev, [&] {
        write(*dev, 0x4C, {0xC0});  // count in packets, little-endian
        write(*dev, 0x4B, {0x02});
    });
    on_bus(*dev, [&] {
        packets = read(*dev, 0x2E, 2);
        packet = read(*dev, 0x30, 16);
    }, 200);
    // The count was read before the 16-byte burst took one packet out, hence the one more than is
    // left now.
    EXPECT_EQ(size_t(packets[0] | packets[1] << 8), chip->fifo_packets() + 1);
    EXPECT_EQ(packet[0], Invensensev3::HEADER);
    const sim::world::ImuSample s = steady();
    // Here acceleration comes first and rates after it, the reverse of the BMI270. After the
    // header, 1.0 m/s² reads 209 at offset 1; the single temperature byte at 13 reads 12 for 31
    // degrees.
    EXPECT_EQ(int16_at(packet, 1), int16_t(std::lround(s.accel.x / (16.0 * kGravity / 32768.0))));
    EXPECT_EQ(int16_at(packet, 11), int16_t(std::lround(s.gyro.z / (2000.0 / 32768.0 * M_PI / 180.0))));
    EXPECT_EQ(int8_t(packet[13]), int8_t(std::lround((s.temperature_c - 25.0) / 0.483092)));
}

// The ICM-42670's memory banks through its write and read windows; the ICM-45686's 16-bit
// registers through one window, done 10 µs after the access.
TEST_F(Invensensev3Model, IndirectRegistersOfTheIcm42670AndIcm45686)
{
    {
        // The block ends this chip's life before the ICM-45686 model takes over the same chip
        // select.
        const std::unique_ptr<Invensensev3> chip = make(Variant::icm42670);
        Bytes value;
        on_bus(*dev, [&] {
            // One burst fills the write window with bank 0, address 0x01 and value 0x03. The read
            // window takes bank and address the same way and then offers the value at 0x7E.
            write(*dev, 0x79, {0x00, 0x01, 0x03});
            write(*dev, 0x7C, {0x00, 0x01});
            value = read(*dev, 0x7E, 1);
        });
        EXPECT_EQ(value[0], 0x03);
        EXPECT_EQ(chip->bank_register(0, 0x01), 0x03);
        EXPECT_EQ(chip->get(0x01), 0x00) << "not the register file's own";
    }
    const std::unique_ptr<Invensensev3> chip = make(Variant::icm45686);
    Bytes busy, done, value;
    on_bus(*dev, [&] {
        dev->set_speed(NV_HAL::Device::SPEED_HIGH);  // the status read comes within 10 µs
        // The register address goes high byte first, 0xA258, and a third byte makes it a write.
        // The two-byte form below starts a read, whose value is fetched from 0x7E once the access
        // time has passed.
        write(*dev, 0x7C, {0xA2, 0x58, 0x41});
        busy = read(*dev, 0x7F, 1);
        kernel::sleep(10);
        done = read(*dev, 0x7F, 1);
        write(*dev, 0x7C, {0xA2, 0x58});
        kernel::sleep(10);
        value = read(*dev, 0x7E, 1);
    });
    // Bit 0 of the status is clear while the access is under way and set when it is done.
    EXPECT_EQ(busy[0] & 0x01, 0x00);
    EXPECT_EQ(done[0] & 0x01, 0x01);
    EXPECT_EQ(value[0], 0x41);
    EXPECT_EQ(chip->indirect_register(0xA258), 0x41);
}

}  // namespace
