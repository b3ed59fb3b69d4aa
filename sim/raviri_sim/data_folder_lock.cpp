#include "sim/raviri_sim/data_folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace raviri_sim {

namespace {

// The descriptor of the lock across exec (an flock lock belongs to the open file, which
// the descriptor keeps open).
constexpr const char *kHandOverVariable = "RAVIRI_SIM_LOCK_FD";

std::string system_error(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}

// The process number the holder wrote into the lock file, or "" when none can be read.
std::string holder_of(int fd)
{
    char text[16] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) {
        return "";
    }
    text[strcspn(text, "\n")] = '\0';
    return text;
}

}  // namespace

DataFolderLock::~DataFolderLock()
{
    if (fd >= 0) {
        close(fd);
    }
}

bool DataFolderLock::acquire(const std::string &folder, std::string *error)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = system_error("cannot create the data folder", folder);
        return false;
    }
    const std::string path = folder + "/" + kFileName;
    if (adopt_handed_over(path)) {
        return true;
    }
    const int lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        *error = system_error("cannot open", path);
        return false;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const std::string holder = holder_of(lock_fd);
        *error = held ? "the data folder " + folder + " is in use by another raviri-sim" +
                            (holder.empty() ? "" : " (process " + holder + ")") +
                            "; give this one its own with --instance or --data"
                      : system_error("cannot lock", path);
        close(lock_fd);
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        *error = system_error("cannot write", path);
        close(lock_fd);
        return false;
    }
    fd = lock_fd;
    return true;
}

// The lock this process took before it executed itself anew, when the variable names
// a descriptor open on this folder's lock file.
bool DataFolderLock::adopt_handed_over(const std::string &path)
{
    const char *text = getenv(kHandOverVariable);
    if (text == nullptr) {
        return false;
    }
    const int handed = atoi(text);
    unsetenv(kHandOverVariable);
    struct stat held, named;
    if (handed < 0 || fstat(handed, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino || flock(handed, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    fcntl(handed, F_SETFD, FD_CLOEXEC);
    fd = handed;
    return true;
}

void DataFolderLock::hand_over()
{
    if (fd < 0) {
        return;
    }
    fcntl(fd, F_SETFD, 0);
    setenv(kHandOverVariable, std::to_string(fd).c_str(), 1);
}

}  // namespace raviri_sim
