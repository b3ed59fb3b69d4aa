#pragma once

#include <cstdarg>
#include <cstdint>

#include "board/hal/printf_format.h"
#include "board/hal/semaphores.h"

class ExpandingString;

namespace NV_HAL {

// One CAN frame: a 29-bit or 11-bit identifier with its format flags, up to 8 data bytes.
struct CANFrame {
    static constexpr uint32_t FlagEFF = 1U << 31;  // extended (29-bit) identifier
    static constexpr uint32_t FlagRTR = 1U << 30;  // remote transmission request
    static constexpr uint32_t FlagERR = 1U << 29;  // error frame
    static constexpr uint32_t MaskStdID = 0x000007FFU;
    static constexpr uint32_t MaskExtID = 0x1FFFFFFFU;
    static constexpr uint8_t MaxDataLen = 8;

    uint32_t id = 0;
    uint8_t data[MaxDataLen] = {};
    uint8_t dlc = 0;
    bool canfd = false;

    CANFrame() = default;
    // Copies 1 to 8 bytes and zeroes the rest; any other length gives an empty frame body.
    CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame = false);

    bool operator==(const CANFrame &other) const;

    bool isExtended() const { return (id & FlagEFF) != 0; }
    bool isRemoteTransmissionRequest() const { return (id & FlagRTR) != 0; }
    bool isErrorFrame() const { return (id & FlagERR) != 0; }
    bool isCanFDFrame() const { return canfd; }

    // Whether this frame wins bus arbitration against `rhs`.
    bool priorityHigherThan(const CANFrame &rhs) const;

    // The data length code of a byte count and back, on the CAN FD length table.
    static uint8_t dataLengthToDlc(uint8_t data_length);
    static uint8_t dlcToDataLength(uint8_t dlc);
};

// A CAN interface: sends frames into the controller and hands received frames, with their
// time stamps, to the CAN thread.
class CANIface {
public:
    enum OperatingMode : uint8_t {
        PassThroughMode = 0,
        NormalMode = 1,
        SilentMode = 2,
        FilteredMode = 3,
    };

    // Flags of a sent or received frame.
    using CanIOFlags = uint16_t;
    static constexpr CanIOFlags Loopback = 1;           // an own frame, seen again when sent
    static constexpr CanIOFlags AbortOnError = 2;       // give the frame up at a bus error
    static constexpr CanIOFlags IsForwardedFrame = 4;   // injected by the ground station

    // One received frame in the receive queue.
    struct CanRxItem {
        uint64_t timestamp_us;
        CanIOFlags flags;
        CANFrame frame;
    };

    struct CanFilterConfig {
        uint32_t id;
        uint32_t mask;
    };

    // Statistics of the interface; all counters wrap.
    struct bus_stats_t {
        uint32_t tx_requests;
        uint32_t tx_rejected;
        uint32_t tx_overflow;   // no free mailbox
        uint32_t tx_success;
        uint32_t tx_timedout;
        uint32_t tx_abort;
        uint32_t rx_received;
        uint32_t rx_overflow;
        uint32_t rx_errors;
        uint32_t num_busoff_err;
        uint32_t num_events;
        uint32_t esr;           // the last error-status register value seen
        uint64_t last_transmit_us;  // the last completed transmission, 0 before the first
    };

    // Called with the interface number for every frame sent or received, except the
    // frames injected by the ground station.
    struct FrameCallback {
        void *object = nullptr;
        void (*function)(void *object, uint8_t iface, const CANFrame &frame) = nullptr;
        bool empty() const { return function == nullptr; }
    };

    virtual ~CANIface() = default;

    virtual bool init(uint32_t bitrate, uint32_t fdbitrate, OperatingMode mode)
    {
        (void)fdbitrate;
        return init(bitrate, mode);
    }
    virtual bool init(uint32_t bitrate, OperatingMode mode) = 0;

    // Waits up to `timeout_us` until a frame can be read (when `read` is asked) or
    // `pending_tx` can be written (when `write` is asked), and sets the two flags to what
    // is possible. False when neither was asked for.
    virtual bool select(bool &read, bool &write, const CANFrame *pending_tx, uint64_t timeout_us) = 0;
    // The semaphore signalled on every receive and transmit completion.
    virtual bool set_event_handle(BinarySemaphore *handle) = 0;

    // 1 when the frame was placed, 0 when there is no room, -1 for a frame that cannot be
    // sent. `tx_deadline` is the time (us since boot) after which the frame is stale; 0 for
    // none. This base part reports the frame to the frame callback, or queues a forwarded
    // frame for the receive side.
    virtual int16_t send(const CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags);
    // 1 with the oldest received frame, 0 when none waits. This base part reports the
    // frame to the frame callback.
    virtual int16_t receive(CANFrame &frame, uint64_t &timestamp_us, CanIOFlags &flags);

    virtual bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) = 0;
    virtual uint16_t getNumFilters() const = 0;
    virtual uint32_t getErrorCount() const = 0;
    // Appends the statistics page.
    virtual void get_stats(ExpandingString &text) = 0;
    virtual const bus_stats_t *get_statistics() const = 0;
    virtual bool is_busoff() const = 0;
    virtual void flush_tx() {}
    virtual void clear_rx() = 0;
    virtual bool is_initialized() const = 0;
    // A null callback removes the registered one.
    virtual bool register_frame_callback(const FrameCallback &callback)
    {
        frame_callback = callback;
        return true;
    }
    virtual int8_t get_iface_num() const = 0;
    virtual bool add_to_rx_queue(const CanRxItem &item) = 0;

protected:
    FrameCallback frame_callback;
};

static_assert(sizeof(CANIface::CanRxItem) == 32, "the receive queue holds 32-byte records");

// The interface's diagnostic text goes to the CAN manager's text log, which installs itself
// here; levels 1 error, 2 warning, 3 info, 4 debug. Without a log the text is dropped.
using CanLogWriter = void (*)(uint8_t level, const char *tag, const char *fmt, va_list args);
void set_can_log_writer(CanLogWriter writer);
void can_log_text(uint8_t level, const char *tag, const char *fmt, ...) NV_PRINTF_FORMAT(3, 4);

}  // namespace NV_HAL
