// Endpoints on a terminal: the program's own standard input and output, or a new
// pseudo-terminal that another program (a terminal emulator, a ground station) opens
// by its path.
#pragma once

#include <string>

#include "sim/endpoints/stream_endpoint.h"

namespace sim {

class StdioEndpoint : public StreamEndpoint {
 public:
  StdioEndpoint();
  ~StdioEndpoint() override;
};

class PtyEndpoint : public StreamEndpoint {
 public:
  PtyEndpoint();
  ~PtyEndpoint() override;

  // False when no pty could be had; `error()` tells why.
  bool opened() const { return master_ >= 0; }
  const std::string& error() const { return error_; }
  // The path the other program opens, as /dev/pts/N.
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master never sees a hang-up
  std::string path_;
  std::string error_;
};

}  // namespace sim
