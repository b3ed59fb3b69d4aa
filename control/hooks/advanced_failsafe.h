#pragma once

// The advanced failsafe (flight termination by a separate supervisor). No such object
// exists in this system: the accessor answers none and its callers act without it.
class NV_AdvancedFailsafe;

namespace NV {
NV_AdvancedFailsafe *advancedfailsafe();
}
