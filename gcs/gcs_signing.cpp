// Message signing: the key record in the keys storage area, SETUP_SIGNING, each
// MAVLink 2 channel's signing state, the unsigned frames a signing channel still takes
// and the signing time stamp that only moves forward, across restarts too.
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/storage/storage_manager.h"
#include "gcs/gcs.h"

mavlink_signing_streams_t GCS_MAVLINK::signing_streams;
uint32_t GCS_MAVLINK::last_signing_save_ms;

static_assert(sizeof(GCS_MAVLINK::SigningKey) == 48, "the key record is 48 bytes");

namespace {

// A restart signs one minute past the stored time stamp, so that frames signed before
// the restart (up to the last save) cannot be replayed.
constexpr uint64_t RESTART_TIMESTAMP_STEP = 6000000;
constexpr uint32_t TIMESTAMP_SAVE_INTERVAL_MS = 30000;
constexpr uint64_t UNIX_SECONDS_AT_2015 = 1420070400ULL;
constexpr uint64_t TIMESTAMP_UNITS_PER_SECOND = 100000;

const StorageAccess &signing_storage()
{
    static const StorageAccess storage(StorageManager::AREA_KEYS);
    return storage;
}

bool all_zero(const uint8_t *bytes, size_t n)
{
    uint8_t any = 0;
    for (size_t i = 0; i < n; i++) {
        any = uint8_t(any | bytes[i]);
    }
    return any == 0;
}

// Wipes a copy of the key once it is no longer needed; volatile so that the stores are
// not optimised away.
void wipe(GCS_MAVLINK::SigningKey &key)
{
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(&key);
    for (size_t i = 0; i < sizeof(key); i++) {
        p[i] = 0;
    }
}

}  // namespace

bool GCS_MAVLINK::signing_key_save(const SigningKey &key)
{
    if (signing_storage().size() < sizeof(key)) {
        return false;
    }
    return signing_storage().write_block(0, &key, sizeof(key));
}

bool GCS_MAVLINK::signing_key_load(SigningKey &key)
{
    if (signing_storage().size() < sizeof(key)) {
        return false;
    }
    return signing_storage().read_block(&key, 0, sizeof(key)) && key.magic == SIGNING_KEY_MAGIC;
}

bool GCS_MAVLINK::runs_mavlink2() const
{
    return port_state.protocol == PROTOCOL_MAVLINK2 || port_state.protocol == PROTOCOL_MAVLINK2_ALT;
}

void GCS_MAVLINK::load_signing_key()
{
    SigningKey key;
    if (!signing_key_load(key)) {
        wipe(key);
        return;
    }
    memcpy(signing.secret_key, key.secret_key, sizeof(signing.secret_key));
    signing.link_id = uint8_t(chan);
    signing.timestamp = key.timestamp + RESTART_TIMESTAMP_STEP;
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    signing.accept_unsigned_callback = accept_unsigned_callback;

    if (key.timestamp == 0 && all_zero(key.secret_key, sizeof(key.secret_key))) {
        status.signing = nullptr;
        status.signing_streams = nullptr;
    } else {
        status.signing = &signing;
        status.signing_streams = &signing_streams;
    }
    wipe(key);
}

// The USB console stays usable unsigned (it is a local cable), and a radio's own status
// frames cannot be signed by it.
bool GCS_MAVLINK::accept_unsigned_callback(const mavlink_status_t *rx_status, uint32_t msgid)
{
    if (rx_status != nullptr && rx_status == mavlink_get_channel_status(MAVLINK_COMM_0)) {
        return true;
    }
    return msgid == MAVLINK_MSG_ID_RADIO_STATUS || msgid == MAVLINK_MSG_ID_RADIO;
}

void GCS_MAVLINK::handle_setup_signing(const mavlink_message_t &msg)
{
    if (hal.util != nullptr && hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Won't setup signing when armed");
        return;
    }
    mavlink_setup_signing_t packet;
    mavlink_msg_setup_signing_decode(&msg, &packet);

    SigningKey key{};
    key.magic = SIGNING_KEY_MAGIC;
    key.timestamp = packet.initial_timestamp;
    memcpy(key.secret_key, packet.secret_key, sizeof(key.secret_key));
    const bool saved = signing_key_save(key);
    wipe(key);
    volatile uint8_t *in = packet.secret_key;
    for (size_t i = 0; i < sizeof(packet.secret_key); i++) {
        in[i] = 0;
    }
    if (!saved) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Failed to save signing key");
        return;
    }
    // A MAVLink 1 port cannot carry signatures: it would refuse the unsigned frames
    // that are its only traffic.
    for (uint8_t i = 0; i < gcs().num_gcs(); i++) {
        GCS_MAVLINK *link = gcs().chan(i);
        if (link != nullptr && link->runs_mavlink2()) {
            link->load_signing_key();
        }
    }
}

void GCS_MAVLINK::save_signing_timestamp(bool force)
{
    const uint32_t now = NV_HAL::millis();
    if (!force && now - last_signing_save_ms < TIMESTAMP_SAVE_INTERVAL_MS) {
        return;
    }
    last_signing_save_ms = now;

    SigningKey key;
    if (!signing_key_load(key)) {
        wipe(key);
        return;
    }
    uint64_t newest = 0;
    for (uint8_t i = 0; i < gcs().num_gcs(); i++) {
        const GCS_MAVLINK *link = gcs().chan(i);
        if (link != nullptr && link->status.signing != nullptr && link->status.signing->timestamp > newest) {
            newest = link->status.signing->timestamp;
        }
    }
    if (newest > key.timestamp) {
        key.timestamp = newest;
        signing_key_save(key);
    }
    wipe(key);
}

void GCS_MAVLINK::update_signing_timestamp(uint64_t unix_time_us)
{
    uint64_t seconds = unix_time_us / 1000000ULL;
    if (seconds > UNIX_SECONDS_AT_2015) {
        seconds -= UNIX_SECONDS_AT_2015;
    }
    const uint64_t timestamp = seconds * TIMESTAMP_UNITS_PER_SECOND;
    GCS *front = GCS::get_singleton();
    if (front == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < front->num_gcs(); i++) {
        GCS_MAVLINK *link = front->chan(i);
        if (link != nullptr && link->status.signing != nullptr && link->status.signing->timestamp < timestamp) {
            link->status.signing->timestamp = timestamp;
        }
    }
    save_signing_timestamp(true);
}
