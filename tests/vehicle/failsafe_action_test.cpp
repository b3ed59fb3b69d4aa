// The actions FS_THR_ENABLE and FS_GCS_ENABLE choose, values outside their lists
// included.
#include <gtest/gtest.h>

#include "vehicle/failsafe.h"

namespace {

using A = FailsafeAction;

TEST(FailsafeActions, EnableParametersChooseTheirActions)
{
    struct Row {
        int8_t value;
        A radio;
        A gcs;
    };
    const Row rows[] = {
        {0, A::NONE, A::NONE},
        {1, A::RTL_OR_LAND, A::RTL_OR_LAND},
        {2, A::RTL_OR_LAND, A::RTL_OR_LAND},
        {3, A::LAND, A::SMARTRTL_OR_RTL},
        {4, A::SMARTRTL_OR_RTL, A::SMARTRTL_OR_LAND},
        {5, A::SMARTRTL_OR_LAND, A::LAND},
        {6, A::LAND_SEQUENCE_OR_RTL, A::LAND_SEQUENCE_OR_RTL},
        {7, A::BRAKE_OR_LAND, A::BRAKE_OR_LAND},
        // Values no list names: the radio lands, the ground station's loss returns.
        {8, A::LAND, A::RTL_OR_LAND},
        {9, A::LAND, A::RTL_OR_LAND},
        {-1, A::LAND, A::RTL_OR_LAND},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(radio_failsafe_action(row.value), row.radio) << int(row.value);
        EXPECT_EQ(gcs_failsafe_action(row.value), row.gcs) << int(row.value);
    }
}

}  // namespace
