/*
 * Feeds sample sequences through a five-sample filter and checks the output after each one. Until
 * five samples are held, the middle of the sorted ones comes back whatever rank was asked for;
 * from then on the chosen rank counts.
 */
#include "core/filter/mode_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ModeFilter, OutputsByRankDroppingHighAndLowInTurn)
{
    struct Case {
        const char *what;
        uint8_t return_element;
        std::vector<float> inputs;
        std::vector<float> outputs;
    };
    const Case cases[] = {
        // the first 10 replaces the lowest sample, the second the highest, the third the lowest
        {"median", 2, {1, 2, 3, 4, 5, 10, 10, 10}, {1, 2, 2, 3, 3, 4, 4, 5}},
        {"rank beyond the buffer is the median", 7, {1, 2, 3, 4, 5, 10, 10, 10},
         {1, 2, 2, 3, 3, 4, 4, 5}},
        {"highest", 4, {5, 1, 4, 2, 3, 100, 100}, {5, 5, 4, 4, 5, 100, 100}},
        {"lowest", 0, {5, 1, 4, 2, 3, -7, 0}, {5, 5, 4, 4, 1, -7, -7}},
        {"a single spike is rejected", 2, {3, 3, 3, 3, 3, 100, 3, 3}, {3, 3, 3, 3, 3, 3, 3, 3}},
    };
    for (const Case &c : cases) {
        ModeFilter<float, 5> f(c.return_element);
        for (size_t i = 0; i < c.inputs.size(); i++) {
            EXPECT_EQ(f.apply(c.inputs[i]), c.outputs[i]) << c.what << " sample " << i;
            // Reading the value back must agree with what apply just returned, without feeding
            // another sample.
            EXPECT_EQ(f.get(), c.outputs[i]);
        }
    }
}

}  // namespace
