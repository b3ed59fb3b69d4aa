/*
 * Gives the base class's thread its descriptors to serve: standard input and output as they are,
 * or one pty master for both directions.
 */
#include "sim/endpoints/terminal_endpoints.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

StdioEndpoint::StdioEndpoint() { start(-1, STDIN_FILENO, STDOUT_FILENO); }

StdioEndpoint::~StdioEndpoint() { stop(); }

PtyEndpoint::PtyEndpoint() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    error_ = strerror(errno);
    if (master >= 0) close(master);
    return;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof(name)) != 0) {
    error_ = strerror(errno);
    close(master);
    return;
  }
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ >= 0) {
    // Raw bytes both ways: no echo, no line editing, no newline translation.
    termios mode{};
    tcgetattr(slave_, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave_, TCSANOW, &mode);
  }
  // Added to the flags already set, so that a read or write on the master returns at once instead
  // of blocking the thread.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  master_ = master;
  path_ = name;
  start(-1, master_, master_);
}

PtyEndpoint::~PtyEndpoint() {
  // The thread stops first, so that it cannot work on a closed descriptor.
  stop();
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

}  // namespace sim
