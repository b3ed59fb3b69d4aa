/*
 * Offers each message to the follow library, if there is one, before the ordinary handling.
 */
#include "tests/gcs/support/follow_link.h"

#include "control/follow/follow.h"

namespace gcs_test {

void FollowLink::handle_message(const mavlink_message_t &msg)
{
    if (NV_Follow *follow = NV::follow()) {
        follow->handle_msg(msg);
    }
    GCS_MAVLINK::handle_message(msg);
}

}  // namespace gcs_test
