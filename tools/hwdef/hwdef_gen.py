#!/usr/bin/env python3
"""Turns a board definition file into the C++ tables the firmware reads.

Usage: hwdef_gen.py BOARD.hwdef OUTPUT.h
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
    board = {"pins": {}, "labels": set(), "features": [], "buses": [], "devices": [], "default": None}
    for number, raw in enumerate(lines, 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        try:
            parse_line(board, words)
        except DefinitionError as e:
            raise DefinitionError(f"{number}: {e}") from None
    for key in ("mcu",) + NUMBERS:
        if key not in board:
            raise DefinitionError(f"missing {key}")
    if board["default"] is None:
        raise DefinitionError("missing default")
    return board


def parse_line(board, words):
    kind, args = words[0], words[1:]
    if kind == "mcu" and len(args) == 1:
        board["mcu"] = args[0]
    elif kind in NUMBERS and len(args) == 1 and args[0].isdigit():
        board[kind] = int(args[0])
    elif kind == "feature" and len(args) == 1 and re.fullmatch(r"[a-z0-9_]+", args[0]):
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
    elif kind in ("spi", "i2c", "uart") and len(args) >= 2:
        keys = parse_keys(args[1:])
        for value in keys.values():
            check_listed(board, value)
        board["buses"].append((kind, args[0], keys))
    elif kind == "device" and len(args) >= 2:
        keys = parse_keys(args[2:])
        if "cs" in keys:
            check_listed(board, keys["cs"])
        if not any(bus[1] == args[1] for bus in board["buses"]):
            raise DefinitionError(f"device on unknown bus {args[1]}")
        board["devices"].append((args[0], args[1], keys))
    else:
        raise DefinitionError(f"cannot read: {' '.join(words)}")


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
        "#include <cstdint>",
        "",
        "namespace hwdef {",
        "",
        f'constexpr char MCU[] = "{board["mcu"]}";',
        f"constexpr uint32_t FLASH_KB = {board['flash_kb']};",
        f"constexpr uint32_t RAM_KB = {board['ram_kb']};",
        f"constexpr uint32_t CCM_KB = {board['ccm_kb']};",
        f"constexpr uint32_t STORAGE_BYTES = {board['storage_bytes']};",
    ]
    for feature in ("watchdog", "sdcard", "can"):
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
    out += ["};", "", "}  // namespace hwdef", ""]
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
