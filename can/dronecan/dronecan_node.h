/*
 * Declares the object that ties one CAN driver index to what the node sends and receives. Calls
 * from other parts of the program leave state behind, such as output pulses or a pending parameter
 * request, and the private send and handle methods turn state into messages or take replies in.
 * Separate semaphores are declared beside the outputs, the parameter request and the parameter
 * save. Publishers, clients and the server are built on one CanardInterface while subscribers are
 * bound by driver index, so the order in which the members are declared matters.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "can/dronecan/canard_interface.h"
#include "can/dronecan/dronecan_dna_server.h"
#include "can/dronecan/dronecan_sensor_subscribers.h"
#include "can/manager/can_driver.h"
#include "can/manager/dronecan.h"
#include "core/param/param.h"
#include "dronecan/dronecan_msgs.h"
#include "io/esc_telem/esc_telem_backend.h"

// The flight controller's DroneCAN node on the CAN port. Its own thread announces the
// node (status, information), runs the node-id allocation server, publishes safety,
// arming and notification state and hardpoint commands, asks other nodes for their
// parameters, and turns ESC and actuator status into telemetry and log records; ESC
// commands leave from the main thread as soon as the outputs are computed.
class NV_DroneCAN_Node : public NV_DroneCAN, public NV_CANDriver, public NV_ESC_Telem_Backend {
public:
    static constexpr uint8_t NUM_OUTPUTS = 16;
    static constexpr uint8_t MAX_ESC_INDEX = 16;
    static constexpr uint8_t PARAM_NAME_SIZE = 93;  // up to 92 characters and the terminator
    static constexpr uint32_t PARAM_RESPONSE_TIMEOUT_MS = 100;

    // Bits of CAN_D1_UC_OPTION.
    enum Options : uint16_t {
        // Single bits, so options combine by OR: clearing the database and enabling statistics
        // together make 1 + 256 = 257. Bits 2, 5, 6 and 7 have no name here. The parameter is
        // saved as a number, so moving a bit would change the meaning of values already stored.
        DNA_CLEAR_DATABASE = 1U << 0,
        DNA_IGNORE_DUPLICATE_NODE = 1U << 1,
        DNA_IGNORE_UNHEALTHY_NODE = 1U << 3,
        USE_ACTUATOR_PWM = 1U << 4,
        ENABLE_STATS = 1U << 8,
    };

    explicit NV_DroneCAN_Node(uint8_t driver_index);
    // The callbacks below are built with `this`; a copied callback would still call into the node
    // it was copied from.
    NV_DroneCAN_Node(const NV_DroneCAN_Node &) = delete;
    NV_DroneCAN_Node &operator=(const NV_DroneCAN_Node &) = delete;

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(NV_HAL::CANIface *can_iface) override;
    bool add_11bit_driver(CANSensor *sensor) override;
    bool write_aux_frame(NV_HAL::CANFrame &out_frame, uint64_t timeout_us) override;

    // The node when `driver_index` is 0 and the port runs DroneCAN; else null.
    static NV_DroneCAN_Node *get_node(uint8_t driver_index);

    // Main thread, after the outputs are computed.
    void SRV_push_servos() override;
    void broadcast(const uavcan_equipment_hardpoint_Command &msg) override;
    void broadcast_lights(const uavcan_equipment_indication_LightsCommand &msg) override;
    void broadcast_beep(const uavcan_equipment_indication_BeepCommand &msg) override;
    bool broadcast_rtcm(const uavcan_equipment_gnss_RTCMStream &msg) override;

    // The caller supplies the text buffer and its size, at most 255 because the length is a
    // uint8_t.
    bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const override;

    // One request at a time; false while one is outstanding.
    bool get_parameter_on_node(uint8_t node_id, const char *name, ParamIntCallback *callback) override;
    // Has a record of its own, _param_save, beside the one for parameter reads. The reply comes
    // later, through handle_param_save_response, so the callback object has to outlive this call.
    bool save_parameters_on_node(uint8_t node_id, ParamSaveCallback *callback) override;
    bool send_reboot_request(uint8_t node_id) override;
    bool request_output_enable(uint8_t node_id, const mppt_OutputEnableRequest &req) override;

    // When CAN_D1_UC_OPTION has any of `options`, clears them, saves it and returns true.
    bool check_and_reset_option(uint16_t options);
    // A mask of several bits asks for any of them, not for all: with the parameter at 257, asking
    // for 3 gives 257 & 3 = 1, hence true. The cast from the signed parameter to uint16_t keeps
    // bit 15 a plain bit instead of extending it as a sign.
    bool option_is_set(uint16_t option) const { return (uint16_t(_options.get()) & option) != 0; }

    uint8_t get_driver_index() const override { return _driver_index; }
    CanardInterface &get_canard_iface() { return _canard_iface; }
    // Refers to the live member, so it is valid only as long as the node exists and shows later
    // changes.
    const uavcan_protocol_GetNodeInfoResponse &node_info() const { return _node_info; }

    // The heading of the notification state: 100 x the whole degrees of 360 - yaw.
    static uint16_t notify_heading(float yaw_deg);

    // The table through which NV_Param reaches the parameter members further down. It is static,
    // so one table serves the class and the offsets, not the table, tell nodes apart.
    static const NV_Param::GroupInfo var_info[];

private:
    // One pulse with two flags, because an output can be due as an ESC command, as an actuator
    // command or as both. Clearing one flag leaves the other command still due.
    struct OutputChannel {
        uint16_t pulse;
        bool esc_pending;
        bool servo_pending;
    };

    bool allocate_pool();
    // The [16] is not enforced, since an array parameter is really a pointer: the caller has to
    // provide at least 16 bytes. `len` is a reference, so the length can be handed back.
    bool init_unique_id(uint8_t uid[16], uint8_t &len);
    void apply_message_settings();
    void loop();

    // Every second, and the status at once.
    void send_node_status();
    void publish_node_status();
    void send_statistics();
    void SRV_send_esc();
    void SRV_send_actuator();
    void safety_state_send();
    void notify_state_send();
    void relay_hardpoint_send();
    void logging();
    // Keeps a node that never answers from blocking parameter reads for good, as
    // get_parameter_on_node refuses new requests while one is outstanding. For a request sent at
    // 5000 ms, the 100 ms limit falls at 5100.
    void check_parameter_timeout();
    void send_parameter_request();
    void send_parameter_save_request();
    uint64_t vehicle_state_word() const;

    // The handlers share the shape that Canard::ObjCallback expects: the transfer and the decoded
    // message. Both arrive by const reference, so whatever is needed after the return has to be
    // copied.
    void handle_button(const CanardRxTransfer &transfer, const norvane_indication_Button &msg);
    void handle_traffic_report(const CanardRxTransfer &transfer, const norvane_equipment_trafficmonitor_TrafficReport &msg);
    void handle_actuator_status(const CanardRxTransfer &transfer, const uavcan_equipment_actuator_Status &msg);
    void handle_esc_status(const CanardRxTransfer &transfer, const uavcan_equipment_esc_Status &msg);
    void handle_debug(const CanardRxTransfer &transfer, const uavcan_protocol_debug_LogMessage &msg);
    void handle_param_get_set_response(const CanardRxTransfer &transfer, const uavcan_protocol_param_GetSetResponse &msg);
    void handle_param_save_response(const CanardRxTransfer &transfer,
                                    const uavcan_protocol_param_ExecuteOpcodeResponse &msg);
    void handle_restart_node_response(const CanardRxTransfer &transfer, const uavcan_protocol_RestartNodeResponse &msg);
    void handle_output_enable_response(const CanardRxTransfer &transfer, const mppt_OutputEnableResponse &msg);
    // The reverse of the response handlers above: here another node asks and this one answers.
    void handle_node_info_request(const CanardRxTransfer &transfer, const uavcan_protocol_GetNodeInfoRequest &msg);

    // Parameters.
    NV_Int8 _node;
    // The two bitmasks are stored signed, while the working copies _servo_mask and _esc_mask are
    // unsigned; with bit 31 set the parameter reads as a negative number.
    NV_Int32 _servo_bm;
    NV_Int32 _esc_bm;
    NV_Int16 _servo_rate_hz;
    NV_Int16 _options;
    NV_Int16 _notify_state_hz;
    NV_Int8 _esc_offset;
    NV_Int16 _pool_size;
    NV_Int32 _esc_rv;
    NV_Int16 _relay_loop_hz;

    // Has to stay above the subscribers, whose initializers read it: members are initialized in
    // declaration order, and one declared earlier would get an indeterminate index.
    const uint8_t _driver_index;
    // Has to stay above the publishers, clients and server built on it. Destruction runs in
    // reverse order, so they go before the interface does.
    CanardInterface _canard_iface;
    NV_DroneCAN_DNA_Server _dna_server;
    // As a member, it is constructed with its own callbacks and subscribers before the body of the
    // node's constructor runs.
    NV_DroneCAN_SensorSubscribers _sensors;
    void *_mem_pool = nullptr;
    bool _initialized = false;
    // Room for 12 characters and the terminator.
    char _thread_name[13] = {};
    NV_HAL::CANIface *_ifaces[CanardInterface::MAX_INTERFACES] = {};
    uint8_t _num_ifaces = 0;

    // Valid indexes are 0 to 15, while the masks below have 32 bits: bit 20 of a mask has no entry
    // here, so code walking a mask has to stop at NUM_OUTPUTS.
    OutputChannel _outputs[NUM_OUTPUTS] = {};
    uint32_t _servo_mask = 0;
    uint32_t _esc_mask = 0;
    HAL_Semaphore _output_sem;
    uint32_t _esc_send_count = 0;
    uint32_t _srv_send_count = 0;
    uint32_t _fail_send_count = 0;

    uint32_t _node_status_last_send_ms = 0;
    uint32_t _safety_state_last_send_ms = 0;
    uint32_t _notify_state_last_send_ms = 0;
    // In microseconds, unlike its neighbours, so it wraps after about 71.6 minutes rather than
    // 49.7 days. An unsigned difference survives one wrap: from 4294967290 to 10 is 16.
    uint32_t _actuator_last_send_us = 0;
    uint32_t _relay_last_send_ms = 0;
    uint32_t _last_log_ms = 0;
    uint8_t _relay_last_index = 0;

    uavcan_protocol_NodeStatus _node_status{};
    uavcan_protocol_GetNodeInfoResponse _node_info{};

    // The one outstanding parameter request. `name` is an array inside the record, so the text is
    // held here and not in the caller's memory; `sent` tells a request still to go out from one
    // already on its way.
    struct {
        uint8_t node_id;
        char name[PARAM_NAME_SIZE];
        uavcan_protocol_param_Value value;
        bool sent;
        uint32_t request_ms;
        ParamIntCallback *callback;
    } _param_request{};
    HAL_Semaphore _param_sem;

    // A save goes out as an ExecuteOpcode request, which concerns the node's configuration as a
    // whole, hence an opcode in place of a name and value.
    struct {
        uint8_t node_id;
        uint8_t opcode;
        bool sent;
        ParamSaveCallback *callback;
    } _param_save{};
    HAL_Semaphore _param_save_sem;

    // Publishers.
    Canard::Publisher<uavcan_protocol_NodeStatus> _node_status_pub{_canard_iface};
    Canard::Publisher<dronecan_protocol_Stats> _stats_pub{_canard_iface};
    Canard::Publisher<dronecan_protocol_CanStats> _can_stats_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_esc_RawCommand> _esc_raw_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_actuator_ArrayCommand> _act_out_array_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_hardpoint_Command> _relay_hardpoint_pub{_canard_iface};
    Canard::Publisher<norvane_indication_SafetyState> _safety_state_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_safety_ArmingStatus> _arming_status_pub{_canard_iface};
    Canard::Publisher<norvane_indication_NotifyState> _notify_state_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_indication_LightsCommand> _rgb_led_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_indication_BeepCommand> _buzzer_pub{_canard_iface};
    Canard::Publisher<uavcan_equipment_gnss_RTCMStream> _rtcm_stream_pub{_canard_iface};

    // Subscribers, clients and the server, each with its callback.
    Canard::ObjCallback<NV_DroneCAN_Node, norvane_indication_Button> _button_cb{this, &NV_DroneCAN_Node::handle_button};
    Canard::Subscriber<norvane_indication_Button> _button_sub{_button_cb, _driver_index};
    Canard::ObjCallback<NV_DroneCAN_Node, norvane_equipment_trafficmonitor_TrafficReport> _traffic_cb{
        this, &NV_DroneCAN_Node::handle_traffic_report};
    Canard::Subscriber<norvane_equipment_trafficmonitor_TrafficReport> _traffic_sub{_traffic_cb, _driver_index};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_equipment_actuator_Status> _actuator_status_cb{
        this, &NV_DroneCAN_Node::handle_actuator_status};
    Canard::Subscriber<uavcan_equipment_actuator_Status> _actuator_status_sub{_actuator_status_cb, _driver_index};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_equipment_esc_Status> _esc_status_cb{
        this, &NV_DroneCAN_Node::handle_esc_status};
    Canard::Subscriber<uavcan_equipment_esc_Status> _esc_status_sub{_esc_status_cb, _driver_index};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_protocol_debug_LogMessage> _debug_cb{this,
                                                                                      &NV_DroneCAN_Node::handle_debug};
    Canard::Subscriber<uavcan_protocol_debug_LogMessage> _debug_sub{_debug_cb, _driver_index};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_protocol_param_GetSetResponse> _param_get_set_res_cb{
        this, &NV_DroneCAN_Node::handle_param_get_set_response};
    // Typed by the response it receives, not by the request it sends.
    Canard::Client<uavcan_protocol_param_GetSetResponse> _param_get_set_client{_canard_iface, _param_get_set_res_cb};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_protocol_param_ExecuteOpcodeResponse> _param_save_res_cb{
        this, &NV_DroneCAN_Node::handle_param_save_response};
    Canard::Client<uavcan_protocol_param_ExecuteOpcodeResponse> _param_save_client{_canard_iface,
                                                                                   _param_save_res_cb};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_protocol_RestartNodeResponse> _restart_node_res_cb{
        this, &NV_DroneCAN_Node::handle_restart_node_response};
    Canard::Client<uavcan_protocol_RestartNodeResponse> _restart_node_client{_canard_iface, _restart_node_res_cb};
    Canard::ObjCallback<NV_DroneCAN_Node, mppt_OutputEnableResponse> _output_enable_res_cb{
        this, &NV_DroneCAN_Node::handle_output_enable_response};
    Canard::Client<mppt_OutputEnableResponse> _output_enable_client{_canard_iface, _output_enable_res_cb};
    Canard::ObjCallback<NV_DroneCAN_Node, uavcan_protocol_GetNodeInfoRequest> _node_info_req_cb{
        this, &NV_DroneCAN_Node::handle_node_info_request};
    Canard::Server<uavcan_protocol_GetNodeInfoRequest> _node_info_server{_canard_iface, _node_info_req_cb};
};
