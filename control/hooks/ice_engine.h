#pragma once

// The control of an internal-combustion engine. No such object exists in this system:
// the accessor answers none and its callers act without it.
class NV_ICEngine;

namespace NV {
NV_ICEngine *ice();
}
