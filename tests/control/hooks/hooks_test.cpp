// The advanced failsafe and the engine control do not exist in this system: their
// accessors answer none, and callers take that as "not fitted".
#include <gtest/gtest.h>

#include "control/hooks/advanced_failsafe.h"
#include "control/hooks/ice_engine.h"

TEST(VehicleHooks, AdvancedFailsafeAndEngineAreNotFitted)
{
    EXPECT_EQ(NV::advancedfailsafe(), nullptr);
    EXPECT_EQ(NV::ice(), nullptr);
}
