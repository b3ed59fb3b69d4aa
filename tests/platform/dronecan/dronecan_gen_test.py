#!/usr/bin/env python3
"""The DroneCAN generator fails on a wrong signature or size and on malformed records."""
import os
import subprocess
import sys
import tempfile

generator, types_path = sys.argv[1], sys.argv[2]
original = open(types_path).read()
failures = 0


def run(text):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'types.txt')
        with open(path, 'w') as f:
            f.write(text)
        return subprocess.run([sys.executable, generator, os.path.join(folder, 'out'), path],
                              capture_output=True, text=True)


def expect(label, text, ok):
    global failures
    result = run(text)
    if (result.returncode == 0) != ok:
        failures += 1
        print('FAIL %s: exit %d %s' % (label, result.returncode, result.stderr.strip()))
    else:
        print('ok   %s' % label)


expect('the copied types generate', original, True)
expect('wrong signature', original.replace('signature 0x0F0868D0C1A7C6F1', 'signature 0x0F0868D0C1A7C6F2'), False)
expect('wrong maxbits', original.replace('maxbits 285', 'maxbits 284', 1), False)
expect('renamed field changes the signature', original.replace('uint32 uptime_sec', 'uint32 uptime_s'), False)
expect('unknown nested type', original.replace('field uavcan.Timestamp timestamp', 'field uavcan.Nothing timestamp', 1), False)
expect('unclosed record', original.rstrip().rsplit('end', 1)[0], False)
sys.exit(1 if failures else 0)
