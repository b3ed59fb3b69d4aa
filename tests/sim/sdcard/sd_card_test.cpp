// The SD-over-SPI card driver against the card model on the host SPI controller, with
// the driver's SPI hooks on the controller itself: initialisation, registers, single
// and multiple block transfers into the image file, removal and write faults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/spi_model.h"
#include "platform/mcu/mmc/mmc_crc.h"
#include "platform/mcu/mmc/mmc_spi.h"
#include "platform/mcu/spi.h"
#include "sim/sdcard/sd_card.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

// Every SPI hook below uses this controller number and ignores the driver's context pointer, which
// is why the fixture can pass nullptr for it in MmcConfig.
constexpr uint8_t kController = 3;
const mcu::Line kChipSelect = mcu::line(mcu::PORT_C, 13);
const mcu::SpiConfig kLowSpeed{kChipSelect, mcu::spi_divider_bits(7)};
const mcu::SpiConfig kHighSpeed{kChipSelect, mcu::spi_divider_bits(0)};
// A structure 1 CSD states capacity in units of 1024 blocks, so the size has to be a multiple of
// that to be reported exactly: C_SIZE 7 gives (7 + 1) * 1024 = 8192.
constexpr uint32_t kBlocks = 8192;  // 4 MiB

// Holds the one thread parked in exchange(), so only one exchange can be in flight at a time.
kernel::ThreadReference waiter;
bool write_protected = false;

void exchange_done(void *)
{
    kernel::resume_from_isr(waiter, kernel::kMsgOk);
}

// Turns the callback-driven transfer into a blocking call. The lock is taken before the start and
// kept until the thread is suspended; otherwise the completion could run before `waiter` is set
// and the thread would wait forever. Callers pass null for a direction they do not need.
void exchange(size_t n, const void *send, void *receive)
{
    kernel::sys_lock();
    mcu::spi_start_exchange(kController, n, static_cast<const uint8_t *>(send), static_cast<uint8_t *>(receive),
                            exchange_done, nullptr);
    kernel::suspend(waiter, kernel::kForever);
    kernel::sys_unlock();
}

}  // namespace

namespace mcu {
void spiStartHook(void *, const void *config)
{
    spi_start(kController, *static_cast<const SpiConfig *>(config));
}
void spiStopHook(void *)
{
    spi_stop(kController);
}
// The driver is the only user of the controller in these tests, so there is nothing to arbitrate.
void spiAcquireBusHook(void *) {}
void spiReleaseBusHook(void *) {}
void spiSelectHook(void *)
{
    spi_select(kController);
}
void spiUnselectHook(void *)
{
    spi_unselect(kController);
}
void spiIgnoreHook(void *, size_t n)
{
    exchange(n, nullptr, nullptr);
}
void spiSendHook(void *, size_t n, const void *data)
{
    exchange(n, data, nullptr);
}
void spiReceiveHook(void *, size_t n, void *data)
{
    exchange(n, nullptr, data);
}
bool mmc_lld_is_card_inserted(MmcDriver *)
{
    // Stays true even after card.remove(), so the driver can learn of a removal only from
    // exchanges that fail.
    return true;
}
bool mmc_lld_is_write_protected(MmcDriver *)
{
    return write_protected;
}
}  // namespace mcu

namespace {

std::vector<uint8_t> pattern(uint32_t blocks, uint8_t seed)
{
    std::vector<uint8_t> v(blocks * mcu::kMmcBlockSize);
    for (size_t i = 0; i < v.size(); i++) {
        // i * 7 alone repeats every 256 bytes and would make all blocks alike; i / 512 shifts each
        // block by one. With seed 3, byte 0 is 3 and byte 512 is (3584 + 3 + 1) mod 256 = 4, so a
        // swapped block shows up.
        v[i] = uint8_t(i * 7 + seed + i / 512);
    }
    return v;
}

class SdCardTest : public ::testing::Test {
protected:
    SdCardTest() : card(image, kBlocks)
    {
        // Starts without an old image, because the write fault test expects a block that was never
        // written to read as zeros.
        std::remove(image.c_str());
        mcu::host::gpio_power_on();
        mcu::host::spi_reset();
        // The level is set before the line becomes an output, so the active-low chip select does
        // not dip and select the card.
        mcu::line_write(kChipSelect, 1);
        mcu::line_set_mode(kChipSelect, mcu::MODE_OUTPUT);
        std::string error;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // open is only recorded here.
        EXPECT_TRUE(card.open(&error)) << error;
        card.attach(kController, kChipSelect);
        mmc.init(work);
        mmc.start(mcu::MmcConfig{nullptr, &kLowSpeed, &kHighSpeed});
        // This is a global that outlives the fixture, and one test leaves it true.
        write_protected = false;
    }
    ~SdCardTest() override
    {
        // Takes the card off the controller before the member is destroyed. The noise test has
        // already detached it by then, so a second detach has to be harmless.
        card.detach();
        std::remove(image.c_str());
    }

    // Runs `body` on a firmware thread to its end.
    void run(const std::function<void()> &body)
    {
        // The body needs a kernel thread because exchange() suspends its caller. An ASSERT that
        // fails in the body returns from the body only, so `done` is still set and the simulation
        // stops at once instead of running to the time limit.
        bool done = false;
        threads.spawn("card", 100, [&] {
            body();
            done = true;
        }, 8192);
        ASSERT_TRUE(sim.run_until([&] { return done; }, 60000000));
    }

    // Reads the file directly, past the driver and the card model. The card is still open at this
    // point, so its writes must already have reached the file.
    std::vector<uint8_t> image_bytes(uint32_t block, uint32_t blocks)
    {
        std::vector<uint8_t> v(blocks * mcu::kMmcBlockSize);
        FILE *f = fopen(image.c_str(), "rb");
        fseek(f, long(block) * 512, SEEK_SET);
        EXPECT_EQ(fread(v.data(), 1, v.size(), f), v.size());
        fclose(f);
        return v;
    }

    // A failed block returns without stop_sequential_read(), which leaves the driver to end the
    // transfer; the out-of-range test reads another block straight afterwards.
    bool read_multi(uint32_t block, uint8_t *out, uint32_t n)
    {
        if (!mmc.start_sequential_read(block)) {
            return false;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (!mmc.sequential_read(out + i * 512)) {
                return false;
            }
        }
        return mmc.stop_sequential_read();
    }

    // The result of the stop counts too, so an error that shows only at the end of the transfer
    // still fails the write.
    bool write_multi(uint32_t block, const uint8_t *data, uint32_t n)
    {
        if (!mmc.start_sequential_write(block)) {
            return false;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (!mmc.sequential_write(data + i * 512)) {
                return false;
            }
        }
        return mmc.stop_sequential_write();
    }

    // The process id keeps test processes running in parallel off each other's image. Declared
    // before `card`, whose constructor takes it.
    const std::string image = "/tmp/raviri-sdcard-" + std::to_string(getpid()) + ".img";
    kernel::host::Simulation sim;
    kernel::testing::Threads threads;
    sim::sdcard::SdCard card;
    mcu::MmcDriver mmc;
    uint8_t work[mcu::kMmcWorkBufferSize] = {};
};

TEST(MmcCrc, KnownValues)
{
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0};
    const uint8_t cmd8[5] = {0x48, 0, 0, 0x01, 0xAA};
    // The end byte is the CRC shifted left with the stop bit set: 0x4A << 1 | 1 = 0x95, and
    // likewise 0x43 gives 0x87.
    EXPECT_EQ(mcu::mmc_crc7(cmd0, 5), 0x4A);  // the 0x95 end byte of CMD0
    EXPECT_EQ(mcu::mmc_crc7(cmd8, 5), 0x43);  // the 0x87 end byte of CMD8
    std::vector<uint8_t> ones(512, 0xFF);
    EXPECT_EQ(mcu::mmc_crc16(ones.data(), ones.size()), 0x7FA1);
}

TEST(MmcCsd, CapacityOfBothStructures)
{
    // Structure 1 (high capacity): C_SIZE 0x3B37 -> (0x3B37 + 1) * 1024 blocks.
    const uint8_t v2[16] = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00, 0x3B, 0x37, 0x7F, 0x80, 0x0A, 0x40, 0x00, 0x8B};
    EXPECT_EQ(mcu::MmcDriver::csd_capacity(v2), (0x3B37u + 1) * 1024);
    // Structure 0: READ_BL_LEN 10, C_SIZE 4095, C_SIZE_MULT 7 -> 2 GiB.
    uint8_t v1[16] = {};
    // C_SIZE is spread over three bytes: 3 << 10 | 0xFF << 2 | 3 = 4095. C_SIZE_MULT joins 3 << 1
    // with the top bit of the next byte to give 7.
    v1[5] = 0x0A;         // READ_BL_LEN in bits 83:80
    v1[6] = 0x03;         // C_SIZE bits 73:72
    v1[7] = 0xFF;         // C_SIZE bits 71:64
    v1[8] = 0xC0;         // C_SIZE bits 63:62
    v1[9] = 0x03;         // C_SIZE_MULT bits 49:48
    v1[10] = 0x80;        // C_SIZE_MULT bit 47
    // (4095 + 1) * 2^(7 + 2) blocks of 2^10 bytes, divided by 512, is 4194304 blocks.
    EXPECT_EQ(mcu::MmcDriver::csd_capacity(v1), 4096u * 512 * 1024 / 512);
    // Both structure bits set is a reserved code, for which the capacity is 0.
    uint8_t reserved[16] = {0xC0};
    EXPECT_EQ(mcu::MmcDriver::csd_capacity(reserved), 0u);
}

TEST_F(SdCardTest, ConnectsAsHighCapacityCardAtHighSpeed)
{
    run([&] {
        ASSERT_TRUE(mmc.connect());
        EXPECT_EQ(mmc.state(), mcu::MMC_READY);
        EXPECT_TRUE(mmc.is_high_capacity());
        // Bit 31 says that power-up has finished and bit 30 that the card is addressed by block.
        EXPECT_EQ(mmc.ocr() & 0xC0000000u, 0xC0000000u);
        uint32_t blocks = 0;
        EXPECT_TRUE(mmc.get_capacity(blocks));
        EXPECT_EQ(blocks, kBlocks);
    });
    EXPECT_TRUE(card.initialised());
    // Shows that connect() ended on kHighSpeed and did not stay at the slow identification clock.
    EXPECT_EQ(mcu::host::spi_stats(kController).clock_hz, 21000000u);
}

TEST_F(SdCardTest, BlocksRoundTripThroughTheImage)
{
    const std::vector<uint8_t> data = pattern(6, 3);
    run([&] {
        ASSERT_TRUE(mmc.connect());
        EXPECT_TRUE(mmc.write_block(100, data.data()));
        EXPECT_TRUE(write_multi(200, data.data() + 512, 5));
        std::vector<uint8_t> back(6 * 512);
        EXPECT_TRUE(mmc.read_block(100, back.data()));
        EXPECT_TRUE(read_multi(200, back.data() + 512, 5));
        EXPECT_EQ(back, data);
        // Out of range is refused, and the card carries on.
        EXPECT_FALSE(mmc.read_block(kBlocks, back.data()));
        // The first block is the last valid one and the second lies past the end, so the transfer
        // fails after it has begun.
        EXPECT_FALSE(read_multi(kBlocks - 1, back.data(), 2));
        EXPECT_TRUE(mmc.read_block(100, back.data()));
    });
    EXPECT_EQ(image_bytes(100, 1), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(image_bytes(200, 5), std::vector<uint8_t>(data.begin() + 512, data.end()));
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kBlocks) * 512);
    // st_blocks counts units of 512 bytes. Six written blocks must leave the 4 MiB file with less
    // than 1 MiB allocated.
    EXPECT_LT(st.st_blocks * 512, st.st_size / 4);  // sparse
}

TEST_F(SdCardTest, RemovedCardIsSilentUntilReinitialised)
{
    std::vector<uint8_t> buf(512);
    run([&] {
        ASSERT_TRUE(mmc.connect());
        card.remove();
        EXPECT_FALSE(mmc.read_block(0, buf.data()));
        EXPECT_FALSE(mmc.connect());
        card.insert();
        EXPECT_FALSE(mmc.read_block(0, buf.data()));  // powered up afresh: not in SPI mode
        EXPECT_TRUE(mmc.connect());
        EXPECT_TRUE(mmc.read_block(0, buf.data()));
    });
}

TEST_F(SdCardTest, WriteFaultsAndWriteProtection)
{
    const std::vector<uint8_t> data = pattern(3, 9);
    run([&] {
        ASSERT_TRUE(mmc.connect());
        // One more block is accepted and later ones fail, until -1 ends the fault.
        card.fail_writes_after(1);
        EXPECT_FALSE(write_multi(10, data.data(), 3));
        EXPECT_EQ(mmc.state(), mcu::MMC_READY);
        EXPECT_FALSE(mmc.write_block(20, data.data()));
        card.fail_writes_after(-1);
        EXPECT_TRUE(mmc.write_block(20, data.data()));
        write_protected = true;
        EXPECT_FALSE(mmc.write_block(21, data.data()));
    });
    // Blocks 10 and 20 are the two that succeeded; the refused and the protected writes are not
    // counted.
    EXPECT_EQ(card.blocks_written(), 2u);
    EXPECT_EQ(image_bytes(10, 1), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(image_bytes(11, 1), std::vector<uint8_t>(512, 0));
}

// A device that answers noise: the driver must give up without hanging.
class NoiseTarget final : public mcu::host::SpiTarget {
public:
    void select() override {}
    void deselect() override {}
    // A fixed seed makes the noise the same on each run. The byte comes from bits 16 to 23 because
    // the low bits of such a generator repeat after short periods.
    uint8_t exchange(uint8_t) override { return uint8_t((state = state * 1103515245u + 12345u) >> 16); }
    uint32_t state = 1;
};

TEST_F(SdCardTest, NoiseOnTheBusFailsTheConnection)
{
    card.detach();
    NoiseTarget noise;
    mcu::host::spi_attach(kController, kChipSelect, &noise);
    run([&] { EXPECT_FALSE(mmc.connect()); });
    EXPECT_EQ(mmc.state(), mcu::MMC_ACTIVE);
    // `noise` is a local that dies before the fixture does, so the controller must let go of it
    // here.
    mcu::host::spi_detach(&noise);
}

}  // namespace
