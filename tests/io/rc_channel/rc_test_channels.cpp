/*
 * Defines two nested parameter tables: the "RC" group at index 17 of the second block leads to the
 * rows of the channels.
 */
#include "tests/io/rc_channel/rc_test_channels.h"

namespace rc_test {

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo TestChannels::var_info[] = {
    RC_CHANNELS_VAR_INFO_ROWS(TestChannels, obj_channels, TestChannel),
    PARAM_TABLE_END,
};

const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_NESTED_GROUP("RC", 17, ParametersG2, rc_channels, TestChannels),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

}  // namespace rc_test
