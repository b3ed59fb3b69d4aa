/*
 * Gives out node ids on the bus and watches that each id stays with the hardware it was given to.
 * Storage holds one record per id, a hash of the node's unique id with a checksum, and the bitmap
 * node_storage_occupied mirrors which records are in use. Allocation messages and answers from
 * unknown nodes add records; status messages and the periodic verify_nodes ask nodes for their
 * unique id, which is compared with the record. What goes wrong lands in server_state with the
 * node concerned, and prearm_check turns that into a refusal. init must come first, as it fills
 * the bitmap and records the server's own id.
 */
#include "can/dronecan/dronecan_dna_server.h"

#include <stdio.h>
#include <string.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "can/dronecan/canard_interface.h"
#include "can/dronecan/dronecan_node.h"
#include "can/manager/can_manager.h"
#include "core/crc/crc.h"
#include "core/logger/logger.h"

namespace {

constexpr uint16_t MAGIC_OFFSET = 0;
constexpr uint16_t RECORDS_OFFSET = 2;
constexpr uint8_t UNIQUE_ID_SIZE = 16;
constexpr uint64_t FNV_OFFSET_BASIS = 0xCBF29CE484222325ULL;
constexpr const char *LOG_TAG = "DroneCAN";

uint16_t record_offset(uint8_t node_id)
{
    // Records lie back to back after the magic word, with a slot for id 0 as well. A change in the
    // size of NodeData would move every stored record but the first.
    return uint16_t(RECORDS_OFFSET + sizeof(NV_DroneCAN_DNA_Server::NodeData) * node_id);
}

bool hash_is_zero(const NV_DroneCAN_DNA_Server::NodeData &data)
{
    for (uint8_t b : data.hwid_hash) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

uint64_t u64_of(const uint8_t *bytes)
{
    uint64_t v = 0;
    // Copied rather than cast, because the bytes need not be aligned for a 64-bit read; the result
    // follows the processor's byte order.
    memcpy(&v, bytes, sizeof(v));
    return v;
}

}  // namespace

NV_DroneCAN_DNA_Server::NV_DroneCAN_DNA_Server(NV_DroneCAN_Node &node, CanardInterface &canard_iface,
                                               uint8_t driver_index)
    : _node(node),
      storage(StorageManager::AREA_CAN_DNA),
      allocation_pub(canard_iface),
      allocation_sub(allocation_cb, driver_index),
      node_status_sub(node_status_cb, driver_index),
      node_info_client(canard_iface, node_info_cb)
{
    node_info_client.set_priority(Canard::DEFAULT_PRIORITY);
    node_info_client.set_timeout_ms(Canard::DEFAULT_TIMEOUT_MS);
}

// --- Records ------------------------------------------------------------------------

void NV_DroneCAN_DNA_Server::getHash(NodeData &node_data, const uint8_t *unique_id, uint8_t size)
{
    // Fills in the hash alone; the caller must set the checksum before the record is written.
    uint64_t hash = FNV_OFFSET_BASIS;
    hash_fnv_1a(size, unique_id, hash);
    // Folded to 56 bits; the record keeps the low 48.
    hash ^= hash >> 56;
    hash &= 0x00FFFFFFFFFFFFFFULL;
    for (uint8_t i = 0; i < sizeof(node_data.hwid_hash); i++) {
        // Lowest byte first: the low 48 bits 0x665544332211 are stored as 11 22 33 44 55 66.
        node_data.hwid_hash[i] = uint8_t(hash >> (8 * i));
    }
}

bool NV_DroneCAN_DNA_Server::readNodeData(NodeData &data, uint8_t node_id)
{
    // An id out of range is the caller's mistake and leaves server_state alone; only a failed
    // storage access below changes it.
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(storage_sem);
    if (!storage.read_block(&data, record_offset(node_id), sizeof(data))) {
        server_state = STORAGE_FAILURE;
        return false;
    }
    return true;
}

bool NV_DroneCAN_DNA_Server::writeNodeData(const NodeData &data, uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(storage_sem);
    if (!storage.write_block(record_offset(node_id), &data, sizeof(data))) {
        server_state = STORAGE_FAILURE;
        return false;
    }
    return true;
}

bool NV_DroneCAN_DNA_Server::isValidNodeDataAvailable(uint8_t node_id)
{
    NodeData data;
    if (!readNodeData(data, node_id)) {
        return false;
    }
    // A cleared record is all zeros, so the zero test rejects it even where its checksum agrees.
    return crc_crc8(data.hwid_hash, sizeof(data.hwid_hash)) == data.crc && !hash_is_zero(data);
}

bool NV_DroneCAN_DNA_Server::addNodeIDForUniqueID(uint8_t node_id, const uint8_t *unique_id, uint8_t size)
{
    NodeData data;
    getHash(data, unique_id, size);
    data.crc = crc_crc8(data.hwid_hash, sizeof(data.hwid_hash));
    if (!writeNodeData(data, node_id)) {
        // Replaces the STORAGE_FAILURE that writeNodeData may have set, so that the arming message
        // can name the node.
        server_state = FAILED_TO_ADD;
        fault_node_id = node_id;
        return false;
    }
    // Set only after the write succeeded, as lookups take a set bit to mean that a record can be
    // read.
    node_storage_occupied.set(node_id);
    return true;
}

void NV_DroneCAN_DNA_Server::freeNodeID(uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return;
    }
    // An id out of range has returned above. The zeroed record fails validation at the next start,
    // and the cleared bit hides it from lookups and frees the id right now.
    const NodeData zero{};
    writeNodeData(zero, node_id);
    node_storage_occupied.clear(node_id);
}

uint8_t NV_DroneCAN_DNA_Server::getNodeIDForUniqueID(const uint8_t *unique_id, uint8_t size)
{
    NodeData wanted;
    getHash(wanted, unique_id, size);
    // The index is signed so that the loop can end after id 0; an unsigned one would wrap and
    // never fall below zero.
    for (int id = MAX_NODE_ID; id >= 0; id--) {
        // The bitmap spares a storage read for each unused id.
        if (!node_storage_occupied.get(uint16_t(id))) {
            continue;
        }
        NodeData data;
        if (!readNodeData(data, uint8_t(id))) {
            // A failed read looks like "not found" to the caller; the difference shows only in
            // server_state.
            return NO_NODE_ID;
        }
        if (memcmp(data.hwid_hash, wanted.hwid_hash, sizeof(data.hwid_hash)) == 0) {
            return uint8_t(id);
        }
    }
    return NO_NODE_ID;
}

// Ids 126 and 127 belong to maintenance tools: a preference above 125 starts at 125.
uint8_t NV_DroneCAN_DNA_Server::findFreeNodeID(uint8_t preferred)
{
    // A preference of 0 means the node has none.
    const uint8_t start = preferred == 0 || preferred > MAX_NODE_ID ? MAX_NODE_ID : preferred;
    // Searches upward from the preference, then downward: with 50 to 52 taken, a wish for 50 gets
    // 53. Without a preference the first candidates are 125, 124, 123 and so on.
    for (uint8_t id = start; id <= MAX_NODE_ID; id++) {
        if (!node_storage_occupied.get(id)) {
            return id;
        }
    }
    // Stops at 1, because id 0 marks a node that has no id yet.
    for (uint8_t id = start; id >= 1; id--) {
        if (!node_storage_occupied.get(id)) {
            return id;
        }
    }
    return NO_NODE_ID;
}

void NV_DroneCAN_DNA_Server::reset()
{
    node_storage_occupied.clearall();
    const NodeData zero{};
    for (uint8_t id = 0; id <= MAX_NODE_ID; id++) {
        writeNodeData(zero, id);
    }
    WITH_SEMAPHORE(storage_sem);
    // Written after the records: if a wrong magic word brought us here and power fails during the
    // loop, the word is still wrong and the next start clears everything again.
    if (!storage.write_uint16(MAGIC_OFFSET, STORAGE_MAGIC)) {
        server_state = STORAGE_FAILURE;
    }
}

// --- Start-up -----------------------------------------------------------------------

bool NV_DroneCAN_DNA_Server::init(const uint8_t *own_unique_id, uint8_t own_unique_id_len, uint8_t own_node_id)
{
    // Set before the first storage access, so that a failure met during the scan is not
    // overwritten.
    server_state = HEALTHY;
    for (uint8_t id = 0; id <= MAX_NODE_ID; id++) {
        if (isValidNodeDataAvailable(id)) {
            node_storage_occupied.set(id);
        }
    }
    uint16_t magic = 0;
    {
        // The inner scope gives the lock back before reset(), which takes it for each record on
        // its own.
        WITH_SEMAPHORE(storage_sem);
        if (!storage.read_block(&magic, MAGIC_OFFSET, sizeof(magic))) {
            server_state = STORAGE_FAILURE;
        }
    }
    if (magic != STORAGE_MAGIC) {
        reset();
    }
    // The option is cleared as it is read, so one request wipes the database once and not at each
    // start.
    if (_node.check_and_reset_option(NV_DroneCAN_Node::DNA_CLEAR_DATABASE)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "UC DNA database reset");
        reset();
        db_reset_done = true;
    }
    // The server's own record must match its present id. If the id was changed from 10 to 12, the
    // lookup returns 10, the whole database is cleared and the hardware is recorded under 12. The
    // same happens when it has no record at all.
    if (getNodeIDForUniqueID(own_unique_id, own_unique_id_len) != own_node_id) {
        // A database already cleared since this object was made is not cleared again; then only
        // the own record is added.
        if (!db_reset_done) {
            reset();
            db_reset_done = true;
        }
        if (!addNodeIDForUniqueID(own_node_id, own_unique_id, own_unique_id_len)) {
            return false;
        }
    }
    if (own_node_id <= MAX_NODE_ID) {
        // The server does not wait for its own status or answer. All three bits are set together
        // so that its healthy and verified bits agree, as healthy_equals_verified requires.
        node_seen.set(own_node_id);
        node_verified.set(own_node_id);
        node_healthy.set(own_node_id);
    }
    self_node_id = own_node_id;
    return true;
}

// --- Verification -------------------------------------------------------------------

void NV_DroneCAN_DNA_Server::verify_nodes()
{
    const uint32_t now = NV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps. Each pass beyond
    // this point asks at most one node.
    if (now - last_verification_request_ms < VERIFICATION_PERIOD_MS) {
        return;
    }
    if (const NV_Logger *logger = NV_Logger::get_singleton()) {
        // A new log has begun: forgetting who was logged lets each node's details be written into
        // it again.
        if (logger->get_log_counter() != last_logging_count) {
            last_logging_count = logger->get_log_counter();
            node_logged.clearall();
        }
    }
    if (curr_verifying_node == self_node_id) {
        // The server's own id counts as answered, so its verified bit is never cleared below.
        nodeInfo_resp_rcvd = true;
    } else if (!nodeInfo_resp_rcvd && node_verified.get(curr_verifying_node)) {
        // It did not answer since the last round: it is verified again when it does.
        node_verified.clear(curr_verifying_node);
    }
    // Moves on to the next seen node in a circle, from 125 back to 0. If there is none, the 126
    // steps end on the id it started from.
    for (uint8_t step = 0; step <= MAX_NODE_ID; step++) {
        curr_verifying_node = uint8_t((curr_verifying_node + 1) % (MAX_NODE_ID + 1));
        if (curr_verifying_node != self_node_id && curr_verifying_node != 0 && node_seen.get(curr_verifying_node)) {
            break;
        }
    }
    if (node_storage_occupied.get(curr_verifying_node)) {
        node_info_client.request(curr_verifying_node, uavcan_protocol_GetNodeInfoRequest{});
        // From now until the next pass, only an answer from this node sets the flag again;
        // otherwise the node loses its verified bit.
        nodeInfo_resp_rcvd = false;
    }
    last_verification_request_ms = now;
}

void NV_DroneCAN_DNA_Server::note_verified(uint8_t node_id)
{
    node_verified.set(node_id);
    // Answers to requests made by handleNodeStatus also arrive here; they verify their node but do
    // not count as the answer of the one being polled.
    if (node_id == curr_verifying_node) {
        nodeInfo_resp_rcvd = true;
    }
}

bool NV_DroneCAN_DNA_Server::healthy_equals_verified() const
{
    for (uint16_t id = 0; id < 128; id++) {
        if (node_healthy.get(id) != node_verified.get(id)) {
            return false;
        }
    }
    return true;
}

// --- Handlers -----------------------------------------------------------------------

void NV_DroneCAN_DNA_Server::handleNodeStatus(const CanardRxTransfer &transfer, const uavcan_protocol_NodeStatus &msg)
{
    const uint8_t id = transfer.source_node_id;
    // Id 0 is an anonymous sender, and ids above the limit have no record.
    if (id == 0 || id > MAX_NODE_ID) {
        return;
    }
    if (msg.health == uavcan_protocol_NodeStatus::HEALTH_OK ||
        _node.option_is_set(NV_DroneCAN_Node::DNA_IGNORE_UNHEALTHY_NODE)) {
        node_healthy.set(id);
        // One good status is not enough to lift a fault: the healthy and verified sets must agree
        // for every id. A node that reports itself healthy but failed verification keeps them
        // apart, and the fault stands.
        if (healthy_equals_verified()) {
            server_state = HEALTHY;
        }
    } else {
        fault_node_id = id;
        server_state = NODE_UNHEALTHY;
        node_healthy.clear(id);
    }
    if (!node_verified.get(id)) {
        // Repeated with each status until the node is verified, so a lost answer needs no retry of
        // its own.
        node_info_client.request(id, uavcan_protocol_GetNodeInfoRequest{});
    }
    node_seen.set(id);
}

void NV_DroneCAN_DNA_Server::handleNodeInfo(const CanardRxTransfer &transfer,
                                            const uavcan_protocol_GetNodeInfoResponse &msg)
{
    const uint8_t id = transfer.source_node_id;
    if (id > MAX_NODE_ID) {
        return;
    }
    log_node_info(id, msg);
    check_node_record(id, msg);
}

void NV_DroneCAN_DNA_Server::log_node_info(uint8_t node_id, const uavcan_protocol_GetNodeInfoResponse &msg)
{
    NV_Logger *logger = NV_Logger::get_singleton();
    // The node is marked as logged only when logging runs, so an answer that comes too early does
    // not use up its entry.
    if (node_logged.get(node_id) || logger == nullptr || !logger->logging_started()) {
        return;
    }
    node_logged.set(node_id);
    char name[65] = {};
    // The buffer is zeroed and one byte longer than the most that is copied, so the name is always
    // terminated.
    memcpy(name, msg.name.data, msg.name.len < 64 ? msg.name.len : 64);
    // The arguments are variadic and must keep the number, order and types that the format letters
    // announce.
    logger->Write("CAND", "TimeUS,NodeId,UID1,UID2,Name,Major,Minor,Version", "s#------", "F-------", "QBQQZBBI",
                  NV_HAL::micros64(), node_id, u64_of(&msg.hardware_version.unique_id[0]),
                  u64_of(&msg.hardware_version.unique_id[8]), name, msg.software_version.major,
                  msg.software_version.minor, msg.software_version.vcs_commit);
}

void NV_DroneCAN_DNA_Server::check_node_record(uint8_t node_id, const uavcan_protocol_GetNodeInfoResponse &msg)
{
    const uint8_t *uid = msg.hardware_version.unique_id;
    // The id has an owner. The answering hardware must be the one on record; hardware recorded
    // elsewhere, or nowhere, is a duplicate.
    if (node_storage_occupied.get(node_id)) {
        const uint8_t recorded = getNodeIDForUniqueID(uid, UNIQUE_ID_SIZE);
        if (recorded == node_id) {
            // With duplicates ignored, a mismatch raises no fault, but the node is not marked as
            // verified either.
            note_verified(node_id);
        } else if (!_node.option_is_set(NV_DroneCAN_Node::DNA_IGNORE_DUPLICATE_NODE)) {
            server_state = DUPLICATE_NODE;
            fault_node_id = node_id;
            // Cut to 15 characters, which leaves room for the terminator and keeps the arming
            // message short.
            const uint8_t len = msg.name.len < 15 ? msg.name.len : 15;
            memcpy(fault_node_name, msg.name.data, len);
            fault_node_name[len] = '\0';
        }
        return;
    }
    // A node on an id nobody owns yet: the id becomes its own, and any other id it had
    // is given up.
    const uint8_t previous = getNodeIDForUniqueID(uid, UNIQUE_ID_SIZE);
    if (previous != NO_NODE_ID) {
        // Hardware recorded under 50 that now answers from 60 loses record 50 before 60 is
        // written, so a lookup by its unique id finds one record only.
        freeNodeID(previous);
    }
    if (addNodeIDForUniqueID(node_id, uid, UNIQUE_ID_SIZE)) {
        note_verified(node_id);
    }
}

void NV_DroneCAN_DNA_Server::handleAllocation(const CanardRxTransfer &transfer,
                                              const uavcan_protocol_dynamic_node_id_Allocation &msg)
{
    if (transfer.source_node_id != 0) {
        return;  // another allocator's answer
    }
    const uint32_t now = NV_HAL::millis();
    const uint32_t gap = now - last_alloc_msg_ms;
    // The 16 bytes arrive in pieces, for example 6, 6 and 4, which moves the offset to 6, 12 and
    // 16. A piece continues the sequence only if one has begun and the last was recent enough.
    if (rcvd_unique_id_offset > 0 && gap <= ALLOCATION_TIMEOUT_MS) {
        if (msg.first_part_of_unique_id) {
            // Another node starting in the middle of a sequence is left unanswered, so that its
            // bytes do not mix with those collected.
            return;
        }
        NV::can().log_text(NV_CANManager::LOG_DEBUG, LOG_TAG, "TIME: %ld  -- Accepting Followup part! %u\n",
                           long(now), unsigned(gap));
    } else {
        if (!msg.first_part_of_unique_id) {
            // A later piece without its beginning, or one that came too late, cannot be placed.
            return;
        }
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
        NV::can().log_text(NV_CANManager::LOG_DEBUG, LOG_TAG, "TIME: %ld  -- Accepting First part! %u\n", long(now),
                           unsigned(gap));
    }
    last_alloc_msg_ms = now;
    // A piece that would run past the buffer, such as 6 bytes at offset 12, ends the sequence
    // without an answer, and the next one must begin with a first part.
    if (rcvd_unique_id_offset + msg.unique_id.len > UNIQUE_ID_SIZE) {
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
        return;
    }
    memcpy(&rcvd_unique_id[rcvd_unique_id_offset], msg.unique_id.data, msg.unique_id.len);
    rcvd_unique_id_offset = uint8_t(rcvd_unique_id_offset + msg.unique_id.len);

    uavcan_protocol_dynamic_node_id_Allocation answer{};
    // An id of 0 means "go on": the answer repeats the bytes collected so far, by which the
    // requesting node recognises that its piece was received.
    answer.node_id = 0;
    answer.first_part_of_unique_id = false;
    answer.unique_id.len = rcvd_unique_id_offset;
    memcpy(answer.unique_id.data, rcvd_unique_id, rcvd_unique_id_offset);
    if (rcvd_unique_id_offset == UNIQUE_ID_SIZE) {
        // Hardware already on record gets its former id back, and its preference is not looked at.
        uint8_t id = getNodeIDForUniqueID(rcvd_unique_id, UNIQUE_ID_SIZE);
        if (id == NO_NODE_ID) {
            id = findFreeNodeID(msg.node_id);
            if (id == NO_NODE_ID) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "UC Node Alloc Failed!");
            } else if (!addNodeIDForUniqueID(id, rcvd_unique_id, UNIQUE_ID_SIZE)) {
                // Without a stored record the id is not given out, as the node would fail to be
                // recognised later.
                id = NO_NODE_ID;
            }
        }
        if (id != NO_NODE_ID) {
            answer.node_id = id;
        }
        // The sequence is complete, with or without an id, and the collector is free for the next
        // node.
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
    }
    allocation_pub.broadcast(answer);
}

// --- Arming -------------------------------------------------------------------------

bool NV_DroneCAN_DNA_Server::prearm_check(char *fail_msg, uint8_t fail_msg_len) const
{
    switch (server_state) {
    case HEALTHY:
        return true;
    case NODE_UNHEALTHY:
        // The option is read again here, so setting it lifts the refusal at once although
        // server_state still holds the fault.
        if (_node.option_is_set(NV_DroneCAN_Node::DNA_IGNORE_UNHEALTHY_NODE)) {
            return true;
        }
        snprintf(fail_msg, fail_msg_len, "Node %d unhealthy!", fault_node_id);
        return false;
    case STORAGE_FAILURE:
        snprintf(fail_msg, fail_msg_len, "Failed to access storage!");
        return false;
    case DUPLICATE_NODE:
        if (_node.option_is_set(NV_DroneCAN_Node::DNA_IGNORE_DUPLICATE_NODE)) {
            return true;
        }
        snprintf(fail_msg, fail_msg_len, "Duplicate Node %s../%d!", fault_node_name, fault_node_id);
        return false;
    case FAILED_TO_ADD:
        snprintf(fail_msg, fail_msg_len, "Failed to add Node %d!", fault_node_id);
        return false;
    }
    // Reached only by a value outside the listed states; arming is refused then, without a
    // message.
    return false;
}
