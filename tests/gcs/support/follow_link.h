// A vehicle's link that hands every message its routing accepts to the follow library,
// as the vehicle's own link does, and the front whose channels are such links.
#pragma once

#include "tests/gcs/gcs_test_port.h"

namespace gcs_test {

class FollowLink : public StandbyChannel {
public:
    using StandbyChannel::StandbyChannel;

protected:
    void handle_message(const mavlink_message_t &msg) override;
};

class FollowFront : public StandbyFront {
protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &p, NV_HAL::UARTDriver &uart) override
    {
        return new FollowLink(p, uart);
    }
};

}  // namespace gcs_test
