/*
 * Checks the chip's IDs, clock and typed memory, the text pages about threads, heaps and serial
 * ports, and the stack records made for the log. The fixture powers on a simulated chip with a
 * known unique ID and sets up the heaps, so expected values can be written out or worked out from
 * the kernel. Tests that need threads spawn them first and then run the simulation, since the
 * threads get to run there. Stack pointers are masked before pages are compared.
 */
#include "board/chibios/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "board/chibios/stack_log.h"
#include "board/common/memory.h"
#include "board/hal/empty_uart_driver.h"
#include "core/common/expanding_string.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/system_model.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Stack pointers differ from run to run, so each hexadecimal number becomes the fixed word ADDR
// that the patterns expect.
std::string masked(const char *text)
{
    return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "ADDR");
}

// Gives back the lines that end in a newline, without it. Text after the last newline is dropped:
// "a\nb" gives just "a".
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

class Board : public ::testing::Test {
protected:
    // The members, the simulation among them, are already built when this body runs. The chip gets
    // its ID and power before the boot begins on it, and the heaps are set up last.
    Board()
    {
        const uint8_t id[mcu::kUniqueIdLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        mcu::host::power_on(chip, id);
        mcu::host::begin_boot(&chip);
        malloc_init();
    }
    mcu::host::RetainedState chip;
    kernel::host::Simulation sim;
    kernel::testing::Threads threads;
};

TEST_F(Board, SystemIdFromTheUniqueId)
{
    char id[ChibiOS::SYSTEM_ID_SIZE];
    ASSERT_TRUE(ChibiOS::get_system_id(id));
    // The twelve bytes are shown as three little-endian words: bytes 1, 2, 3, 4 read 04030201, and
    // 9 to 12 read 0C0B0A09.
    EXPECT_STREQ(id, "Quentar-Lumora 04030201 08070605 0C0B0A09");

    uint8_t raw[20] = {};
    uint8_t len = sizeof(raw);
    ASSERT_TRUE(ChibiOS::get_system_id_unformatted(raw, len));
    EXPECT_EQ(len, 12);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[11], 12);
    // The buffer was zeroed, so a zero after the twelfth byte shows that nothing was written past
    // the ID.
    EXPECT_EQ(raw[12], 0);
    uint8_t short_buffer[5] = {};
    // With room for 5 bytes the ID is cut, not refused: the call succeeds and `len` stays 5.
    len = 5;
    ASSERT_TRUE(ChibiOS::get_system_id_unformatted(short_buffer, len));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(short_buffer[4], 5);

    uint8_t random[6];
    // A known fill, so that a write past the five bytes asked for would show in the sixth.
    memset(random, 0xEE, sizeof(random));
    ASSERT_TRUE(ChibiOS::get_random_vals(random, 5));
    EXPECT_EQ(random[5], 0xEE) << "an odd count writes no byte past it";
}

TEST_F(Board, HardwareClockReadAndSet)
{
    uint64_t before = 1, after_set = 0, after_second = 0, after_earlier = 0;
    // The thread needs 2000 microseconds of sleep, well inside the 5000 that the simulation runs,
    // so the results are set before they are checked.
    threads.spawn("t", 100, [&] {
        kernel::sleep(1000);
        before = ChibiOS::get_hw_rtc();
        ChibiOS::set_hw_rtc(1700000000000000ULL);
        after_set = ChibiOS::get_hw_rtc();
        kernel::sleep(1000);
        // The clock goes on from the time that was set: 1000 microseconds of sleep add exactly
        // 1000.
        after_second = ChibiOS::get_hw_rtc();
        ChibiOS::set_hw_rtc(500);  // before the time since boot: ignored
        after_earlier = ChibiOS::get_hw_rtc();
    });
    sim.run_for(5000);
    EXPECT_EQ(before, 1000u) << "no UTC known yet: the time since boot";
    EXPECT_EQ(after_set, 1700000000000000ULL);
    EXPECT_EQ(after_second, 1700000000001000ULL);
    EXPECT_EQ(after_earlier, after_second);
}

TEST_F(Board, MemoryByKind)
{
    EXPECT_TRUE(kernel::main_ram().contains(malloc_type(64, 0), 64));  // DMA-safe
    EXPECT_TRUE(kernel::ccm_ram().contains(malloc_type(64, 1), 64));   // fast
    EXPECT_TRUE(kernel::main_ram().contains(malloc_type(64, 2), 64));  // file system
}

TEST_F(Board, ThreadPage)
{
    // This thread is passed as the main one, so its row shows the main stack's 7168 bytes and not
    // the 2048 asked for here.
    kernel::Thread *main = threads.spawn("Skelvar", 180, [] { kernel::sleep(kernel::kForever); }, 2048);
    kernel::Thread *other =
        threads.spawn("a-rather-long-thread-name", 58, [] { kernel::sleep(kernel::kForever); }, 1024);
    // Lets both threads start and go to sleep for good, so they still exist when the page is
    // written.
    sim.run_for(100);
    ExpandingString text;
    ChibiOS::thread_info(text, main);
    const auto page = lines(masked(text.get_string()));
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page[0], "ThreadsV2");
    EXPECT_THAT(page[1], MatchesRegex("ISR           PRI=255 sp=ADDR STACK=[0-9]+/1536"));
    EXPECT_THAT(page[2], MatchesRegex("Skelvar       PRI=180 sp=ADDR STACK=[0-9]+/7168"));
    const kernel::StackView stack = kernel::thread_stack(other);
    // Names are cut to 13 characters, which keeps the columns aligned, and a priority of two
    // digits is padded to three. The stack size comes from the kernel, not from the 1024
    // requested.
    EXPECT_THAT(page[3], MatchesRegex("a-rather-long PRI= 58 sp=ADDR STACK=[0-9]+/" + std::to_string(stack.size)));
}

TEST_F(Board, MemoryPage)
{
    ExpandingString text;
    ChibiOS::mem_info(text);
    const auto page = lines(text.get_string());
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0], "MemInfoV1");
    kernel::Heap *const *heaps;
    const MemoryRegionInfo *regions;
    malloc_get_heaps(&heaps, &regions);
    for (int i = 0; i < 2; i++) {
        char expected[96];
        // The numbers are read from the heaps after the page was written, so this holds as long as
        // nothing is allocated or freed from them in between.
        snprintf(expected, sizeof(expected), "LEN=%3uk FREE=%6u LRG=%6u TYPE=%u", unsigned(regions[i].length / 1024),
                 unsigned(heaps[i]->stats().free_bytes), unsigned(heaps[i]->stats().largest_free), i == 0 ? 1u : 2u);
        EXPECT_THAT(page[1 + i], MatchesRegex("START=0x[0-9A-F]{8,} " + std::string(expected)));
    }
}

TEST_F(Board, SerialPortPage)
{
    Empty::UARTDriver port0, port2;
    // Empty slots give no row, and the others keep their own index: the third port is SERIAL2, not
    // SERIAL1.
    NV_HAL::UARTDriver *const ports[ChibiOS::INFO_SERIAL_PORTS] = {&port0, nullptr, &port2, nullptr};
    ExpandingString text;
    ChibiOS::uart_info(text, ports);
    EXPECT_STREQ(text.get_string(), "UARTV1\nSERIAL0 EMPTY\nSERIAL2 EMPTY\n");
}

TEST_F(Board, StackRecordsWalkTheThreadsThenTheInterruptStack)
{
    kernel::Thread *first = nullptr;
    for (int i = 0; i < 12; i++) {
        kernel::Thread *t = threads.spawn(("worker" + std::to_string(i)).c_str(), uint8_t(60 + i),
                                          [] { kernel::sleep(kernel::kForever); });
        if (i == 0) {
            first = t;
        }
    }
    sim.run_for(100);
    ChibiOS::StackLogWalker walker(first);
    std::vector<ChibiOS::log_STAK> records;
    // Fourteen records: 12 threads, the interrupt stack, and one more to see the walk begin again.
    // The time passed in is 1000 + i, so record 12 carries 1012.
    for (int i = 0; i < 14; i++) {
        records.push_back(walker.next(1000 + i));
    }
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(records[i].thread_id, i);
        EXPECT_EQ(records[i].priority, 60 + i);
        // The length is bounded by 16 because a name that fills the field may have no terminator.
        EXPECT_EQ(std::string(records[i].name, strnlen(records[i].name, 16)), "worker" + std::to_string(i));
        if (i > 0) {  // the host's main-thread stack is larger than the board's
            EXPECT_LE(records[i].stack_free, records[i].stack_total);
        }
    }
    EXPECT_EQ(records[0].stack_total, 7168) << "the main thread";
    const ChibiOS::log_STAK &isr = records[12];
    EXPECT_EQ(isr.head1, 0xA3);
    EXPECT_EQ(isr.head2, 0x95);
    EXPECT_EQ(isr.msgid, 196);
    EXPECT_EQ(isr.time_us, 1012u);
    EXPECT_EQ(isr.thread_id, 255);
    EXPECT_EQ(isr.priority, 255);
    EXPECT_EQ(isr.stack_total, 1536);
    EXPECT_STREQ(isr.name, "ISR");
    EXPECT_EQ(records[13].thread_id, 0) << "the walk starts again";
}

}  // namespace
