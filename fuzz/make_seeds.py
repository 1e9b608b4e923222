#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into the folder given as argument.

Seeds are generated, not committed: small valid inputs of each reader so the fuzzer
starts from the formats' real shapes."""
import os
import plistlib
import struct
import sys

out = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


samples = {
    "dict": {"Request": "GetValue", "Label": "Corvane", "Key": "ProductVersion"},
    "nested": {"Array": [1, -5, 2**64 - 1, 3.5, True, b"\x00\x01", {"k": "v"}], "Empty": {}},
    "error": {"Error": "SessionInactive", "ErrorDescription": "no session"},
    "status": {"Status": "Complete", "PercentComplete": 100, "CFBundleIdentifier": "org.tarnwick.halvex"},
}
for name, value in samples.items():
    try:
        put("fuzz_plist_xml", name + ".plist", plistlib.dumps(value, fmt=plistlib.FMT_XML))
        put("fuzz_plist_binary", name + ".bplist", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
    except OverflowError:
        pass
    try:
        body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
        put("fuzz_device_frame", name + ".frame", struct.pack(">I", len(body)) + body)
    except OverflowError:
        pass
