/*
 * Steps through an open directory and closes it, refusing with FR_INVALID_OBJECT once the volume's
 * mount id differs from the one held in the object.
 */
#include "platform/fat/dir.h"

#include "platform/fat/volume.h"

namespace fat {

Result Dir::read(FileInfo& info)
{
    info.name[0] = '\0';
    if (volume_ == nullptr || mount_id_ != volume_->mount_id_ || !volume_->mounted()) {
        return FR_INVALID_OBJECT;
    }
    return ended_ ? FR_OK : volume_->read_next(position_, info, ended_);
}

Result Dir::close()
{
    const bool valid = volume_ != nullptr && mount_id_ == volume_->mount_id_;
    volume_ = nullptr;
    return valid ? FR_OK : FR_INVALID_OBJECT;
}

}  // namespace fat
