/*
 * Checks how internal errors are collected, turned into text and passed on to the board. Raising
 * an error sets its bit in a mask, adds to a running count and remembers the line, then mirrors
 * all three to the attached board. A stack overflow goes the same way but also records the thread,
 * and panics only while disarmed. The fake board keeps what it receives so that the tests can
 * compare it.
 */
#include "core/internal_error/internal_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using error_t = NV_InternalError::error_t;

// Stands in for the board's persistent diagnostic record.
class FakeBoard : public NV_InternalErrorBoard {
public:
    void store_errors(uint32_t mask, uint16_t count, uint16_t line) override
    {
        ierr_mask = mask;
        ierr_count = count;
        ierr_line = line;
    }
    // The name is four bytes with no promise of a terminator, so the length is given and padding
    // zeros are kept.
    void store_fault_thread(const char name[4]) override { fault_thread.assign(name, 4); }
    void store_fault_kind(uint8_t kind) override { fault_kind = kind; }
    bool soft_armed() override { return armed; }
    // Format and argument are stored unformatted, and the call returns so that the test can go on.
    void panic(const char *format, const char *argument) override
    {
        panic_text = std::string(format) + "|" + argument;
    }

    uint32_t ierr_mask = 0;
    uint16_t ierr_count = 0;
    uint16_t ierr_line = 0;
    std::string fault_thread;
    uint8_t fault_kind = 0;
    bool armed = false;
    std::string panic_text;
};

class InternalErrorTest : public ::testing::Test {
protected:
    void SetUp() override { NV_InternalError::set_board(&board); }
    // The board pointer is shared by all error objects and this board dies with the fixture, so it
    // must be detached here.
    void TearDown() override { NV_InternalError::set_board(nullptr); }

    std::string as_string(size_t length) const
    {
        char buffer[64];
        // The fill makes a missing terminator visible as trailing x characters.
        memset(buffer, 'x', sizeof(buffer));
        errors.errors_as_string(buffer, length);
        return buffer;
    }

    FakeBoard board;
    NV_InternalError errors;
};

TEST_F(InternalErrorTest, CountsKeepsLastLineAndMirrors)
{
    errors.error(error_t::flow_of_ctrl, 100);
    errors.error(error_t::flow_of_ctrl, 200);
    // The same error twice sets one bit, bit 20, while the count goes to 2.
    EXPECT_EQ(errors.internal_errors, 0x100000u);
    EXPECT_EQ(errors.count(), 2u);
    EXPECT_EQ(errors.last_error_line, 200);
    EXPECT_EQ(board.ierr_mask, 0x100000u);
    EXPECT_EQ(board.ierr_count, 2);
    EXPECT_EQ(board.ierr_line, 200);
}

TEST_F(InternalErrorTest, MirroredCountIsTruncatedTo16Bits)
{
    // One more error makes the count 0x10000, whose low 16 bits are 0.
    errors.total_error_count = 0xFFFF;
    errors.error(error_t::spi_fail, 7);
    EXPECT_EQ(errors.count(), 0x10000u);
    EXPECT_EQ(board.ierr_count, 0);
}

TEST_F(InternalErrorTest, ErrorsAsStringJoinsAndCuts)
{
    EXPECT_EQ(as_string(32), "");
    errors.error(error_t::panic, 1);
    errors.error(error_t::watchdog_rst, 1);
    EXPECT_EQ(as_string(32), "panic,watchdog_rst");
    // a text that does not fit is cut and ends the list
    EXPECT_EQ(as_string(10), "panic,wat");

    NV_InternalError only_first;
    only_first.error(error_t::mapfailure, 1);
    char buffer[8];
    only_first.errors_as_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "mapfail");
}

TEST_F(InternalErrorTest, EveryBitHasItsText)
{
    // The low 30 bits are the ones with a name; the two above are tested at the end.
    errors.internal_errors = 0x3FFFFFFF;
    char buffer[512];
    errors.errors_as_string(buffer, sizeof(buffer));
    const std::string text = buffer;
    EXPECT_EQ(text.rfind("mapfailure,miss_struct,", 0), 0u);
    EXPECT_NE(text.find(",cnstring_nan,watchdog_rst,"), std::string::npos);
    EXPECT_NE(text.find(",bitmask_range,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 34), ",params_restored,invalid arguments");
    // unused high bits name nothing
    errors.internal_errors = 0xC0000000;
    // The buffer still holds the long list, so an empty result shows that it was terminated
    // afresh.
    errors.errors_as_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
}

TEST_F(InternalErrorTest, StackOverflowWhileDisarmedPanics)
{
    errors.stack_overflow("rcin");
    EXPECT_TRUE(errors.internal_errors & uint32_t(error_t::stack_ovrflw));
    EXPECT_EQ(board.fault_thread, "rcin");
    EXPECT_EQ(board.fault_kind, NV_InternalError::FAULT_KIND_STACK_OVERFLOW);
    EXPECT_EQ(board.panic_text, "stack overflow %s\n|rcin");
}

TEST_F(InternalErrorTest, StackOverflowWhileArmedKeepsFlyingAndFirstName)
{
    board.armed = true;
    errors.stack_overflow("io");
    errors.stack_overflow("Skelvar");
    EXPECT_EQ(errors.count(), 2u);
    // The short name is padded with zeros to four bytes; the explicit length stops the literal
    // from ending at the first one. The second overflow is counted but does not replace the name.
    EXPECT_EQ(board.fault_thread, std::string("io\0\0", 4));
    EXPECT_TRUE(board.panic_text.empty());
}

TEST(InternalErrorSingleton, KernelHookRaisesOnTheSystemObject)
{
    // The system object outlives single tests, so the count is compared with its earlier value and
    // not with 1.
    const uint32_t before = NV::internalerror().count();
    NV_stack_overflow("main");
    EXPECT_EQ(NV::internalerror().count(), before + 1);
    EXPECT_TRUE(NV::internalerror().internal_errors & uint32_t(error_t::stack_ovrflw));
}

}  // namespace
