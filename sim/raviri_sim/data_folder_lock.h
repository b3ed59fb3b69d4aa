// One raviri-sim per data folder: an advisory lock on a file in the folder, taken
// before any other file there is touched and held for the process's life, through the
// re-execution at every board reset too. A second program on the folder is refused
// with the process number of the one that holds it, and changes nothing.
#pragma once

#include <string>

namespace raviri_sim {

class DataFolderLock {
public:
    static constexpr const char *kFileName = "raviri-sim.lock";

    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    // Creates the folder when missing and takes its lock, or keeps the one this process
    // held before it re-executed itself. False with the reason in `error`.
    bool acquire(const std::string &folder, std::string *error);
    // Passes the lock on to the program this process is about to execute.
    void hand_over();

private:
    bool adopt_handed_over(const std::string &path);

    int fd = -1;
};

}  // namespace raviri_sim
