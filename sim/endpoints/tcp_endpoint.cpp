/*
 * Opens a non-blocking listening socket on loopback and hands it to the base class's thread, which
 * accepts the clients; a failure on the way leaves only an error text and starts no thread.
 */
#include "sim/endpoints/tcp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

TcpEndpoint::TcpEndpoint(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = strerror(errno);
    return;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
  socklen_t len = sizeof(addr);
  // With port 0 the system picks the port in bind, so getsockname reads back the real one for
  // port().
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  start(listen_fd_, -1, -1);
}

TcpEndpoint::~TcpEndpoint() {
  stop();
  if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace sim
