// The mission and rally stores on the core test board: their parameters in a table of
// their own, the storage image in RAM, home at the attitude reference, the operator
// texts captured, and an independent reading of the stored bytes.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "estimation/ahrs/ahrs.h"
#include "tests/control/mission/mission_items.h"

namespace mission_test {

using Cmd = NV_Mission::Mission_Command;
using Item = mavlink_mission_item_int_t;

// Home of the attitude reference in the tests.
constexpr int32_t HOME_LAT = -353632620;
constexpr int32_t HOME_LNG = 1491652370;
constexpr int32_t HOME_ALT_CM = 58400;

NV_Mission &mission();
NV_Rally &rally();
NV_AHRS &ahrs();

// Runs `body` on a freshly started board with the parameters loaded from the image and
// home set; the image is kept from the previous run unless `wipe`. With `settle` the run
// ends once the stores' counts are on flash.
void run(const std::function<void()> &body, bool wipe = true, bool settle = true);

// Operator texts since the last run started.
std::vector<std::string> &texts();

// The bytes of a storage area, gathered from the image by the storage layout.
std::vector<uint8_t> area_bytes(StorageManager::StorageType type);
// Writes bytes into a storage area of the image directly, as another firmware left it.
void poke_area(StorageManager::StorageType type, uint16_t offset, const std::vector<uint8_t> &bytes);


}  // namespace mission_test
