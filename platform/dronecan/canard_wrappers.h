#pragma once

// Typed publishers, subscribers, clients and servers of DroneCAN messages on a transport
// (`Canard::Interface`). A message type is one of the generated structs: it names its data
// type id, signature, largest size, encoder and decoder, and a service request names its
// response type and the other way round. Payloads are encoded for classic CAN.
//
// Subscribers, clients and servers put themselves on the handler list of their transport's
// driver index when built and take themselves off when destroyed. They are built before
// the transport's thread starts receiving and live as long as it runs, so the lists need
// no lock of their own.

#include <stdint.h>

#include "platform/dronecan/canard.h"

namespace Canard {

constexpr uint8_t DEFAULT_PRIORITY = 16;
constexpr uint32_t DEFAULT_TIMEOUT_MS = 1000;
// Driver indexes with handler lists.
constexpr uint8_t MAX_DRIVERS = 2;

// A transfer as the typed wrappers hand it to a transport.
struct Transfer {
    CanardTransferType transfer_type;
    uint64_t data_type_signature;
    uint16_t data_type_id;
    uint8_t *inout_transfer_id;
    uint8_t priority;
    const uint8_t *payload;
    uint16_t payload_len;
    uint32_t timeout_ms;
};

// A transport: what the wrappers send through.
class Interface {
public:
    explicit Interface(uint8_t driver_index) : index(driver_index) {}
    virtual ~Interface() = default;
    Interface(const Interface &) = delete;
    Interface &operator=(const Interface &) = delete;

    virtual bool broadcast(const Transfer &transfer) = 0;
    virtual bool request(uint8_t destination_node_id, const Transfer &transfer) = 0;
    virtual bool respond(uint8_t destination_node_id, const Transfer &transfer) = 0;
    virtual uint8_t get_node_id() const = 0;

    uint8_t get_index() const { return index; }

private:
    const uint8_t index;
};

// Called with each received message of type T.
template <typename T>
class Callback {
public:
    virtual void operator()(const CanardRxTransfer &transfer, const T &msg) = 0;

protected:
    ~Callback() = default;
};

// A member function of an object as a callback.
template <typename C, typename T>
class ObjCallback : public Callback<T> {
public:
    using Method = void (C::*)(const CanardRxTransfer &transfer, const T &msg);
    ObjCallback(C *object, Method method) : obj(object), fn(method) {}
    void operator()(const CanardRxTransfer &transfer, const T &msg) override { (obj->*fn)(transfer, msg); }

private:
    C *obj;
    Method fn;
};

// The handlers of one driver index, by transfer type and data type id.
class HandlerList {
public:
    HandlerList(CanardTransferType transfer_type, uint16_t data_type_id, uint64_t signature, uint8_t driver_index);
    virtual ~HandlerList();
    HandlerList(const HandlerList &) = delete;
    HandlerList &operator=(const HandlerList &) = delete;

    // Whether a handler of this driver index takes the type; gives its signature.
    static bool accept_transfer(uint8_t driver_index, uint16_t data_type_id, CanardTransferType transfer_type,
                                uint64_t &signature);
    // Hands a completed transfer to every handler of its type.
    static void deliver(uint8_t driver_index, const CanardRxTransfer &transfer);

protected:
    virtual void handle(const CanardRxTransfer &transfer) = 0;

private:
    static HandlerList *&head(uint8_t driver_index, CanardTransferType transfer_type);

    HandlerList *next = nullptr;
    const CanardTransferType type;
    const uint16_t id;
    const uint64_t sig;
    const uint8_t index;
};

// A message encoded for classic CAN.
template <typename T>
struct Encoded {
    explicit Encoded(const T &msg) : len(uint16_t(T::encode(&msg, buffer, true))) {}
    uint8_t buffer[T::MAX_SIZE > 0 ? T::MAX_SIZE : 1];
    const uint16_t len;
};

// A handler of transfers of type T: decodes them and hands them to its callback; a
// malformed payload is dropped.
template <typename T>
class TypedHandler : public HandlerList {
public:
    TypedHandler(CanardTransferType transfer_type, Callback<T> &callback, uint8_t driver_index)
        : HandlerList(transfer_type, T::ID, T::SIGNATURE, driver_index), cb(callback)
    {
    }

protected:
    void handle(const CanardRxTransfer &transfer) override
    {
        T msg;
        if (!T::decode(transfer.payload, transfer.payload_len, &msg, true)) {
            cb(transfer, msg);
        }
    }

private:
    Callback<T> &cb;
};

// Sends messages of type T.
template <typename T>
class Publisher {
public:
    explicit Publisher(Interface &transport) : iface(transport) {}

    void set_priority(uint8_t p) { priority = p; }
    void set_timeout_ms(uint32_t ms) { timeout_ms = ms; }

    bool broadcast(const T &msg)
    {
        const Encoded<T> e(msg);
        const Transfer t{CanardTransferTypeBroadcast, T::SIGNATURE, T::ID, &transfer_id, priority, e.buffer, e.len,
                         timeout_ms};
        return iface.broadcast(t);
    }

private:
    Interface &iface;
    uint8_t transfer_id = 0;
    uint8_t priority = DEFAULT_PRIORITY;
    uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
};

// Receives messages of type T.
template <typename T>
class Subscriber : public TypedHandler<T> {
public:
    Subscriber(Callback<T> &callback, uint8_t driver_index)
        : TypedHandler<T>(CanardTransferTypeBroadcast, callback, driver_index)
    {
    }
};

// Answers requests of type Req with responses of Req::Response.
template <typename Req>
class Server : public TypedHandler<Req> {
public:
    using Resp = typename Req::Response;

    Server(Interface &transport, Callback<Req> &callback)
        : TypedHandler<Req>(CanardTransferTypeRequest, callback, transport.get_index()), iface(transport)
    {
    }

    void set_timeout_ms(uint32_t ms) { timeout_ms = ms; }

    // Answers `request` with its transfer id and priority.
    bool respond(const CanardRxTransfer &request, const Resp &msg)
    {
        const Encoded<Resp> e(msg);
        uint8_t transfer_id = request.transfer_id;
        const Transfer t{CanardTransferTypeResponse, Resp::SIGNATURE, Resp::ID, &transfer_id, request.priority,
                         e.buffer, e.len, timeout_ms};
        return iface.respond(request.source_node_id, t);
    }

private:
    Interface &iface;
    uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
};

// Sends requests of Resp::Request and receives the responses of type Resp. Each
// destination has its own transfer-id counter.
template <typename Resp>
class Client : public TypedHandler<Resp> {
public:
    using Req = typename Resp::Request;

    Client(Interface &transport, Callback<Resp> &callback)
        : TypedHandler<Resp>(CanardTransferTypeResponse, callback, transport.get_index()), iface(transport)
    {
    }

    void set_priority(uint8_t p) { priority = p; }
    void set_timeout_ms(uint32_t ms) { timeout_ms = ms; }

    bool request(uint8_t destination_node_id, const Req &msg)
    {
        if (destination_node_id > CANARD_MAX_NODE_ID) {
            return false;
        }
        const Encoded<Req> e(msg);
        const Transfer t{CanardTransferTypeRequest, Req::SIGNATURE, Req::ID, &transfer_ids[destination_node_id],
                         priority, e.buffer, e.len, timeout_ms};
        return iface.request(destination_node_id, t);
    }

private:
    Interface &iface;
    uint8_t transfer_ids[CANARD_MAX_NODE_ID + 1] = {};
    uint8_t priority = DEFAULT_PRIORITY;
    uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
};

}  // namespace Canard
