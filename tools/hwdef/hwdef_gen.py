#!/usr/bin/env python3
"""Turns a board definition file into the C++ tables the firmware reads.

Usage: hwdef_gen.py BOARD.hwdef OUTPUT.h [LINKER.ld]
With a third argument it also writes the board's linker script: the application after the
bootloader, the RAM and CCM regions, the handlers' stack and the budgets the link checks.
Exits with status 1 and "file:line: reason" on a definition it cannot accept.
"""
import re
import sys

PORTS = "ABCDEFGHI"
MODES = {"INPUT": 0, "OUTPUT": 1, "ANALOG": 3}
OUTPUT_TYPES = {"PUSHPULL": 0, "OPENDRAIN": 1}
SPEEDS = {"SPEED_LOW": 0, "SPEED_MEDIUM": 1, "SPEED_HIGH": 2, "SPEED_VERYHIGH": 3}
PULLS = {"FLOATING": 0, "PULLUP": 1, "PULLDOWN": 2}
LEVELS = {"LOW": 0, "HIGH": 1}
NUMBERS = ("flash_kb", "ram_kb", "ccm_kb", "storage_bytes")
# Optional numbers and their defaults: the crystal (0: none, the processor stays on its
# internal 16 MHz oscillator), the bootloader's flash below the application, the
# stacks of the handlers and of the main thread, and the kernel's periodic tick (0:
# tickless) with the clock SysTick counts (0: the system clock).
OPTIONAL_NUMBERS = {"oscillator_hz": 0, "system_clock_hz": 16000000, "bootloader_kb": 0,
                    "interrupt_stack": 1536, "main_stack": 7168, "kernel_tick_hz": 0,
                    "systick_clock_hz": 0}
# The features a board may name; each becomes a FEATURE_ constant, false where absent.
FEATURES = ("watchdog", "sdcard", "can", "unique_id", "uart_tx_interrupt", "flash_storage",
            "sensors_optional")
FLASH_BASE = 0x08000000
RAM_BASE = 0x20000000
CCM_BASE = 0x10000000


class DefinitionError(Exception):
    pass


def parse_pin(text):
    m = re.fullmatch(r"P([A-I])(\d{1,2})", text)
    if not m or int(m.group(2)) > 15:
        raise DefinitionError(f"not a pin: {text}")
    return PORTS.index(m.group(1)), int(m.group(2))


def parse_mode(words):
    """Mode and options into (mode, af, output type, speed, pull, level)."""
    if not words:
        raise DefinitionError("a pin needs a mode")
    mode_word = words[0]
    af = 0
    if mode_word in MODES:
        mode = MODES[mode_word]
    elif re.fullmatch(r"AF(\d{1,2})", mode_word) and int(mode_word[2:]) <= 15:
        mode, af = 2, int(mode_word[2:])
    else:
        raise DefinitionError(f"unknown pin mode {mode_word}")
    setting = {"otype": 0, "speed": 0, "pull": 0, "level": 0}
    for word in words[1:]:
        for table, key in ((OUTPUT_TYPES, "otype"), (SPEEDS, "speed"), (PULLS, "pull"), (LEVELS, "level")):
            if word in table:
                setting[key] = table[word]
                break
        else:
            raise DefinitionError(f"unknown pin option {word}")
    return mode, af, setting["otype"], setting["speed"], setting["pull"], setting["level"]


def parse_keys(words):
    keys = {}
    for word in words:
        if "=" not in word:
            raise DefinitionError(f"expected key=value, not {word}")
        key, value = word.split("=", 1)
        keys[key] = value
    return keys


def parse(lines):
    board = {"pins": {}, "labels": set(), "features": [], "buses": [], "devices": [], "default": None,
             "timer_clocks": {}, "output_groups": [], "gpios": [], "analogs": [], "usb": None, "alts": []}
    for number, raw in enumerate(lines, 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        try:
            parse_line(board, words)
        except DefinitionError as e:
            raise DefinitionError(f"{number}: {e}") from None
    for group in board["output_groups"]:
        if group[0] not in board["timer_clocks"]:
            raise DefinitionError(f"output group on TIM{group[0]} without a timer clock")
    check_pinless_i2c_buses(board)
    for key in ("mcu",) + NUMBERS:
        if key not in board:
            raise DefinitionError(f"missing {key}")
    if board["default"] is None:
        raise DefinitionError("missing default")
    for key, value in OPTIONAL_NUMBERS.items():
        board.setdefault(key, value)
    if board["oscillator_hz"] and board["oscillator_hz"] % 1000000:
        raise DefinitionError("oscillator_hz must be whole megahertz")
    return board


def parse_line(board, words):
    kind, args = words[0], words[1:]
    if kind == "mcu" and len(args) == 1:
        board["mcu"] = args[0]
    elif (kind in NUMBERS or kind in OPTIONAL_NUMBERS) and len(args) == 1 and args[0].isdigit():
        board[kind] = int(args[0])
    elif kind == "feature" and len(args) == 1 and args[0] in FEATURES:
        board["features"].append(args[0])
    elif kind == "default":
        board["default"] = parse_mode(args)
    elif kind == "pin" and len(args) >= 3:
        pin = parse_pin(args[0])
        if pin in board["pins"]:
            raise DefinitionError(f"pin {args[0]} given twice")
        if not re.fullmatch(r"[A-Z][A-Z0-9_]*", args[1]) or args[1] in board["labels"]:
            raise DefinitionError(f"bad or repeated pin label {args[1]}")
        board["labels"].add(args[1])
        board["pins"][pin] = parse_mode(args[2:])
        board.setdefault("pin_labels", {})[args[1]] = pin
    elif kind in ("spi", "i2c", "uart") and len(args) >= 2:
        keys = parse_keys(args[1:])
        check_bus_keys(board, kind, args[0], keys)
        board["buses"].append((kind, args[0], keys))
    elif kind == "device" and len(args) >= 2:
        keys = parse_keys(args[2:])
        if "cs" in keys:
            check_listed(board, keys["cs"])
        if not any(bus[1] == args[1] for bus in board["buses"]):
            raise DefinitionError(f"device on unknown bus {args[1]}")
        if args[1].startswith("SPI"):
            check_spi_device(keys)
        board["devices"].append((args[0], args[1], keys))
    elif kind == "alt" and len(args) >= 4 and args[0].isdigit() and 1 <= int(args[0]) <= 99:
        board["alts"].append(parse_alt(board, int(args[0]), args[1], args[2], args[3:]))
    elif kind == "timer_clock" and len(args) == 2 and args[1].isdigit():
        board["timer_clocks"][parse_timer(args[0])] = int(args[1])
    elif kind == "output_group" and len(args) == 3:
        board["output_groups"].append(parse_output_group(board, args))
    elif kind == "usb" and len(args) == 1 and re.fullmatch(r"OTG[12]", args[0]):
        board["usb"] = int(args[0][3:])
    elif kind == "gpio" and len(args) == 2 and args[0].isdigit() and int(args[0]) <= 255:
        parse_gpio(board, int(args[0]), args[1])
    elif kind == "analog" and len(args) == 2 and args[1].isdigit() and int(args[1]) <= 15:
        parse_analog(board, args[0], int(args[1]))
    elif kind == "rcin" and len(args) == 3:
        board["rcin"] = parse_timer_pin(board, args[0], args[1], args[2])
    elif kind == "alarm" and len(args) == 4 and re.fullmatch(r"AF(\d{1,2})", args[3]) and int(args[3][2:]) <= 15:
        board["alarm"] = parse_timer_pin(board, args[0], args[1], args[2]) + (int(args[3][2:]),)
    elif kind == "battery_sense" and len(args) == 2:
        board["battery_sense"] = parse_battery_sense(parse_keys(args))
    else:
        raise DefinitionError(f"cannot read: {' '.join(words)}")


def parse_timer(text):
    m = re.fullmatch(r"TIM(\d{1,2})", text)
    if not m or not 1 <= int(m.group(1)) <= 14:
        raise DefinitionError(f"not a timer: {text}")
    return int(m.group(1))


def label_pin(board, label):
    if label not in board.get("pin_labels", {}):
        raise DefinitionError(f"no pin labelled {label}")
    return board["pin_labels"][label]


# What a pin becomes under an alternate configuration, as the board layer numbers it.
PERIPH_KINDS = ("UART_RX", "UART_TX", "I2C_SDA", "I2C_SCL", "OTHER", "GPIO")


def periph_kind(label):
    """(kind, instance) of an alternate pin's label."""
    m = re.fullmatch(r"U?S?ART(\d)_(TX|RX)", label)
    if m:
        return PERIPH_KINDS.index("UART_" + m.group(2)), int(m.group(1))
    m = re.fullmatch(r"I2C(\d)_(SCL|SDA)", label)
    if m:
        return PERIPH_KINDS.index("I2C_" + m.group(2)), int(m.group(1))
    return PERIPH_KINDS.index("GPIO" if label == "GPIO" else "OTHER"), 0


def parse_alt(board, config, pin_text, label, mode_words):
    """(configuration, pin, (mode...), kind, instance) of one alternate pin."""
    check_listed(board, pin_text)
    pin = parse_pin(pin_text)
    if any(a[0] == config and a[1] == pin for a in board["alts"]):
        raise DefinitionError(f"pin {pin_text} given twice in alternate configuration {config}")
    if not re.fullmatch(r"[A-Z][A-Z0-9_]*", label):
        raise DefinitionError(f"bad alternate pin label {label}")
    return (config, pin, parse_mode(mode_words)) + periph_kind(label)


def check_pinless_i2c_buses(board):
    """An I2C bus without pins must get both from an alternate configuration."""
    for kind, name, keys in board["buses"]:
        if kind != "i2c" or "scl" in keys:
            continue
        for pin_kind in ("I2C_SCL", "I2C_SDA"):
            wanted = (PERIPH_KINDS.index(pin_kind), int(name[3:]))
            if not any(a[3:] == wanted for a in board["alts"]):
                raise DefinitionError(f"{name} has no pins and no alternate {pin_kind[4:].lower()}")


def parse_gpio(board, number, label):
    if any(g[0] == number for g in board["gpios"]):
        raise DefinitionError(f"gpio {number} given twice")
    m = re.fullmatch(r"OUTPUT(\d{1,2})", label)
    board["gpios"].append((number, int(m.group(1)) if m else 0, label_pin(board, label)))


def parse_analog(board, label, channel):
    pin = label_pin(board, label)
    if board["pins"][pin][0] != MODES["ANALOG"]:
        raise DefinitionError(f"analog input {label} is not an ANALOG pin")
    if any(a[0] == label or a[1] == channel for a in board["analogs"]):
        raise DefinitionError(f"analog input {label} or channel {channel} given twice")
    board["analogs"].append((label, channel))


def parse_timer_pin(board, label, timer_text, channel_text):
    """(line, timer, channel index 0-3) of a pin in a timer's alternate function."""
    pin = label_pin(board, label)
    if not channel_text.isdigit() or not 1 <= int(channel_text) <= 4:
        raise DefinitionError(f"timer channel {channel_text} is not 1-4")
    return line_number(*pin), parse_timer(timer_text), int(channel_text) - 1


def parse_battery_sense(keys):
    """(battery volts per input volt, amperes per input volt)."""
    if set(keys) != {"volt_mult", "amp_per_volt"}:
        raise DefinitionError("battery_sense needs volt_mult= and amp_per_volt=")
    try:
        scales = float(keys["volt_mult"]), float(keys["amp_per_volt"])
    except ValueError:
        raise DefinitionError("battery_sense scales must be numbers") from None
    if not all(0 < s < 1000 for s in scales):
        raise DefinitionError("battery_sense scales must be above 0 and below 1000")
    return scales


def parse_output_group(board, args):
    """(timer, [(output, complementary) or None] * 4, (controller, stream, channel))."""
    timer = parse_timer(args[0])
    keys = parse_keys(args[1:])
    channels = keys.get("ch", "").split(",")
    if len(channels) != 4:
        raise DefinitionError("an output group names four timer channels")
    outputs = []
    for text in channels:
        m = re.fullmatch(r"(\d{1,2})(N?)", text)
        if text == "-":
            outputs.append(None)
        elif m and 1 <= int(m.group(1)) <= 16:
            label = f"OUTPUT{m.group(1)}"
            if label not in board["labels"]:
                raise DefinitionError(f"output {m.group(1)} has no {label} pin")
            outputs.append((int(m.group(1)), m.group(2) == "N"))
        else:
            raise DefinitionError(f"bad output {text}")
    m = re.fullmatch(r"([12]):([0-7]):([0-7])", keys.get("dma", ""))
    if not m:
        raise DefinitionError("an output group needs dma=controller:stream:channel")
    return timer, outputs, tuple(int(x) for x in m.groups())


BUS_PIN_KEYS = {"spi": ("sck", "miso", "mosi"), "i2c": ("scl", "sda"), "uart": ("tx", "rx")}
DMA_KEYS = ("tx_dma", "rx_dma")
# Where an I2C bus runs: on the board (its own chips) or out to connectors.
I2C_PLACES = ("internal", "external")


def check_bus_keys(board, kind, name, keys):
    if not re.fullmatch(kind.upper() + r"[1-6]", name) and kind != "uart":
        raise DefinitionError(f"not a {kind} controller: {name}")
    if kind == "uart" and not re.fullmatch(r"U?S?ART[1-6]", name):
        raise DefinitionError(f"not a serial controller: {name}")
    if kind == "i2c" and ("scl" in keys) != ("sda" in keys):
        raise DefinitionError(f"{name} needs both scl= and sda=, or neither")
    if kind == "i2c" and keys.get("place") not in I2C_PLACES:
        raise DefinitionError(f"{name} needs place=internal or place=external")
    for key, value in keys.items():
        if key in BUS_PIN_KEYS[kind]:
            check_listed(board, value)
        elif kind == "i2c" and key == "place":
            pass
        elif key in DMA_KEYS and kind == "uart":
            parse_dma_request(value)
        elif key in DMA_KEYS:
            parse_dma_stream(value)
        else:
            raise DefinitionError(f"unknown {kind} key {key}")


def parse_dma_stream(text):
    """controller:stream into the stream id (controller - 1) * 8 + stream."""
    m = re.fullmatch(r"([12]):([0-7])", text)
    if not m:
        raise DefinitionError(f"not a DMA stream (controller:stream): {text}")
    return (int(m.group(1)) - 1) * 8 + int(m.group(2))


def parse_dma_request(text):
    """controller:stream:channel into (stream id, channel)."""
    m = re.fullmatch(r"([12]):([0-7]):([0-7])", text)
    if not m:
        raise DefinitionError(f"not a DMA request (controller:stream:channel): {text}")
    return (int(m.group(1)) - 1) * 8 + int(m.group(2)), int(m.group(3))


def parse_frequency(text):
    m = re.fullmatch(r"(\d+)(HZ|KHZ|MHZ)", text)
    if not m:
        raise DefinitionError(f"not a frequency: {text}")
    return int(m.group(1)) * {"HZ": 1, "KHZ": 1000, "MHZ": 1000000}[m.group(2)]


def check_spi_device(keys):
    for key in ("cs", "mode", "number", "speed"):
        if key not in keys:
            raise DefinitionError(f"an SPI device needs {key}=")
    if keys["mode"] not in ("0", "1", "2", "3"):
        raise DefinitionError(f"SPI mode {keys['mode']} is not 0-3")
    if not keys["number"].isdigit() or not 1 <= int(keys["number"]) <= 255:
        raise DefinitionError(f"device number {keys['number']} is not 1-255")
    speeds = keys["speed"].split(",")
    if len(speeds) != 2:
        raise DefinitionError("speed= is the low and the high clock")
    for text in speeds:
        parse_frequency(text)


def check_listed(board, pin_text):
    if parse_pin(pin_text) not in board["pins"]:
        raise DefinitionError(f"{pin_text} is used but not listed as a pin")


def port_registers(board, port):
    regs = {"moder": 0, "otyper": 0, "ospeedr": 0, "pupdr": 0, "odr": 0, "afrl": 0, "afrh": 0}
    for pad in range(16):
        mode, af, otype, speed, pull, level = board["pins"].get((port, pad), board["default"])
        regs["moder"] |= mode << (2 * pad)
        regs["otyper"] |= otype << pad
        regs["ospeedr"] |= speed << (2 * pad)
        regs["pupdr"] |= pull << (2 * pad)
        regs["odr"] |= level << pad
        if pad < 8:
            regs["afrl"] |= af << (4 * pad)
        else:
            regs["afrh"] |= af << (4 * (pad - 8))
    return regs


def generate(board, source):
    out = [
        f"// Generated from {source} by tools/hwdef/hwdef_gen.py; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "namespace hwdef {",
        "",
        f'constexpr char MCU[] = "{board["mcu"]}";',
        f"constexpr uint32_t FLASH_KB = {board['flash_kb']};",
        f"constexpr uint32_t RAM_KB = {board['ram_kb']};",
        f"constexpr uint32_t CCM_KB = {board['ccm_kb']};",
        f"constexpr uint32_t STORAGE_BYTES = {board['storage_bytes']};",
        "// The crystal (0: none; the PLL is not started) and the core clock.",
        f"constexpr uint32_t OSCILLATOR_HZ = {board['oscillator_hz']};",
        f"constexpr uint32_t SYSTEM_CLOCK_HZ = {board['system_clock_hz']};",
        f"constexpr uint32_t APPLICATION_ADDRESS = 0x{FLASH_BASE + board['bootloader_kb'] * 1024:08X};",
        f"constexpr uint32_t MAIN_STACK = {board['main_stack']};",
        f"constexpr uint32_t KERNEL_TICK_HZ = {board['kernel_tick_hz']};",
        f"constexpr uint32_t SYSTICK_CLOCK_HZ = {board['systick_clock_hz'] or board['system_clock_hz']};",
    ]
    for feature in FEATURES:
        out.append(f"constexpr bool FEATURE_{feature.upper()} = {'true' if feature in board['features'] else 'false'};")
    out += [
        "",
        "// The default configuration of GPIO ports A to I, register by register.",
        "struct PortDefaults {",
        "    uint32_t moder, otyper, ospeedr, pupdr, odr, afrl, afrh;",
        "};",
        f"constexpr uint8_t PORT_COUNT = {len(PORTS)};",
        "constexpr PortDefaults PORT_DEFAULTS[PORT_COUNT] = {",
    ]
    for port in range(len(PORTS)):
        r = port_registers(board, port)
        values = ", ".join(f"0x{r[k]:08X}u" for k in ("moder", "otyper", "ospeedr", "pupdr", "odr", "afrl", "afrh"))
        out.append(f"    {{{values}}},  // GPIO{PORTS[port]}")
    out += ["};", ""]
    out += generate_lines(board)
    out += generate_battery_sense(board)
    out += generate_pin_tables(board)
    out += generate_alt_pins(board)
    out += generate_serial_ports(board)
    out += generate_output_groups(board)
    out += generate_buses(board)
    out += ["}  // namespace hwdef", ""]
    return "\n".join(out)


def line_number(port, pad):
    return (port + 1) * 16 + pad


def generate_lines(board):
    out = ["// Every listed pin as a GPIO line: (port + 1) * 16 + pad, port A being 0."]
    for label, (port, pad) in board.get("pin_labels", {}).items():
        out.append(f"constexpr uint16_t LINE_{label} = {line_number(port, pad)};")
    return out + [""]


def generate_pin_tables(board):
    """Pins known by number, the analog inputs, the RC input and tone alarm timers."""
    out = [
        "// Pins known by number: number, the output (1-16, 0 = none) whose pad it is, line.",
        "struct GpioPin {",
        "    uint8_t pin_num;",
        "    uint8_t output;",
        "    uint16_t line;",
        "};",
        f"constexpr uint8_t GPIO_PIN_COUNT = {len(board['gpios'])};",
        f"constexpr GpioPin GPIO_PINS[{max(1, len(board['gpios']))}] = {{",
    ]
    out += [f"    {{{n}, {o}, {line_number(*pin)}}}," for n, o, pin in board["gpios"]] or ["    {},"]
    out += [
        "};",
        "",
        "// ADC1 inputs in conversion order: channel, pin number (the channel's), volts per count.",
        "struct AnalogPin {",
        "    uint8_t channel;",
        "    int16_t pin;",
        "    float scale;",
        "};",
        "constexpr float ADC_VOLTS_PER_COUNT = 3.3f / 4096.0f;",
        f"constexpr uint8_t ANALOG_PIN_COUNT = {len(board['analogs'])};",
        f"constexpr AnalogPin ANALOG_PINS[{max(1, len(board['analogs']))}] = {{",
    ]
    out += [f"    {{{c}, {c}, ADC_VOLTS_PER_COUNT}},  // {label}" for label, c in board["analogs"]] or ["    {},"]
    out += ["};"]
    out += [f"constexpr int16_t ANALOG_PIN_{label} = {c};" for label, c in board["analogs"]]
    out.append("")
    if "rcin" in board:
        line, timer, channel = board["rcin"]
        out += ["// RC input: the capture timer and channel index (0-3) of its pin.",
                f"constexpr uint16_t RCIN_LINE = {line};",
                f"constexpr uint8_t RCIN_TIMER = {timer};",
                f"constexpr uint8_t RCIN_TIMER_CHANNEL = {channel};", ""]
    if "alarm" in board:
        line, timer, channel, af = board["alarm"]
        out += ["// Tone alarm: the timer, channel index (0-3) and alternate function of its pin.",
                f"constexpr uint16_t ALARM_LINE = {line};",
                f"constexpr uint8_t ALARM_ALTERNATE = {af};",
                f"constexpr uint8_t ALARM_TIMER = {timer};",
                f"constexpr uint8_t ALARM_TIMER_CHANNEL = {channel};", ""]
    return out


def dma_users(board):
    """Every DMA stream id with the number of peripherals that use it."""
    users = {}
    for kind, _, keys in board["buses"]:
        for key in DMA_KEYS:
            if key in keys:
                stream = parse_dma_request(keys[key])[0] if kind == "uart" else parse_dma_stream(keys[key])
                users[stream] = users.get(stream, 0) + 1
    for _, _, (controller, stream, _) in board["output_groups"]:
        sid = (controller - 1) * 8 + stream
        users[sid] = users.get(sid, 0) + 1
    return users


def generate_serial_ports(board):
    """Serial ports in serial(n) order: the USB port first, then the USARTs."""
    ports = []
    if board["usb"] is not None:
        ports.append(("true", board["usb"], (255, 0), (255, 0), 0, 0))
    for kind, name, keys in board["buses"]:
        if kind != "uart":
            continue
        m = re.fullmatch(r"U?S?ART(\d)", name)
        rx = parse_dma_request(keys["rx_dma"]) if "rx_dma" in keys else (255, 0)
        tx = parse_dma_request(keys["tx_dma"]) if "tx_dma" in keys else (255, 0)
        lines = [line_number(*parse_pin(keys[k])) if k in keys else 0 for k in ("tx", "rx")]
        ports.append(("false", int(m.group(1)), rx, tx, lines[0], lines[1]))
    out = [
        "// Serial ports in serial(n) order: USB or a USART, its number, DMA streams as",
        "// (controller - 1) * 8 + stream (255: none) with their channels, the TX and RX",
        "// lines (0: none).",
        "struct SerialPort {",
        "    bool usb;",
        "    uint8_t hw_number;",
        "    uint8_t rx_dma_stream;",
        "    uint8_t rx_dma_channel;",
        "    uint8_t tx_dma_stream;",
        "    uint8_t tx_dma_channel;",
        "    uint16_t tx_line;",
        "    uint16_t rx_line;",
        "};",
        f"constexpr uint8_t SERIAL_PORT_COUNT = {len(ports)};",
        f"constexpr SerialPort SERIAL_PORTS[{max(1, len(ports))}] = {{",
    ]
    out += [f'    {{{usb}, {hw}, {rx[0]}, {rx[1]}, {tx[0]}, {tx[1]}, {txp}, {rxp}}},'
            for usb, hw, rx, tx, txp, rxp in ports] or ["    {},"]
    shared = sorted(sid for sid, n in dma_users(board).items() if n > 1)
    out += [
        "};",
        "",
        "// DMA streams that more than one peripheral uses.",
        "// A std::array, since a board may have none and a C array cannot be empty.",
        f"constexpr std::array<uint8_t, {len(shared)}> SHARED_DMA_STREAMS = {{{{{', '.join(map(str, shared))}}}}};",
        "",
    ]
    return out


def generate_alt_pins(board):
    """The pins that an alternate configuration gives a new mode and a new user."""
    out = ["// What a pin becomes under an alternate configuration."]
    out += [f"constexpr uint8_t PERIPH_{name} = {i};" for i, name in enumerate(PERIPH_KINDS)]
    out += [
        "",
        "// Alternate configurations (1-99): per pin the configuration, the line, its mode",
        "// (as the pin lines above: mode 0 input, 1 output, 2 alternate, 3 analog; output",
        "// type, speed, pull, output level) and the peripheral pin it becomes with the",
        "// peripheral's number.",
        "struct AltPin {",
        "    uint8_t config;",
        "    uint16_t line;",
        "    uint8_t mode;",
        "    uint8_t af;",
        "    uint8_t otype;",
        "    uint8_t speed;",
        "    uint8_t pull;",
        "    uint8_t level;",
        "    uint8_t kind;",
        "    uint8_t instance;",
        "};",
        f"constexpr uint8_t ALT_PIN_COUNT = {len(board['alts'])};",
        f"constexpr AltPin ALT_PINS[{max(1, len(board['alts']))}] = {{",
    ]
    for config, pin, (mode, af, otype, speed, pull, level), kind, instance in board["alts"]:
        out.append(f"    {{{config}, {line_number(*pin)}, {mode}, {af}, {otype}, {speed}, {pull}, {level}, "
                   f"PERIPH_{PERIPH_KINDS[kind]}, {instance}}},")
    if not board["alts"]:
        out.append("    {},")
    return out + ["};", ""]


def generate_battery_sense(board):
    if "battery_sense" not in board:
        return []
    volt_mult, amp_per_volt = board["battery_sense"]
    return [
        "// The battery sense wired to the analog inputs: battery volts per input volt of",
        "// the voltage divider, amperes per input volt of the current sensor (0 A at 0 V).",
        f"constexpr float BATTERY_VOLT_MULT = {volt_mult!r}f;",
        f"constexpr float BATTERY_AMP_PER_VOLT = {amp_per_volt!r}f;",
        "",
    ]


def generate_output_groups(board):
    out = [
        "// The motor and servo outputs: one group per timer. Outputs are numbered from 0;",
        "// 255 marks a timer channel without output. Channel modes: 0 unused, 1 active",
        "// high, 3 complementary active high.",
        "struct OutputGroup {",
        "    uint8_t timer;",
        "    bool advanced;",
        "    uint32_t clock_hz;",
        "    uint8_t outputs[4];",
        "    uint8_t channel_modes[4];",
        "    uint8_t alt_functions[4];",
        "    uint16_t lines[4];",
        "    uint8_t dma_stream;   // (controller - 1) * 8 + stream",
        "    uint8_t dma_channel;",
        "};",
        f"constexpr uint8_t OUTPUT_GROUP_COUNT = {len(board['output_groups'])};",
        f"constexpr OutputGroup OUTPUT_GROUPS[{max(1, len(board['output_groups']))}] = {{",
    ]
    for timer, outputs, (controller, stream, channel) in board["output_groups"]:
        numbers, modes, afs, lines = [], [], [], []
        for entry in outputs:
            if entry is None:
                numbers.append("255"), modes.append("0"), afs.append("0"), lines.append("0")
                continue
            port, pad = board["pin_labels"][f"OUTPUT{entry[0]}"]
            numbers.append(str(entry[0] - 1))
            modes.append("3" if entry[1] else "1")
            afs.append(str(board["pins"][(port, pad)][1]))
            lines.append(str(line_number(port, pad)))
        advanced = "true" if timer in (1, 8) else "false"
        out.append(f"    {{{timer}, {advanced}, {board['timer_clocks'][timer]}u, {{{', '.join(numbers)}}}, "
                   f"{{{', '.join(modes)}}}, {{{', '.join(afs)}}}, {{{', '.join(lines)}}}, "
                   f"{(controller - 1) * 8 + stream}, {channel}}},")
    if not board["output_groups"]:
        out.append("    {},")
    out += ["};", ""]
    for timer, clock in sorted(board["timer_clocks"].items()):
        out.append(f"constexpr uint32_t TIM{timer}_CLOCK_HZ = {clock}u;")
    return out + [""]


def generate_buses(board):
    """The SPI controllers with their devices and the I2C buses, in file order."""
    spi = [(name, keys) for kind, name, keys in board["buses"] if kind == "spi"]
    i2c = [(name, keys) for kind, name, keys in board["buses"] if kind == "i2c"]
    spi_names = [name for name, _ in spi]

    def line_of(text):
        return line_number(*parse_pin(text)) if text is not None else 0

    def stream(keys, key):
        return parse_dma_stream(keys[key]) if key in keys else 255

    out = [
        "// SPI controllers: controller number (also the bus number of bus ids), DMA",
        "// streams as (controller - 1) * 8 + stream (255: none), clock pin.",
        "struct SpiBus {",
        "    uint8_t controller;",
        "    uint8_t dma_tx;",
        "    uint8_t dma_rx;",
        "    uint16_t sck;",
        "};",
        f"constexpr uint8_t SPI_BUS_COUNT = {len(spi)};",
        f"constexpr SpiBus SPI_BUSES[{max(1, len(spi))}] = {{",
    ]
    for name, keys in spi:
        out.append(f"    {{{name[3:]}, {stream(keys, 'tx_dma')}, {stream(keys, 'rx_dma')}, {line_of(keys['sck'])}}},")
    out += [
        "};",
        "",
        "// SPI devices: name, index into SPI_BUSES, device number on the bus, chip select,",
        "// SPI mode, low-speed and high-speed clocks in Hz.",
        "struct SpiDevice {",
        "    const char *name;",
        "    uint8_t bus;",
        "    uint8_t number;",
        "    uint16_t cs;",
        "    uint8_t mode;",
        "    uint32_t lowspeed;",
        "    uint32_t highspeed;",
        "};",
    ]
    devices = [(n, b, k) for n, b, k in board["devices"] if b in spi_names]
    out += [f"constexpr uint8_t SPI_DEVICE_COUNT = {len(devices)};",
            f"constexpr SpiDevice SPI_DEVICES[{max(1, len(devices))}] = {{"]
    for name, bus, keys in devices:
        low, high = (parse_frequency(t) for t in keys["speed"].split(","))
        out.append(f'    {{"{name}", {spi_names.index(bus)}, {keys["number"]}, {line_of(keys["cs"])}, '
                   f'{keys["mode"]}, {low}u, {high}u}},')
    out += [
        "};",
        "",
        "// I2C buses, numbered from 0 in this order: controller number, DMA streams,",
        "// clock and data pins (0: only through an alternate configuration).",
        "struct I2cBus {",
        "    uint8_t controller;",
        "    uint8_t dma_rx;",
        "    uint8_t dma_tx;",
        "    uint16_t scl;",
        "    uint16_t sda;",
        "};",
        f"constexpr uint8_t I2C_BUS_COUNT = {len(i2c)};",
        f"constexpr I2cBus I2C_BUSES[{max(1, len(i2c))}] = {{",
    ]
    for name, keys in i2c:
        out.append(f"    {{{name[3:]}, {stream(keys, 'rx_dma')}, {stream(keys, 'tx_dma')}, "
                   f"{line_of(keys.get('scl'))}, {line_of(keys.get('sda'))}}},")
    internal = sum(1 << i for i, (_, keys) in enumerate(i2c) if keys["place"] == "internal")
    return out + ["};", "// The I2C buses on the board itself; the others leave it.",
                  f"constexpr uint32_t I2C_BUS_MASK_INTERNAL = 0x{internal:x}u;", ""]


def linker_script(board, source):
    """The application's memory map; the link fails with a message naming the budget."""
    flash_kb = board["flash_kb"] - board["bootloader_kb"]
    app = FLASH_BASE + board["bootloader_kb"] * 1024
    return f"""/* Generated from {source} by tools/hwdef/hwdef_gen.py; do not edit. */
MEMORY
{{
    flash (rx) : ORIGIN = 0x{app:08X}, LENGTH = {flash_kb}K
    ram (rwx) : ORIGIN = 0x{RAM_BASE:08X}, LENGTH = {board["ram_kb"]}K
    ccm (rw) : ORIGIN = 0x{CCM_BASE:08X}, LENGTH = {board["ccm_kb"]}K
}}

ENTRY(Reset_Handler)

SECTIONS
{{
    .vectors : {{ KEEP(*(.vectors)) }} > flash

    .text : {{
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }} > flash

    .ARM.exidx : {{ *(.ARM.exidx* .gnu.linkonce.armexidx.*) }} > flash

    .init_array : {{
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }} > flash

    /* The handlers' stack first in RAM: an overflow faults below the RAM instead of
       running into data. */
    .interrupt_stack (NOLOAD) : {{
        . = ALIGN(8);
        __interrupt_stack_base = .;
        . += {board["interrupt_stack"]};
        . = ALIGN(8);
        __interrupt_stack_end = .;
    }} > ram

    .data : {{
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    }} > ram AT > flash
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : {{
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end = .;
    }} > ram

    .ccm (NOLOAD) : {{
        . = ALIGN(4);
        __ccm_start = .;
        *(.ccm .ccm.*)
        . = ALIGN(8);
        __ccm_end = .;
    }} > ccm

    __flash_end = LOADADDR(.data) + SIZEOF(.data);
    __ram_free_start = __bss_end;
    __ram_end = ORIGIN(ram) + LENGTH(ram);
    __ccm_free_start = __ccm_end;
    __ccm_region_end = ORIGIN(ccm) + LENGTH(ccm);
}}

ASSERT(__flash_end - ORIGIN(flash) <= LENGTH(flash),
       "raviri.elf: the program exceeds its flash budget of {flash_kb} KB")
ASSERT(__bss_end - ORIGIN(ram) <= LENGTH(ram),
       "raviri.elf: static data exceed the RAM budget of {board["ram_kb"]} KB")
ASSERT(__ccm_end - ORIGIN(ccm) <= LENGTH(ccm),
       "raviri.elf: static data exceed the CCM budget of {board["ccm_kb"]} KB")
"""


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            board = parse(f.read().splitlines())
    except (DefinitionError, UnicodeDecodeError) as e:
        print(f"{argv[1]}:{e}", file=sys.stderr)
        return 1
    text = generate(board, argv[1].rsplit("/", 1)[-1])
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    if len(argv) == 4:
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write(linker_script(board, argv[1].rsplit("/", 1)[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
