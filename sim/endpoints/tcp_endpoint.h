// A serial port's endpoint on a TCP port of the loopback address: one client at a
// time; when it disconnects the port goes on working and the next client is accepted.
#pragma once

#include <stdint.h>

#include <string>

#include "sim/endpoints/stream_endpoint.h"

namespace sim {

// Serial port n listens on this port plus n unless told otherwise.
constexpr uint16_t kFirstSerialTcpPort = 5760;

class TcpEndpoint : public StreamEndpoint {
 public:
  // Listens on 127.0.0.1:`port`; 0 asks the system for a free port.
  explicit TcpEndpoint(uint16_t port);
  ~TcpEndpoint() override;

  // False when the port could not be had; `error()` tells why.
  bool listening() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The port listened on.
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace sim
