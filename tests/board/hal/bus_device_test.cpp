/*
 * Exercises the register access of the Device base class through a fake chip that keeps its
 * registers in an array and logs what it is sent. The calls under test end in
 * FakeDevice::transfer, and the bank-select and access callbacks are bound to the same object, so
 * a test can compare the traffic with what was reported. Checked registers are entered in a table
 * of limited size, then compared one at a time by repeated calls of check_next_register. Console
 * messages are captured in a global string that the fixture clears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "board/chibios/raw_console.h"
#include "board/chibios/semaphores.h"
#include "board/hal/device.h"
#include "platform/kernel/host/simulation.h"

namespace {

using Device = NV_HAL::Device;

std::string console_text;
// Appends, so a message written in several pieces is still compared as one text.
void capture(const uint8_t *data, size_t length)
{
    console_text.append(reinterpret_cast<const char *>(data), length);
}

// A register chip behind a device: the first sent byte is the register (read flag
// 0x80), a second sent byte writes it, received bytes read from it upward.
class FakeDevice : public Device {
public:
    // Bus 2 and device 3 on SPI give the bus id 0x0312 that the tests and the console message
    // expect.
    FakeDevice() : Device(BUS_TYPE_SPI) { set_bus_id_location(2, 3); }

    bool set_speed(Speed) override { return true; }
    bool transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive) override
    {
        // A refused transfer returns before it is logged, so sent holds only the transfers that
        // took place.
        if (fail || n_send == 0) {
            return false;
        }
        sent.push_back(send[0]);
        const uint8_t reg = send[0] & 0x7F;
        // Exactly two sent bytes are a write: register, then value. A read sends the register
        // alone.
        if (n_send == 2) {
            regs[reg] = send[1];
            writes++;
        }
        for (uint32_t i = 0; i < n_receive; i++) {
            // Queued glitches go out first, one per received byte, and leave regs untouched. This
            // imitates a misread on the bus rather than a changed register.
            if (!glitches.empty()) {
                receive[i] = glitches.front();
                glitches.pop_front();
            } else {
                receive[i] = regs[reg + i];
            }
        }
        return true;
    }
    NV_HAL::Semaphore *get_semaphore() override { return &sem; }
    // Periodic callbacks are refused, as the tests call the checks directly.
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }

    bool select_bank(uint8_t bank)
    {
        // The bank is logged even when the selection is then reported as failed.
        banks.push_back(bank);
        return bank_ok;
    }
    void on_access(uint8_t reg, uint8_t *data, uint32_t length, bool is_write)
    {
        // data[0] is read without a look at length, so an access must cover at least one byte.
        accesses.push_back({reg, data[0], length, is_write});
    }

    struct Access {
        uint8_t reg;
        uint8_t first;
        uint32_t length;
        bool is_write;
    };

    uint8_t regs[256] = {};
    std::deque<uint8_t> glitches;  // values returned by the next reads instead
    std::vector<uint8_t> sent;     // first byte of every transfer
    std::vector<uint8_t> banks;
    std::vector<Access> accesses;
    bool fail = false;
    bool bank_ok = true;
    int writes = 0;
    ChibiOS::Semaphore sem;
};

class BusDevice : public ::testing::Test {
protected:
    BusDevice() { set_raw_console_writer(capture); console_text.clear(); }
    // Unhooks the capture so that console output after the test no longer goes to console_text.
    ~BusDevice() override { set_raw_console_writer(nullptr); }

    // Calls check_next_register `n` times and returns the results.
    std::string checks(int n)
    {
        std::string results;
        for (int i = 0; i < n; i++) {
            results += dev.check_next_register() ? '1' : '0';
        }
        return results;
    }

    kernel::host::Simulation sim;  // the heaps the checked-register table comes from
    // Declared after sim and thus destroyed before it, so the heap outlives the device whose table
    // came from it.
    FakeDevice dev;
};

TEST(BusId, FieldsAndDeviceType)
{
    struct Case {
        Device::BusType type;
        uint8_t bus, address, devtype;
        uint32_t id;
    };
    const Case cases[] = {
        {Device::BUS_TYPE_SPI, 1, 1, 0x20, 0x20010A},
        {Device::BUS_TYPE_I2C, 0, 0x76, 0x11, 0x117601},
        {Device::BUS_TYPE_DRONECAN, 31, 125, 0xFF, 0xFF7DFB},
        {Device::BUS_TYPE_I2C, 33, 0x50, 0, 0x5009},  // the bus number keeps 5 bits
    };
    for (const Case &c : cases) {
        // The type takes bits 0 to 2, the bus bits 3 to 7, the address the second byte and the
        // device type the third. SPI is 2, so bus 1 gives 1 << 3 | 2 = 0x0A. Bus 33 is cut to 1,
        // which with I2C = 1 gives 0x09.
        const uint32_t id = Device::make_bus_id(c.type, c.bus, c.address, c.devtype);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(Device::devid_get_bus_type(id), c.type);
    }
    EXPECT_EQ(Device::change_bus_id(0x20010A, 0x21), 0x21010Au);

    FakeDevice dev;
    EXPECT_EQ(dev.get_bus_id(), 0x0312u) << "SPI, bus 2, device 3";
    dev.set_device_type(0x33);
    EXPECT_EQ(dev.get_bus_id(), 0x330312u);
    // Builds an id with another device type without storing it; the next line finds the old one.
    EXPECT_EQ(dev.get_bus_id_devtype(0x44), 0x440312u);
    EXPECT_EQ(dev.get_bus_id(), 0x330312u);
}

TEST_F(BusDevice, RegisterAccessUsesTheReadFlagAndTellsTheCallback)
{
    dev.set_register_rw_callback(
        Device::RegisterRWCb::bind<FakeDevice, &FakeDevice::on_access>(&dev));
    dev.set_read_flag(0x80);
    dev.regs[0x10] = 0xAB;
    dev.regs[0x11] = 0xCD;
    uint8_t buf[2] = {};
    ASSERT_TRUE(dev.read_registers(0x10, buf, 2));
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0xCD);
    ASSERT_TRUE(dev.write_register(0x12, 0x5E));
    EXPECT_EQ(dev.regs[0x12], 0x5E);
    // The read sends 0x10 | 0x80 = 0x90, the write the bare register.
    EXPECT_THAT(dev.sent, ::testing::ElementsAre(0x90, 0x12));

    ASSERT_EQ(dev.accesses.size(), 2u);
    EXPECT_EQ(dev.accesses[0].reg, 0x10) << "the callback sees the register without the flag";
    EXPECT_EQ(dev.accesses[0].first, 0xAB);
    EXPECT_EQ(dev.accesses[0].length, 2u);
    EXPECT_FALSE(dev.accesses[0].is_write);
    EXPECT_EQ(dev.accesses[1].reg, 0x12);
    EXPECT_TRUE(dev.accesses[1].is_write);

    dev.fail = true;
    EXPECT_FALSE(dev.read_registers(0x10, buf, 1));
    EXPECT_FALSE(dev.write_register(0x12, 1));
    EXPECT_EQ(dev.accesses.size(), 2u) << "a failed access is not reported";
}

TEST_F(BusDevice, BankSelectComesFirstAndItsFailureStopsTheTransfer)
{
    dev.setup_bankselect_callback(Device::BankSelectCb::bind<FakeDevice, &FakeDevice::select_bank>(&dev));
    ASSERT_TRUE(dev.write_bank_register(3, 0x20, 0x07));
    EXPECT_EQ(dev.regs[0x20], 0x07);
    uint8_t v = 0;
    ASSERT_TRUE(dev.read_bank_registers(2, 0x20, &v, 1));
    // The fake chip has one set of registers for all banks, so the value written in bank 3 is also
    // read in bank 2. The selected banks are checked through the log.
    EXPECT_EQ(v, 0x07);
    EXPECT_THAT(dev.banks, ::testing::ElementsAre(3, 2));

    dev.bank_ok = false;
    EXPECT_FALSE(dev.read_bank_registers(2, 0x20, &v, 1));
    EXPECT_EQ(dev.sent.size(), 2u) << "nothing was sent after the failed bank select";
    // bank_ok is still false, so the next read can only succeed because the callback is no longer
    // called.
    dev.deregister_bankselect_callback();
    EXPECT_TRUE(dev.read_bank_registers(2, 0x20, &v, 1));
}

TEST_F(BusDevice, ChangedRegisterIsFoundOnTheNthCheckRewrittenAndReportedOnce)
{
    // Room for 4 registers, with a real check on every 10th call.
    ASSERT_TRUE(dev.setup_checked_registers(4, 10));
    // The third argument enters the written value in the table as the one to expect.
    ASSERT_TRUE(dev.write_register(0x10, 0x33, true));
    ASSERT_TRUE(dev.write_register(0x11, 0x44, true));
    dev.regs[0x10] = 0x00;  // the chip lost it
    const size_t sent_before = dev.sent.size();

    EXPECT_EQ(checks(9), "111111111");
    EXPECT_EQ(dev.sent.size(), sent_before) << "no register is read before the 10th call";

    Device::checkreg fail{};
    EXPECT_FALSE(dev.check_next_register(fail));
    EXPECT_EQ(fail.bank, 0);
    EXPECT_EQ(fail.regnum, 0x10);
    EXPECT_EQ(fail.value, 0x00) << "the value first read";
    EXPECT_EQ(dev.regs[0x10], 0x33) << "written back";
    // The first read finds 0x00, the second confirms it, and the write restores 0x33.
    EXPECT_EQ(dev.sent.size(), sent_before + 3) << "two reads, one write";

    // The same register passes next time, then the check moves on to the next one.
    EXPECT_EQ(checks(20), std::string(20, '1'));
    // 20 calls make two checks of one read each: 0x10 again, which now passes, then 0x11.
    EXPECT_EQ(dev.sent.size(), sent_before + 5);
    EXPECT_EQ(dev.sent.back(), 0x11);
}

TEST_F(BusDevice, OneMisreadIsForgiven)
{
    ASSERT_TRUE(dev.setup_checked_registers(2, 1));
    ASSERT_TRUE(dev.write_register(0x10, 0x33, true));
    const int writes = dev.writes;
    // The first read returns 0x99, the second the real 0x33, so the check passes and nothing is
    // written.
    dev.glitches.push_back(0x99);
    EXPECT_TRUE(dev.check_next_register());
    EXPECT_EQ(dev.writes, writes);

    dev.fail = true;  // a read that fails twice counts as changed
    EXPECT_FALSE(dev.check_next_register());
}

TEST_F(BusDevice, FullTableRefusesANewRegisterButTakesANewValue)
{
    ASSERT_TRUE(dev.setup_checked_registers(4, 1));
    for (uint8_t reg = 0x10; reg < 0x14; reg++) {
        // Fills the table only: the chip's registers stay 0 until the loop further down sets them
        // to the same values.
        dev.set_checked_register(reg, reg);
    }
    dev.set_checked_register(0x15, 1);
    EXPECT_EQ(console_text, "Not enough checked registers for reg 0x15 on device 0x312\n");

    console_text.clear();
    dev.set_checked_register(0x12, 0x77);  // an update of an existing entry
    EXPECT_EQ(console_text, "");
    for (uint8_t reg = 0x10; reg < 0x14; reg++) {
        dev.regs[reg] = reg;
    }
    EXPECT_EQ(checks(2), "11");
    // Entries are checked in the order they were added. 0x10 and 0x11 pass, then the chip's 0x12
    // differs from the new 0x77 and is overwritten.
    EXPECT_FALSE(dev.check_next_register()) << "0x12 is now expected to hold 0x77";
    EXPECT_EQ(dev.regs[0x12], 0x77);
}

TEST_F(BusDevice, FailingBankSelectIsRecordedWithTheExpectedValue)
{
    ASSERT_TRUE(dev.setup_checked_registers(2, 1));
    dev.setup_bankselect_callback(Device::BankSelectCb::bind<FakeDevice, &FakeDevice::select_bank>(&dev));
    ASSERT_TRUE(dev.write_bank_register(1, 0x30, 0x0C, true));
    dev.bank_ok = false;
    Device::checkreg fail{};
    EXPECT_FALSE(dev.check_next_register(fail));
    EXPECT_EQ(fail.bank, 1);
    EXPECT_EQ(fail.regnum, 0x30);
    // With the bank refused no register value could be read, so the expected one is reported in
    // its place.
    EXPECT_EQ(fail.value, 0x0C);
}

}  // namespace
