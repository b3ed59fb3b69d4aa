/*
 * Presents the console port to a USB host as a virtual serial port and puts raw console text into
 * the serial driver's queue. usb_initialise starts the serial driver and gives the controller four
 * callbacks, through which it fetches descriptors, passes on requests and reports bus events.
 * setup_usb_strings has to run before the host asks for strings 1 to 3, as their table entries are
 * empty until then. The host's line coding lives in one array shared by the request hook and
 * get_usb_baud.
 */
#include "board/common/usb_cdc_device.h"

#include <string.h>

#include "board/common/board_id.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/system_control.h"

namespace {

constexpr uint8_t DESC_DEVICE = 1;
constexpr uint8_t DESC_CONFIGURATION = 2;
constexpr uint8_t DESC_STRING = 3;

constexpr uint8_t DATA_ENDPOINT = 1;       // bulk OUT 0x01 and IN 0x81
constexpr uint8_t INTERRUPT_ENDPOINT = 2;  // interrupt IN 0x82
constexpr uint16_t DATA_PACKET = 64;
constexpr uint16_t INTERRUPT_PACKET = 8;
constexpr kernel::Interval SOFT_DISCONNECT_US = 1500;
// How long the raw console waits for queue space: the host takes a frame each 1 ms.
constexpr kernel::Interval RAW_WAIT_US = 1000;
constexpr uint8_t RAW_WAIT_TRIES = 10;

// Class requests of a virtual serial port.
constexpr uint8_t CDC_SET_LINE_CODING = 0x20;
constexpr uint8_t CDC_GET_LINE_CODING = 0x21;
constexpr uint8_t CDC_SET_CONTROL_LINE_STATE = 0x22;

constexpr uint8_t lo(uint16_t v) { return uint8_t(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }

const uint8_t device_descriptor[18] = {
    18, DESC_DEVICE,
    0x10, 0x01,                  // USB 1.1
    0x02, 0x00, 0x00,            // communications class
    64,                          // control packet size
    lo(USB_VENDOR_ID), hi(USB_VENDOR_ID),
    lo(USB_PRODUCT_ID), hi(USB_PRODUCT_ID),
    0x00, 0x02,                  // device release 2.00
    1, 2, 3,                     // manufacturer, product, serial number strings
    1,                           // configurations
};

// The total length 67 stands both as the array size and in the first descriptor, and has to follow
// any added or removed entry. The supply current is in units of 2 mA, so 50 means 100 mA.
const uint8_t configuration_descriptor[67] = {
    9, DESC_CONFIGURATION, 67, 0, 2, 1, 0, 0xC0, 50,  // 2 interfaces, self powered, 100 mA
    // Interface 0: communications, abstract control model, AT commands, one endpoint.
    9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,
    5, 0x24, 0x00, 0x10, 0x01,   // header, CDC 1.10
    5, 0x24, 0x01, 0x00, 0x01,   // call management: no capabilities, data interface 1
    4, 0x24, 0x02, 0x02,         // abstract control management: line coding and serial state
    5, 0x24, 0x06, 0x00, 0x01,   // union: master 0, slave 1
    7, 5, 0x80 | INTERRUPT_ENDPOINT, 0x03, INTERRUPT_PACKET, 0, 0xFF,
    // Interface 1: data, bulk OUT and IN.
    9, 4, 1, 0, 2, 0x0A, 0x00, 0x00, 0,
    7, 5, DATA_ENDPOINT, 0x02, DATA_PACKET, 0, 0,
    7, 5, 0x80 | DATA_ENDPOINT, 0x02, DATA_PACKET, 0, 0,
};

const uint8_t language_string[4] = {4, DESC_STRING, 0x09, 0x04};  // US English

// Descriptor of at most USB_STRING_WORK_AREA - 1 characters.
constexpr size_t STRING_DESCRIPTOR_SIZE = 2 * USB_STRING_WORK_AREA;
// Static storage, because the table below keeps pointers into these buffers. The longest text, 99
// characters, fills 2 * (99 + 1) = 200 bytes.
uint8_t string_buffers[3][STRING_DESCRIPTOR_SIZE];
mcu::usb::Descriptor strings[4] = {{language_string, sizeof(language_string)}, {}, {}, {}};

// 38,400 baud, 1 stop bit, no parity, 8 data bits until the host sets another.
uint8_t line_coding[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8};

void setup_usb_string(mcu::usb::Descriptor &entry, const char *text, uint8_t *buffer)
{
    char work[USB_STRING_WORK_AREA];
    string_substitute(text, work);
    const size_t n = strlen(work);
    // Two header bytes plus two for each character: "Lumora" gives 2 * (6 + 1) = 14. The work
    // area's limit of 99 characters keeps this at 200 or less, within the single length byte.
    buffer[0] = uint8_t(2 * (n + 1));
    buffer[1] = DESC_STRING;
    for (size_t i = 0; i < n; i++) {
        buffer[2 + 2 * i] = uint8_t(work[i]);
        // USB strings are UTF-16 with the low byte first, so a plain ASCII character has a zero
        // high byte.
        buffer[3 + 2 * i] = 0;
    }
    entry = mcu::usb::Descriptor{buffer, buffer[0]};
}

// Appends `part` to `out` at `used`, within the work area.
size_t append(char *out, size_t used, const char *part, size_t n)
{
    // used must not exceed 99, or this unsigned difference wraps; the value returned below keeps
    // to that and leaves the last place for the terminator.
    const size_t room = USB_STRING_WORK_AREA - 1 - used;
    if (n > room) {
        n = room;
    }
    memcpy(out + used, part, n);
    return used + n;
}

}  // namespace

bool string_contains(const char *text, const char *part)
{
    return strstr(text, part) != nullptr;
}

void string_substitute(const char *text, char *out)
{
    static const char BOARD[] = "%BOARD%";
    static const char SERIAL[] = "%SERIAL%";
    // The estimate still counts a placeholder's own characters: 8 for %SERIAL% plus 16 makes the
    // 24 digits, while 7 for %BOARD% plus 10 makes 17, three more than the present name needs.
    size_t expanded = strlen(text);
    if (string_contains(text, BOARD)) {
        expanded += 10;
    }
    if (string_contains(text, SERIAL)) {
        expanded += 16;
    }
    size_t used = 0;
    if (expanded > USB_STRING_WORK_AREA - 1) {
        used = append(out, 0, text, strlen(text));  // unchanged, but never past the work area
        out[used] = 0;
        return;
    }
    while (*text != 0) {
        if (strncmp(text, BOARD, sizeof(BOARD) - 1) == 0) {
            used = append(out, used, USB_BOARD_NAME, strlen(USB_BOARD_NAME));
            text += sizeof(BOARD) - 1;
        } else if (strncmp(text, SERIAL, sizeof(SERIAL) - 1) == 0) {
            uint8_t id[mcu::kUniqueIdLength];
            board::read_board_id(id);
            static const char HEX[] = "0123456789ABCDEF";
            for (uint8_t b : id) {
                const char digits[2] = {HEX[b >> 4], HEX[b & 0xF]};
                used = append(out, used, digits, 2);
            }
            text += sizeof(SERIAL) - 1;
        } else {
            used = append(out, used, text, 1);
            text++;
        }
    }
    out[used] = 0;
}

void setup_usb_strings()
{
    setup_usb_string(strings[1], USB_STRING_MANUFACTURER, string_buffers[0]);
    setup_usb_string(strings[2], USB_STRING_PRODUCT, string_buffers[1]);
    setup_usb_string(strings[3], USB_STRING_SERIAL, string_buffers[2]);
}

mcu::usb::Descriptor usb_get_descriptor(uint8_t type, uint8_t index, uint16_t)
{
    switch (type) {
    case DESC_DEVICE:
        return {device_descriptor, sizeof(device_descriptor)};
    case DESC_CONFIGURATION:
        return {configuration_descriptor, sizeof(configuration_descriptor)};
    case DESC_STRING:
        if (index < 4) {
            return strings[index];
        }
        break;
    default:
        break;
    }
    return {nullptr, 0};
}

bool usb_requests_hook(const mcu::usb::Setup &setup)
{
    const uint8_t type = setup.request_type & mcu::usb::kTypeMask;
    const uint8_t recipient = setup.request_type & mcu::usb::kRecipientMask;
    if (type == mcu::usb::kTypeStandard && recipient == mcu::usb::kRecipientInterface &&
        setup.request == mcu::usb::kSetInterface) {
        return true;  // accepted, no data stage
    }
    // For interface requests index holds the interface number, so this selects interface 0; what
    // the switch does not handle goes on to the serial driver's hook.
    if (type == mcu::usb::kTypeClass && setup.index == 0) {
        switch (setup.request) {
        case CDC_GET_LINE_CODING:
            mcu::usb::control_reply(line_coding, sizeof(line_coding));
            return true;
        case CDC_SET_LINE_CODING:
            // The host's data is received straight into line_coding, where get_usb_baud and later
            // GET replies read it.
            mcu::usb::control_receive(line_coding, sizeof(line_coding));
            return true;
        case CDC_SET_CONTROL_LINE_STATE:
            return true;
        default:
            break;
        }
    }
    return mcu::usb_serial::requests_hook(setup);
}

void usb_event(mcu::usb::Event event)
{
    kernel::SysLock lock;
    switch (event) {
    case mcu::usb::Event::reset:
    case mcu::usb::Event::unconfigured:
    case mcu::usb::Event::suspend:
        mcu::usb_serial::on_suspend();
        break;
    case mcu::usb::Event::configured:
        // The endpoints are set up before the serial driver hears of the configuration, so that it
        // finds them ready for transfers.
        mcu::usb::init_endpoint(DATA_ENDPOINT, mcu::usb::EndpointType::bulk, DATA_PACKET);
        mcu::usb::init_endpoint(INTERRUPT_ENDPOINT, mcu::usb::EndpointType::interrupt, INTERRUPT_PACKET);
        mcu::usb_serial::on_configured();
        break;
    case mcu::usb::Event::wakeup:
        mcu::usb_serial::on_wakeup();
        break;
    default:
        break;
    }
}

void usb_sof_handler()
{
    kernel::SysLock lock;
    mcu::usb_serial::on_sof();
}

void usb_initialise()
{
    if (!BOARD_HAS_USB || mcu::usb::state() != mcu::usb::State::stop) {
        return;  // already started
    }
    mcu::usb_serial::start(DATA_ENDPOINT, INTERRUPT_ENDPOINT);
    // The device stays detached for at least 1.5 ms and is attached again only after the stack has
    // been started with its callbacks, so that the host's first requests find them in place.
    mcu::usb::soft_disconnect(true);
    kernel::sleep(SOFT_DISCONNECT_US);
    mcu::usb::start(mcu::usb::DeviceConfig{usb_get_descriptor, usb_requests_hook, usb_event, usb_sof_handler});
    mcu::usb::soft_disconnect(false);
}

void usb_raw_console_write(const uint8_t *data, size_t length)
{
    usb_initialise();
    uint8_t tries = 0;
    while (length > 0) {
        const size_t written = mcu::usb_serial::write(data, length);
        data += written;
        length -= written;
        // tries is not reset when bytes are taken, so one call makes at most 11 writes with 10
        // waits of 1 ms between them; what is left then is dropped.
        if (length == 0 || mcu::usb::state() != mcu::usb::State::active || ++tries > RAW_WAIT_TRIES) {
            break;
        }
        mcu::usb_serial::flush();
        kernel::sleep(RAW_WAIT_US);
    }
    mcu::usb_serial::flush();
}

uint32_t get_usb_baud(uint16_t interface)
{
    if (interface != 0) {
        return 0;
    }
    // Low byte first: 0x00, 0x96, 0, 0 gives 0x9600 = 38,400. Each byte is widened before its
    // shift, as a shift by 24 could otherwise reach the sign bit of an int.
    return uint32_t(line_coding[0]) | uint32_t(line_coding[1]) << 8 | uint32_t(line_coding[2]) << 16 |
           uint32_t(line_coding[3]) << 24;
}
