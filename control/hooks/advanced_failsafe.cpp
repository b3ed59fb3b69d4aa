/*
 * Answers null to every request for the advanced failsafe object.
 */
#include "control/hooks/advanced_failsafe.h"

namespace NV {

NV_AdvancedFailsafe *advancedfailsafe()
{
    return nullptr;
}

}  // namespace NV
