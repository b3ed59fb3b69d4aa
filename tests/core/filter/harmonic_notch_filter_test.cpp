/*
 * Drives HarmonicNotchFilter banks through allocation, tuning and filtering, and checks which
 * notch centres end up enabled and what happens to the samples. A bank is first allocated for
 * sources, harmonics and composites, then given its sample rate and tuning by init(), and after
 * that retuned by update(). The file replaces the global array allocation operators, so a shared
 * flag can make the bank's allocations fail. Messages sent on failure are collected in a shared
 * list, and tests that change this shared state put it back.
 */
#include "core/filter/harmonic_notch_filter.h"

#include "tests/core/filter/filter_test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <limits>
#include <new>
#include <string>
#include <vector>

// Array allocations of this test can be made to fail, as on a board out of memory.
namespace {
// Shared by the whole test program, so a test raises it just around the call that should fail and
// lowers it before checking anything.
bool fail_array_allocation;
}

// Replaces the global operator for the whole program. A request for no bytes asks for one, because
// malloc(0) may return null and would look like a failure.
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return fail_array_allocation ? nullptr : malloc(size == 0 ? 1 : size);
}
// This form ignores the flag, so forced failures reach only code that uses the nothrow form and
// can handle null. It must not return null, so it aborts.
void *operator new[](size_t size)
{
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        abort();
    }
    return p;
}
// Memory from the operators above comes from malloc, so the matching deletes have to use free.
void operator delete[](void *p) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

using Bank = HarmonicNotchFilter<Vector3f>;

std::vector<float> enabled_centers(const Bank &bank)
{
    std::vector<float> centers;
    for (uint16_t i = 0; i < bank.num_notches_enabled(); i++) {
        centers.push_back(bank.notch_center_freq_hz(i));
    }
    return centers;
}

void expect_centers(const Bank &bank, const std::vector<float> &expected, const char *what)
{
    const std::vector<float> got = enabled_centers(bank);
    // The sizes must agree before the loop indexes both lists. ASSERT leaves just this helper; the
    // calling test goes on.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], expected[i], 1e-3f) << what << " notch " << i;
    }
}

struct SentText {
    uint8_t severity;
    std::string text;
};
std::vector<SentText> sent_texts;
// A plain function, since it is installed as the text sender. It copies the text into a string, so
// the sender's buffer need not outlive the call.
void record_text(uint8_t severity, const char *text) { sent_texts.push_back({severity, text}); }

TEST(HarmonicNotchFilter, NotchesOnTheHarmonicsBelowTheLimit)
{
    struct Case {
        const char *what;
        float sample_hz;
        float center_hz;
        uint32_t harmonics;
        uint8_t composite;
        uint16_t allocated;
        std::vector<float> centers;
    };
    // bandwidth 40 Hz throughout; composite notches lie 40 / (32 x centre) either side
    const Case cases[] = {
        {"600 Hz is above 480 Hz", 1000.0f, 300.0f, 3, 1, 2, {300.0f}},
        {"two harmonics", 1000.0f, 100.0f, 3, 1, 2, {100.0f, 200.0f}},
        {"first and third", 1000.0f, 100.0f, 0b101, 1, 2, {100.0f, 300.0f}},
        {"third cut off", 1000.0f, 200.0f, 0b111, 1, 3, {200.0f, 400.0f}},
        {"double", 1000.0f, 100.0f, 1, 2, 2, {98.75f, 101.25f}},
        {"triple", 1000.0f, 100.0f, 1, 3, 3, {100.0f, 98.75f, 101.25f}},
        {"more than triple is triple", 1000.0f, 100.0f, 1, 5, 3, {100.0f, 98.75f, 101.25f}},
        {"centre held above the band", 1000.0f, 10.0f, 1, 1, 1, {20.8f}},
        {"a centre held at the limit gets no notch", 400.0f, 250.0f, 3, 1, 2, {}},
    };
    for (const Case &c : cases) {
        Bank bank;
        bank.allocate_filters(1, c.harmonics, c.composite);
        // Slots are harmonics x composites, with composites capped at three: one harmonic with 5
        // asked for gets 3. Slots are counted even where the limit later leaves a notch out.
        EXPECT_EQ(bank.num_notches_allocated(), c.allocated) << c.what;
        bank.init(c.sample_hz, c.center_hz, 40.0f, 40.0f);
        // With a bandwidth of 40 and a centre of 100 the spread is 40 / 3200 = 0.0125, giving
        // 98.75 and 101.25. A triple lists the centre first, then the lower and the upper notch.
        expect_centers(bank, c.centers, c.what);
    }
}

TEST(HarmonicNotchFilter, AttenuatesEachHarmonic)
{
    Bank bank;
    bank.allocate_filters(1, 3, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    // Feeds the sine to the x axis and returns that axis, which lets a vector bank serve as the
    // scalar filter sine_gain expects. Capturing by reference keeps the state from one sample to
    // the next.
    auto run = [&bank](float x) { return bank.apply(Vector3f(x, 0.0f, 0.0f)).x; };
    // each notch alone leaves A^2 = 0.01 at its centre; the other only lowers it
    EXPECT_LT(sine_gain(run, 1000.0f, 100.0f), 0.0101f);
    EXPECT_LT(sine_gain(run, 1000.0f, 200.0f), 0.0101f);
    EXPECT_GT(sine_gain(run, 1000.0f, 5.0f), 0.98f);
}

TEST(HarmonicNotchFilter, SeveralSourcesGrowTheBankAndInterleave)
{
    Bank bank;
    bank.allocate_filters(1, 3, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    const float centers[] = {100.0f, 150.0f};
    // The bank has 2 slots for one source, and two sources with two harmonics need 4, so update()
    // enlarges it. Notches are ordered by harmonic first, then by source.
    bank.update(2, centers);
    EXPECT_EQ(bank.num_notches_allocated(), 4);
    expect_centers(bank, {100.0f, 150.0f, 200.0f, 300.0f}, "two sources");

    // a harmonic beyond the limit is clipped to it and left out
    const float high[] = {300.0f, 100.0f};
    // After the reset the new centres arrive in full; the next test retunes without one and sees
    // them slewed.
    bank.reset();
    // The second harmonic of 300 is 600 Hz, above the 480 Hz limit, so three of the four slots are
    // in use.
    bank.update(2, high);
    expect_centers(bank, {300.0f, 100.0f, 200.0f}, "clipped");
}

TEST(HarmonicNotchFilter, RetuningFollowsTheSlewOfEachNotch)
{
    Bank bank;
    bank.allocate_filters(1, 3, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    // One sample sets the notches running, so the jump to 200 Hz is slewed: each centre moves by a
    // factor of 1 / 0.95, from 100 to 105.26 and from 200 to 210.53.
    bank.apply(Vector3f());
    bank.update(200.0f);
    expect_centers(bank, {105.263158f, 210.526316f}, "slewed");
}

TEST(HarmonicNotchFilter, NothingWithoutBankOrSampleRate)
{
    const float rates[] = {0.0f, NaN, -1000.0f};
    for (float rate : rates) {
        Bank bank;
        bank.allocate_filters(1, 3, 1);
        bank.init(rate, 100.0f, 40.0f, 40.0f);
        bank.update(120.0f);
        EXPECT_EQ(bank.num_notches_enabled(), 0) << rate;
        // A bank without notches must return the sample as it came, not zero.
        EXPECT_EQ(bank.apply(Vector3f(2.0f, 3.0f, 4.0f)).y, 3.0f) << rate;
    }
    Bank unallocated;
    unallocated.init(1000.0f, 100.0f, 40.0f, 40.0f);
    EXPECT_EQ(unallocated.num_notches_enabled(), 0);
    EXPECT_EQ(unallocated.apply(Vector3f(2.0f, 3.0f, 4.0f)).z, 4.0f);
}

TEST(HarmonicNotchFilter, FailedAllocationIsReportedAndLeavesNoNotches)
{
    sent_texts.clear();
    set_notch_text_sender(record_text);
    Bank bank;
    fail_array_allocation = true;
    // 2 sources x 2 harmonics x 2 composites make the 8 notches whose size the message must give.
    bank.allocate_filters(2, 3, 2);
    fail_array_allocation = false;
    // Taken out again so that banks in later tests do not write to this list.
    set_notch_text_sender(nullptr);

    ASSERT_EQ(sent_texts.size(), 1u);
    EXPECT_EQ(sent_texts[0].severity, 3);
    const std::string expected = "Failed to allocate " +
                                 std::to_string(8 * sizeof(NotchFilter<Vector3f>)) +
                                 " bytes for notch filter";
    EXPECT_EQ(sent_texts[0].text, expected);
    EXPECT_EQ(bank.num_notches_allocated(), 0);
    // Tuning a bank whose allocation failed must do no harm: it enables nothing and samples pass
    // unchanged.
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    EXPECT_EQ(bank.num_notches_enabled(), 0);
    EXPECT_EQ(bank.apply(Vector3f(1.0f, 2.0f, 3.0f)).x, 1.0f);
}

TEST(HarmonicNotchFilter, BankThatCannotGrowIsNeverOverrun)
{
    Bank bank;
    bank.allocate_filters(1, 1, 3);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    fail_array_allocation = true;
    // the first source's upper composite is above the limit, so the second source's
    // harmonic starts with one slot left
    const float centers[] = {475.0f, 100.0f};
    bank.reset();
    // Two sources need 6 slots and there are 3. The spread is still 0.0125 from init(), so 475
    // gives 469.0625 below and 480.9375 above, which is over 480 and takes no slot. The last slot
    // goes to 100, whose own side notches find no room.
    bank.update(2, centers);
    fail_array_allocation = false;
    EXPECT_EQ(bank.num_notches_allocated(), 3);
    expect_centers(bank, {475.0f, 469.0625f, 100.0f}, "full bank");

    // once growing has failed the bank stays as it is
    const float three[] = {100.0f, 120.0f, 140.0f};
    // Allocation works again here, but the earlier failure is remembered and the bank does not try
    // to grow.
    bank.update(3, three);
    EXPECT_EQ(bank.num_notches_allocated(), 3);
}

}  // namespace
