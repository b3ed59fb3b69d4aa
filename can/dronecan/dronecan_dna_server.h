#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/common/bitmask.h"
#include "core/storage/storage_manager.h"
#include "dronecan/dronecan_msgs.h"
#include "platform/dronecan/canard_wrappers.h"

class CanardInterface;
class NV_DroneCAN_Node;

// The node-id allocation server of a DroneCAN node: it gives ids to nodes that ask for one
// anonymously, remembers in the CAN storage area which device (by a hash of its unique id)
// owns which id, checks every node on the bus against that record by its node information,
// keeps the bus health for the arming checks, and logs each node's identity once per log.
//
// Storage area 6, little-endian: the magic 0xAC01 at offset 0, then a 7-byte record for
// each node id 0..125 at 2 + 7 * id: six bytes of the unique-id hash and a CRC-8 of them.
class NV_DroneCAN_DNA_Server {
public:
    static constexpr uint16_t STORAGE_MAGIC = 0xAC01;
    static constexpr uint8_t MAX_NODE_ID = 125;
    static constexpr uint8_t NO_NODE_ID = 255;
    static constexpr uint32_t ALLOCATION_TIMEOUT_MS = 500;
    static constexpr uint32_t VERIFICATION_PERIOD_MS = 5000;

    enum ServerState : int8_t {
        HEALTHY = 0,
        FAILED_TO_ADD = -1,
        DUPLICATE_NODE = -2,
        STORAGE_FAILURE = -3,
        NODE_UNHEALTHY = -5,
    };

    struct NodeData {
        uint8_t hwid_hash[6];
        uint8_t crc;
    };

    NV_DroneCAN_DNA_Server(NV_DroneCAN_Node &node, CanardInterface &canard_iface, uint8_t driver_index);
    NV_DroneCAN_DNA_Server(const NV_DroneCAN_DNA_Server &) = delete;
    NV_DroneCAN_DNA_Server &operator=(const NV_DroneCAN_DNA_Server &) = delete;

    // Main thread, before the node's thread starts: loads the records (a blank or foreign
    // area is initialised) and records the own node; false when that fails.
    bool init(const uint8_t *own_unique_id, uint8_t own_unique_id_len, uint8_t own_node_id);
    // Every pass of the node's loop: one node's information is checked every 5 s.
    void verify_nodes();
    bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const;

    ServerState state() const { return server_state; }

    // The record operations; exposed for the storage layout's tests.
    static void getHash(NodeData &node_data, const uint8_t *unique_id, uint8_t size);
    bool readNodeData(NodeData &data, uint8_t node_id);
    bool writeNodeData(const NodeData &data, uint8_t node_id);
    bool isValidNodeDataAvailable(uint8_t node_id);
    bool addNodeIDForUniqueID(uint8_t node_id, const uint8_t *unique_id, uint8_t size);
    void freeNodeID(uint8_t node_id);
    uint8_t getNodeIDForUniqueID(const uint8_t *unique_id, uint8_t size);
    uint8_t findFreeNodeID(uint8_t preferred);
    void reset();

private:
    void handleAllocation(const CanardRxTransfer &transfer, const uavcan_protocol_dynamic_node_id_Allocation &msg);
    void handleNodeStatus(const CanardRxTransfer &transfer, const uavcan_protocol_NodeStatus &msg);
    void handleNodeInfo(const CanardRxTransfer &transfer, const uavcan_protocol_GetNodeInfoResponse &msg);
    void log_node_info(uint8_t node_id, const uavcan_protocol_GetNodeInfoResponse &msg);
    void check_node_record(uint8_t node_id, const uavcan_protocol_GetNodeInfoResponse &msg);
    void note_verified(uint8_t node_id);
    bool healthy_equals_verified() const;

    NV_DroneCAN_Node &_node;
    StorageAccess storage;
    mutable HAL_Semaphore storage_sem;

    Bitmask<128> node_storage_occupied;
    Bitmask<128> node_verified;
    Bitmask<128> node_seen;
    Bitmask<128> node_logged;
    Bitmask<128> node_healthy;

    ServerState server_state = HEALTHY;
    uint8_t fault_node_id = 0;
    char fault_node_name[16] = {};
    uint8_t self_node_id = 0;
    uint8_t curr_verifying_node = 0;
    bool nodeInfo_resp_rcvd = false;
    uint32_t last_verification_request_ms = 0;
    uint32_t last_logging_count = 0;
    uint8_t rcvd_unique_id[16] = {};
    uint8_t rcvd_unique_id_offset = 0;
    uint32_t last_alloc_msg_ms = 0;
    bool db_reset_done = false;

    Canard::Publisher<uavcan_protocol_dynamic_node_id_Allocation> allocation_pub;
    Canard::ObjCallback<NV_DroneCAN_DNA_Server, uavcan_protocol_dynamic_node_id_Allocation> allocation_cb{
        this, &NV_DroneCAN_DNA_Server::handleAllocation};
    Canard::Subscriber<uavcan_protocol_dynamic_node_id_Allocation> allocation_sub;
    Canard::ObjCallback<NV_DroneCAN_DNA_Server, uavcan_protocol_NodeStatus> node_status_cb{
        this, &NV_DroneCAN_DNA_Server::handleNodeStatus};
    Canard::Subscriber<uavcan_protocol_NodeStatus> node_status_sub;
    Canard::ObjCallback<NV_DroneCAN_DNA_Server, uavcan_protocol_GetNodeInfoResponse> node_info_cb{
        this, &NV_DroneCAN_DNA_Server::handleNodeInfo};
    Canard::Client<uavcan_protocol_GetNodeInfoResponse> node_info_client;
};
