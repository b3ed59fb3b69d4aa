// The host board with an SD card on SPI3: the firmware is booted in a fresh process and
// the test body runs in the vehicle's setup, on the main thread, with the board threads
// running. The card's image lives in the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/chibios/shared_dma.h"
#include "board/chibios/spi_device.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/filesystem/filesystem.h"
#include "platform/mcu/gpio.h"
#include "sim/sdcard/sd_card.h"
#include "tests/board/chibios/board_boot_support.h"

namespace card_board {

constexpr uint32_t CARD_BLOCKS = 131072;  // 64 MiB
constexpr uint64_t SECOND = 1000000;

struct Shell {
    int status;
    std::string output;
};

inline Shell shell(const std::string &command)
{
    Shell s{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return s;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        s.output.append(buf, n);
    }
    s.status = pclose(p);
    return s;
}

inline bool have_host_tools()
{
    return shell("command -v mkfs.fat && command -v fsck.fat && command -v mdir && command -v mcopy").status == 0;
}

// Formats a card image of CARD_BLOCKS with the host's tools, as a user would prepare a card.
inline bool format_image(const std::string &image)
{
    return shell("mkfs.fat -F 32 -C " + image + " " + std::to_string(CARD_BLOCKS / 2)).status == 0;
}

// A test with a card image that the host's tools formatted, in a folder of its own;
// skipped where the tools are missing.
class FormattedCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
        image = dir.path() + "/sdcard.img";
        ASSERT_TRUE(format_image(image));
    }

    // The card in the board's slot (SPI3, PC13); after the boot's power-on.
    std::unique_ptr<sim::sdcard::SdCard> insert_card() const
    {
        auto card = std::make_unique<sim::sdcard::SdCard>(image, CARD_BLOCKS);
        std::string error;
        EXPECT_TRUE(card->open(&error)) << error;
        card->attach(3, mcu::line(mcu::PORT_C, 13));
        return card;
    }

    sim::board::testing::TempDir dir;
    std::string image;
};

// The bytes of the newest log in /NVX/LOGS of the card image at `image`, copied out with
// mtools.
inline std::string read_last_log(const std::string &image)
{
    const Shell listing = shell("mdir -b -i " + image + " ::/NVX/LOGS");
    std::string last;
    size_t at = 0;
    while ((at = listing.output.find(".BIN", at)) != std::string::npos) {
        last = listing.output.substr(at - 8 - 12, 8 + 12 + 4);
        at += 4;
    }
    const std::string name = last.substr(last.rfind('/') + 1);
    const std::string copy = image + ".log";
    EXPECT_EQ(shell("mcopy -n -i " + image + " ::/NVX/LOGS/" + name + " " + copy).status, 0) << name;
    FILE *f = fopen(copy.c_str(), "rb");
    std::string bytes;
    char buf[65536];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes.append(buf, n);
    }
    if (f != nullptr) {
        fclose(f);
    }
    return bytes;
}

inline std::vector<std::string> &gcs_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

// The CRC-32 of the file interface, computed bit by bit here.
inline uint32_t reference_crc32(const std::string &bytes)
{
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        }
    }
    return crc;
}

class CardBoard {
public:
    explicit CardBoard(const std::string &folder) : folder(folder) {}

    std::string image() const { return folder + "/sdcard.img"; }

    // Formats the image with the host's tools, as a user would prepare a card.
    bool format_with_host_tools() const { return format_image(image()); }

    // Boots the board and runs `body` in the vehicle's setup; true when it returned
    // within `max_us` of simulated time.
    bool run(const std::function<void(sim::sdcard::SdCard &)> &body, uint64_t max_us = 600 * SECOND)
    {
        static sim::sdcard::SdCard *card_ptr;
        static std::function<void(sim::sdcard::SdCard &)> test_body;
        static bool finished;
        sim::sdcard::SdCard card(image(), CARD_BLOCKS);
        std::string error;
        if (!card.open(&error)) {
            ADD_FAILURE() << error;
            return false;
        }
        card_ptr = &card;
        test_body = body;
        finished = false;
        board_test::vehicle.on_setup = [] {
            attach_buses();
            card_ptr->attach(3, mcu::line(mcu::PORT_C, 13));
            NV_HAL::set_gcs_text_sender([](uint8_t severity, const char *text) {
                gcs_texts().push_back(std::to_string(severity) + " " + text);
            });
            test_body(*card_ptr);
            finished = true;
        };
        board_test::BootedBoard board(folder);
        return board.boot->run_until([] { return finished; }, max_us);
    }

private:
    // The board's SPI buses as its start-up leaves them: chip selects high, the device
    // table behind hal.spi.
    static void attach_buses()
    {
        static ChibiOS::SPIDeviceManager spi;
        ChibiOS::Shared_DMA::init();
        for (const ChibiOS::SPIDesc &d : ChibiOS::SPIDeviceManager::device_table) {
            mcu::line_write(d.chip_select, 1);
            mcu::line_set_mode(d.chip_select, mcu::MODE_OUTPUT);
        }
        NV_HAL::get_HAL_mutable().spi = &spi;
    }

    std::string folder;
};

// A whole file read through the file system; empty when it cannot be opened.
inline std::string read_file(const std::string &path)
{
    const int fd = NV::FS().open(path.c_str(), NV_O_RDONLY);
    std::string out;
    char buf[1024];
    int32_t n;
    while (fd >= 0 && (n = NV::FS().read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, size_t(n));
    }
    if (fd >= 0) {
        NV::FS().close(fd);
    }
    return out;
}

// Runs `body` on a firmware thread of its own (not the main thread) and waits for it.
inline void on_other_thread(const std::function<void()> &body)
{
    static std::function<void()> pending;
    static volatile bool done;
    pending = body;
    done = false;
    kernel::create_thread_from_heap(nullptr, 8192, "other", 100, [](void *) {
        pending();
        done = true;
    }, nullptr);
    while (!done) {
        hal.scheduler->delay(1);
    }
}

}  // namespace card_board
