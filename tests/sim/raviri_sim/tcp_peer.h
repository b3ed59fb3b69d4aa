// A MAVLink peer on a TCP port of the loopback address, as a ground station connects to
// a serial port of the host board. Reads wait on the socket for a bounded wall time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tests/gcs/mavlink_peer.h"

namespace raviri_sim_test {

class TcpPeer : public gcs_test::MavlinkPeer {
public:
    TcpPeer() : MavlinkPeer(255, 190) {}
    ~TcpPeer() { disconnect(); }
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;

    bool connect_to(uint16_t port)
    {
        disconnect();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    void disconnect()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    // Parses what arrives until the socket has been quiet for `quiet_ms`, or for at
    // most `max_ms` (stamping the frames with `now_us`); false when not connected or
    // the peer closed the connection.
    bool read_until_quiet(int quiet_ms, uint64_t now_us = 0, int max_ms = 1000)
    {
        if (fd < 0) {
            return false;
        }
        const uint64_t end = monotonic_ms() + uint64_t(max_ms);
        pollfd p{fd, POLLIN, 0};
        uint8_t buffer[4096];
        while (monotonic_ms() < end && poll(&p, 1, quiet_ms) > 0) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) {
                return false;
            }
            parse(buffer, size_t(n), now_us);
        }
        return true;
    }

    void send(uint32_t msgid, const void *fields)
    {
        const std::vector<uint8_t> bytes = frame(msgid, fields);
        (void)!write(fd, bytes.data(), bytes.size());
    }

private:
    static uint64_t monotonic_ms()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
    }

    int fd = -1;
};

}  // namespace raviri_sim_test
