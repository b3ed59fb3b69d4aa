/*
 * Signs outgoing MAVLink 2 frames and verifies incoming ones with a SHA-256 hash keyed by the
 * channel's secret. Both directions hash the same bytes in the same order through one helper. They
 * also share the channel time stamp: signing uses and advances it, and an accepted frame with a
 * later stamp pulls it forward. Replay state is consulted and changed only after the signature has
 * matched.
 */
#include "platform/mavlink/mavlink_signing.h"

#include <cstring>

#include "platform/mavlink/sha256.h"

namespace {

constexpr uint8_t TIMESTAMP_LEN = 6;

// The update order is part of the protocol, so reordering breaks agreement with other systems.
// link_and_time points at the start of a signature block, where link id and time stamp lie in 7
// consecutive bytes.
void compute_signature(const uint8_t* key, const uint8_t* header, const uint8_t* payload,
                       uint8_t payload_len, const uint8_t* checksum, const uint8_t* link_and_time,
                       uint8_t* signature) {
    Sha256 sha;
    sha.update(key, MAVLINK_SECRET_KEY_LEN);
    sha.update(header, MAVLINK_V2_HEADER_LEN);
    sha.update(payload, payload_len);
    sha.update(checksum, MAVLINK_CHECKSUM_LEN);
    sha.update(link_and_time, 1 + TIMESTAMP_LEN);
    uint8_t digest[Sha256::DIGEST_LEN];
    sha.finish(digest);
    memcpy(signature, digest, MAVLINK_SIGNATURE_LEN);
}

uint64_t load_timestamp(const uint8_t* p) {
    uint64_t t = 0;
    // Runs from the last byte down because the stamp is stored low byte first: 01 02 00 00 00 00
    // loads as 0x0201, or 513.
    for (int i = TIMESTAMP_LEN - 1; i >= 0; i--) {
        t = (t << 8) | p[i];
    }
    return t;
}

void store_timestamp(uint8_t* p, uint64_t t) {
    // Only the low 48 bits are kept.
    for (int i = 0; i < TIMESTAMP_LEN; i++) {
        p[i] = static_cast<uint8_t>(t >> (8 * i));
    }
}

// Compares without an early exit, so the time taken says nothing about the signature.
bool same_signature(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (uint8_t i = 0; i < MAVLINK_SIGNATURE_LEN; i++) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

mavlink_signing_stream_t* find_stream(mavlink_signing_streams_t* streams, uint8_t link_id,
                                      uint8_t sysid, uint8_t compid) {
    // Caps the count so the search stays inside the array even if num_streams is too large.
    const uint8_t count = streams->num_streams < MAVLINK_MAX_SIGNING_STREAMS
                              ? streams->num_streams
                              : MAVLINK_MAX_SIGNING_STREAMS;
    for (uint8_t i = 0; i < count; i++) {
        mavlink_signing_stream_t& s = streams->stream[i];
        if (s.link_id == link_id && s.sysid == sysid && s.compid == compid) {
            return &s;
        }
    }
    return nullptr;
}

// Replay protection: a known stream must move forward; a new stream must be recent
// and find a free slot.
bool accept_timestamp(mavlink_signing_t* signing, mavlink_signing_streams_t* streams,
                      uint8_t link_id, uint8_t sysid, uint8_t compid, uint64_t timestamp) {
    mavlink_signing_stream_t* stream =
        streams != nullptr ? find_stream(streams, link_id, sysid, compid) : nullptr;
    if (stream != nullptr) {
        // An equal stamp is refused too, which stops a repeated frame: after 100, another 100
        // fails and 101 passes.
        if (timestamp <= stream->timestamp) {
            return false;
        }
    } else {
        // The window is added to the received stamp rather than subtracted from the channel's,
        // which would wrap around in unsigned arithmetic while that stamp is still small.
        if (timestamp + MAVLINK_SIGNING_NEW_STREAM_WINDOW < signing->timestamp) {
            return false;
        }
        if (streams != nullptr) {
            if (streams->num_streams >= MAVLINK_MAX_SIGNING_STREAMS) {
                return false;
            }
            // A slot is claimed only after the window test, so a stale frame does not occupy one.
            stream = &streams->stream[streams->num_streams++];
            stream->link_id = link_id;
            stream->sysid = sysid;
            stream->compid = compid;
        }
    }
    if (stream != nullptr) {
        stream->timestamp = timestamp;
    }
    // Moves forward only, so the next outgoing frame is stamped no earlier than the latest
    // accepted one.
    if (timestamp > signing->timestamp) {
        signing->timestamp = timestamp;
    }
    return true;
}

}  // namespace

void mavlink_sign_frame(mavlink_signing_t* signing, const uint8_t* header, const uint8_t* payload,
                        uint8_t payload_len, const uint8_t* checksum, uint8_t* block) {
    // Link id and time stamp must be written before hashing, which reads them back from block. The
    // layout is byte 0 link id, bytes 1 to 6 time stamp, bytes 7 to 12 signature.
    block[0] = signing->link_id;
    store_timestamp(block + 1, signing->timestamp);
    signing->timestamp++;
    compute_signature(signing->secret_key, header, payload, payload_len, checksum, block,
                      block + 1 + TIMESTAMP_LEN);
}

bool mavlink_check_signature(mavlink_signing_t* signing, mavlink_signing_streams_t* streams,
                             const uint8_t* frame, uint8_t payload_len) {
    // The offsets follow from the payload length: with 9 payload bytes the checksum starts at 19,
    // the block at 21 and the signature at 28.
    const uint8_t* payload = frame + MAVLINK_V2_HEADER_LEN;
    const uint8_t* checksum = payload + payload_len;
    const uint8_t* block = checksum + MAVLINK_CHECKSUM_LEN;
    uint8_t expected[MAVLINK_SIGNATURE_LEN];
    compute_signature(signing->secret_key, frame, payload, payload_len, checksum, block, expected);
    // Returning here leaves streams and time stamps untouched by a frame that was not signed with
    // this key.
    if (!same_signature(expected, block + 1 + TIMESTAMP_LEN)) {
        return false;
    }
    const uint8_t sysid = frame[5];
    const uint8_t compid = frame[6];
    return accept_timestamp(signing, streams, block[0], sysid, compid, load_timestamp(block + 1));
}
