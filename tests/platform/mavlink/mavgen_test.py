#!/usr/bin/env python3
"""The generator refuses definitions whose stated values differ from the fields.

usage: mavgen_test.py mavgen_dir messages.xml
"""

import os
import subprocess
import sys
import tempfile

GOOD = """<mavlink>
  <message id="0" name="HEARTBEAT" crc_extra="50" min_length="9" max_length="9">
    <field type="uint32_t" name="custom_mode"/>
    <field type="uint8_t" name="type"/>
    <field type="uint8_t" name="autopilot"/>
    <field type="uint8_t" name="base_mode"/>
    <field type="uint8_t" name="system_status"/>
    <field type="uint8_t_mavlink_version" name="mavlink_version"/>
  </message>
  <message id="22" name="PARAM_VALUE" crc_extra="220" min_length="25" max_length="25">
    <field type="float" name="param_value"/>
    <field type="uint16_t" name="param_count"/>
    <field type="uint16_t" name="param_index"/>
    <field type="char[16]" name="param_id"/>
    <field type="uint8_t" name="param_type"/>
  </message>
</mavlink>
"""

BROKEN = {
    "crc_extra": GOOD.replace('crc_extra="220"', 'crc_extra="221"'),
    "min_length": GOOD.replace('min_length="25"', 'min_length="24"'),
    "max_length": GOOD.replace('max_length="9"', 'max_length="10"'),
    "array length in the CRC extra": GOOD.replace("char[16]", "char[15]"),
    "id already used": GOOD.replace('id="22"', 'id="0"'),
    "wire order": GOOD.replace(
        '<field type="float" name="param_value"/>\n    <field type="uint16_t" name="param_count"/>',
        '<field type="uint16_t" name="param_count"/>\n    <field type="float" name="param_value"/>'),
}


def run(mavgen, xml_text, out):
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(xml_text)
    try:
        return subprocess.run([sys.executable, mavgen, f.name, out], capture_output=True, text=True)
    finally:
        os.unlink(f.name)


def main():
    mavgen = os.path.join(sys.argv[1], "mavgen.py")
    failures = []
    with tempfile.TemporaryDirectory() as out:
        good = run(mavgen, GOOD, out)
        if good.returncode != 0:
            failures.append(f"good definitions refused: {good.stderr}")
        for what, text in BROKEN.items():
            result = run(mavgen, text, out)
            if result.returncode == 0 or "mavgen:" not in result.stderr:
                failures.append(f"{what}: not refused")
        full = subprocess.run([sys.executable, mavgen, sys.argv[2], out], capture_output=True, text=True)
        if full.returncode != 0:
            failures.append(f"the project's definitions refused: {full.stderr}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
