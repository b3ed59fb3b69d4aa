/*
 * Answers null to every request for the engine control object.
 */
#include "control/hooks/ice_engine.h"

namespace NV {

NV_ICEngine *ice()
{
    return nullptr;
}

}  // namespace NV
