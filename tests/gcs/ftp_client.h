// A ground station's side of the file-transfer protocol: requests framed as
// FILE_TRANSFER_PROTOCOL and the replies decoded.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "gcs/gcs_ftp.h"
#include "tests/gcs/gcs_test_port.h"

namespace gcs_test {

using FtpOp = GCS_FTP::Opcode;
using FtpError = GCS_FTP::Error;

// A request; `size` -1 takes the data's length.
inline GCS_FTP::Packet ftp_request(FtpOp op, const std::string &data = "", uint32_t offset = 0, int size = -1,
                                   uint8_t session = 1)
{
    GCS_FTP::Packet p{};
    p.opcode = op;
    p.offset = offset;
    p.session = session;
    // Data longer than DATA_SIZE is cut here so the copy stays inside the packet.
    memcpy(p.data, data.data(), data.size() < GCS_FTP::DATA_SIZE ? data.size() : GCS_FTP::DATA_SIZE);
    // An explicit size may disagree with the data: size 4 with empty data sends a length of 4 over
    // zero bytes.
    p.size = uint8_t(size < 0 ? data.size() : size_t(size));
    return p;
}

inline std::vector<uint8_t> ftp_frame(MavlinkPeer &peer, const GCS_FTP::Packet &p)
{
    mavlink_file_transfer_protocol_t msg{};
    msg.target_system = 1;
    msg.target_component = 1;
    GCS_FTP::encode(p, msg.payload);
    return peer.frame(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, &msg);
}

inline std::vector<GCS_FTP::Packet> ftp_replies(const MavlinkPeer &peer)
{
    std::vector<GCS_FTP::Packet> out;
    for (const auto &m : peer.all<mavlink_file_transfer_protocol_t>(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
        GCS_FTP::Packet p{};
        GCS_FTP::decode(m.payload, p);
        out.push_back(p);
    }
    return out;
}

// The length comes from the size field, so zero bytes inside the data are kept.
inline std::string ftp_data(const GCS_FTP::Packet &p)
{
    return std::string(reinterpret_cast<const char *>(p.data), p.size);
}

// Little-endian: bytes 78 56 34 12 (hex) give 0x12345678. Four bytes are read whatever the size
// field says. Each byte is widened before its shift, since a promoted int could overflow at 24
// bits.
inline uint32_t ftp_u32(const GCS_FTP::Packet &p)
{
    return uint32_t(p.data[0]) | uint32_t(p.data[1]) << 8 | uint32_t(p.data[2]) << 16 | uint32_t(p.data[3]) << 24;
}

}  // namespace gcs_test
