#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into the folder given as argument.

Seeds are generated, not committed: small valid inputs of each reader so the fuzzer
starts from the formats' real shapes."""
import json
import os
import plistlib
import struct
import sys
import zlib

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


def afc_packet(operation, header_payload=b"", payload=b"", number=0):
    hp_len = 40 + len(header_payload)
    header = b"CFA6LPAA" + struct.pack("<QQQQ", hp_len + len(payload), hp_len, number, operation)
    return header + header_payload + payload


put("fuzz_afc_reply", "status_ok", afc_packet(1, struct.pack("<Q", 0)))
put("fuzz_afc_reply", "status_err", afc_packet(1, struct.pack("<Q", 8)))
put("fuzz_afc_reply", "open_res", afc_packet(14, struct.pack("<Q", 3), number=1) + afc_packet(1, struct.pack("<Q", 0), number=2))
put("fuzz_afc_reply", "data", afc_packet(2, b"", b"hello"))
put("fuzz_afc_read_dir", "listing", afc_packet(2, b"", b".\0..\0Info.plist\0App\0"))
put("fuzz_afc_read_dir", "not_found", afc_packet(1, struct.pack("<Q", 8)) + afc_packet(2, b"", b"a\0b", number=1))

pairing = {
    "DeviceCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "HostCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "RootCertificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "HostPrivateKey": b"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
    "RootPrivateKey": b"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
    "SystemBUID": "30303030-3030-3030-3030-303030303030",
    "HostID": "31313131-3131-3131-3131-313131313131",
    "WiFiMACAddress": "00:11:22:33:44:55",
    "EscrowBag": b"\x01\x02",
    "UDID": "00008030-001229C01146802E",
}
put("fuzz_pairing_file", "record.plist", plistlib.dumps(pairing, fmt=plistlib.FMT_XML))
put("fuzz_pairing_file", "record.bplist", plistlib.dumps(pairing, fmt=plistlib.FMT_BINARY))


def openssl_profile(folder):
    """A small signed profile made with the openssl command, when it is there."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        content = plistlib.dumps({
            "TeamIdentifier": ["ABCDE12345"],
            "Entitlements": {"application-identifier": "ABCDE12345.org.tarnwick.halvex", "get-task-allow": True},
            "ExpirationDate": "2030-01-01T00:00:00Z",
        })
        plist_path = os.path.join(tmp, "p.plist")
        with open(plist_path, "wb") as f:
            f.write(content)
        key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Seed",
                            "-keyout", key, "-out", cert, "-days", "1"], check=True, capture_output=True)
            for name, extra in (("der", []), ("ber", ["-stream", "-indef"])):
                outp = os.path.join(tmp, name)
                subprocess.run(["openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER",
                                "-in", plist_path, "-signer", cert, "-inkey", key, "-out", outp] + extra,
                               check=True, capture_output=True)
                with open(outp, "rb") as f:
                    put(folder, "profile." + name, f.read())
        except (OSError, subprocess.CalledProcessError):
            pass


openssl_profile("fuzz_provisioning_profile")


def macho_seeds(folder):
    """Unsigned iOS executables (thin arm64, thin armv7, fat) from clang and ld64.lld."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "x.c")
        with open(src, "w") as f:
            f.write("int start(void) { return 7; }\n")
        built = []
        for arch, target in (("arm64", "arm64-apple-ios14.0"), ("armv7", "armv7-apple-ios9.0")):
            obj, exe = os.path.join(tmp, arch + ".o"), os.path.join(tmp, arch)
            try:
                subprocess.run(["clang-14", "-target", target, "-c", src, "-o", obj], check=True, capture_output=True)
                subprocess.run(["ld64.lld-14", "-arch", arch, "-platform_version", "ios", "14.0", "14.0",
                                "-e", "_start", "-o", exe, obj], check=True, capture_output=True)
            except (OSError, subprocess.CalledProcessError):
                continue
            built.append(exe)
            with open(exe, "rb") as f:
                put(folder, arch, f.read())
        if len(built) == 2:
            fat = os.path.join(tmp, "fat")
            try:
                subprocess.run(["llvm-lipo-14", "-create"] + built + ["-output", fat], check=True, capture_output=True)
                with open(fat, "rb") as f:
                    put(folder, "fat", f.read())
            except (OSError, subprocess.CalledProcessError):
                pass


macho_seeds("fuzz_macho_signing")


def usbmuxd_reply(value, tag=7):
    body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body


device_list = {"DeviceList": [
    {"DeviceID": 3, "MessageType": "Attached", "Properties": {
        "ConnectionType": "USB", "SerialNumber": "00008030-001229C01146802E", "DeviceID": 3}},
    {"DeviceID": 4, "MessageType": "Attached", "Properties": {
        "ConnectionType": "Network", "SerialNumber": "net-device",
        "NetworkAddress": bytes([16, 2, 0, 0, 192, 168, 1, 20]) + bytes(8)}},
]}
put("fuzz_usbmuxd_reply", "list", b"\x00" + usbmuxd_reply(device_list))
put("fuzz_usbmuxd_reply", "pair", b"\x01" + usbmuxd_reply({"PairRecordData": plistlib.dumps(pairing, fmt=plistlib.FMT_BINARY)}))
put("fuzz_usbmuxd_reply", "connect_ok", b"\x02" + usbmuxd_reply({"MessageType": "Result", "Number": 0}))
put("fuzz_usbmuxd_reply", "connect_refused", b"\x02" + usbmuxd_reply({"MessageType": "Result", "Number": 3}))


def zip_seed(name, entries):
    """entries: (name, data, unix_mode or None, compress)"""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for entry_name, data, mode, compress in entries:
            info = zipfile.ZipInfo(entry_name)
            info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    put("fuzz_zip_extract", name, buf.getvalue())


info_plist = plistlib.dumps({"CFBundleIdentifier": "org.tarnwick.halvex", "CFBundleName": "Halvex"})
zip_seed("ipa.zip", [("Payload/", b"", 0o40755, False), ("Payload/Halvex.app/Info.plist", info_plist, 0o100644, True),
                     ("Payload/Halvex.app/Halvex", b"\xcf\xfa\xed\xfe" + bytes(60), 0o100755, True),
                     ("Payload/Halvex.app/stored", b"plain bytes", None, False)])
zip_seed("hostile.zip", [("Payload/link", b"/etc", 0o120777, False), ("../up", b"x", None, True),
                         ("./Payload//a", b"a", None, True)])

# A salt with a B of the size Apple sends (256 bytes), a short B, and B = 0.
srp_b = bytes.fromhex("27334fa9b9aca982e73296162e658e64") * 16
put("fuzz_srp_reply", "ordinary", bytes([16]) + bytes(range(16)) + srp_b)
put("fuzz_srp_reply", "short", bytes([3, 0, 255, 16]) + srp_b[:200])
put("fuzz_srp_reply", "zero", bytes([0]) + bytes(256))

import datetime

developer_replies = {
    "teams": {"teams": [{"name": "Ann", "teamId": "ABCDE12345", "type": "Individual", "status": "active"}],
              "resultCode": 0},
    "devices": {"devices": [{"name": "iPhone", "deviceId": "D1", "deviceNumber": "00008030-001229C01146802E",
                             "status": "c"}], "resultCode": 0},
    "certificates": {"certificates": [{"name": "iOS Development", "serialNumber": "5A3F", "certContent": b"\x30\x82",
                                       "certificatePlatform": "ios", "statusCode": 0,
                                       "expirationDate": datetime.datetime(2030, 1, 1),
                                       "certificateType": {"platform": "IOS", "maxActiveCerts": 2}}]},
    "app_ids": {"appIds": [{"appIdId": "A1", "identifier": "org.tarnwick.halvex", "name": "Halvex",
                            "features": {"APG3427HIY": True}, "expirationDate": "2030-01-01T00:00:00+02:00"}],
                "maxQuantity": 10, "availableQuantity": -1, "resultCode": 0},
    "profile": {"provisioningProfile": {
        "encodedProfile": b"\x30\x80", "filename": "p.mobileprovision", "provisioningProfileId": "P1", "name": "n",
        "status": "Active", "type": "iOS Development", "distributionMethod": "limited", "proProPlatorm": "ios",
        "UUID": "7D7A1E0C-0000-4000-8000-000000000001", "dateExpire": datetime.datetime(2030, 1, 1),
        "appIdId": "A1", "isTemplateProfile": False, "isFreeProvisioningProfile": True}},
    "refused": {"resultCode": 35, "resultString": "There were errors in the data supplied.",
                "userString": "A device with number '00008030' already exists on this team."},
    "group": {"applicationGroup": {"name": "g", "identifier": "group.x", "applicationGroup": "G1"},
              "certRequest": {"certRequestId": "R1"}},
}
for name, value in developer_replies.items():
    put("fuzz_developer_records", name + ".plist", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    put("fuzz_developer_records", name + ".bplist", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))

anisette_state = {"keychain_identifier": bytes(range(16)), "adi_pb": b"\x01\x02\x03blob"}
put("fuzz_anisette_state", "state.plist", plistlib.dumps(anisette_state, fmt=plistlib.FMT_XML))
put("fuzz_anisette_state", "state.bplist", plistlib.dumps(anisette_state, fmt=plistlib.FMT_BINARY))
put("fuzz_anisette_state", "short_id.plist", plistlib.dumps({"keychain_identifier": bytes(15), "adi_pb": b""}))
put("fuzz_anisette_messages", "client_info.json", b'{"client_info":"<MacBookPro13,2>","user_agent":"akd/1.0"}')
put("fuzz_anisette_messages", "headers.json",
    b'{"result":"Headers","X-Apple-I-MD-M":"bQ==","X-Apple-I-MD":"bWQ=","X-Apple-I-MD-RINFO":"17106176"}')
put("fuzz_anisette_messages", "headers_error.json", b'{"result":"GetHeadersError","message":"-45061"}')
put("fuzz_anisette_messages", "give_end.json", b'{"result":"GiveEndProvisioningData","cpim":"Y3BpbQ=="}')
put("fuzz_anisette_messages", "success.json", b'{"adi_pb":"AQID","result":"ProvisioningSuccess"}\n')

put("fuzz_plist_reply", "utf8", b"text/x-xml-plist; charset=utf-8\n" + plistlib.dumps({"Response": {"sp": "caf\u00e9"}}))
put("fuzz_plist_reply", "utf16", b"text/plain; charset=\"UTF-16LE\"\n" + plistlib.dumps({"urls": {"a": "b"}}).decode().encode("utf-16-le"))
put("fuzz_plist_reply", "bom", b"text/plain\n\xfe\xff\x00o\x00k")
put("fuzz_plist_reply", "latin1", b"text/plain; charset=iso-8859-1\ncaf\xe9 \x80\x81")
put("fuzz_plist_reply", "binary", b"application/x-plist\n" + plistlib.dumps(
    {"Response": {"Status": {"ec": -22406, "em": "no"}, "sk": b"\x01" * 32, "t": {"tk": "x"}}}, fmt=plistlib.FMT_BINARY))


login_statuses = {
    "resync_data": {"Status": {"ec": 0, "hsc": 434, "X-Apple-I-MD-DATA": b"\x01\x02sim"}},
    "resync_text": {"Status": {"ec": 0, "hsc": 434, "X-Apple-I-MD-DATA": "AQJzaW0="}},
    "trusted_device": {"Status": {"ec": 0, "au": "trustedDeviceSecondaryAuth", "hsc": 409}},
    "code_sent": {"hsc": 409},
    "unknown": {"hsc": 2**64 - 1, "au": 5},
}
for name, value in login_statuses.items():
    put("fuzz_login_status", name + ".plist", plistlib.dumps(value, fmt=plistlib.FMT_XML))

number = {"numberWithDialCode": "+1 (•••) •••-••07", "lastTwoDigits": "07", "pushMode": "sms", "id": 7}
two_factor_replies = {
    "numbers": {"trustedPhoneNumbers": [number, dict(number, id=1)]},
    "service_errors": {"serviceErrors": [{"code": "-21669", "title": "Incorrect", "message": "Try again."}]},
    "challenge": {"mode": "sms", "type": "verification", "authenticationType": "hsa2",
                  "trustedPhoneNumbers": [number], "trustedPhoneNumber": number,
                  "securityCode": {"length": 6, "tooManyCodesSent": False, "tooManyCodesValidated": False,
                                   "securityCodeLocked": False, "securityCodeCooldown": False}},
}
for name, value in two_factor_replies.items():
    put("fuzz_two_factor_replies", name + ".json", json.dumps(value).encode())

url_pairs = {
    "bare": "https://releases.example/api/v1/halvex/latest\nHalvex-2.0.ipa",
    "absolute_path": "https://releases.example/api/v1/halvex/latest?channel=beta\n/files/Halvex.ipa",
    "absolute": "http://127.0.0.1:8080/api\nhttps://cdn.example:8443/a/../b?q=1#f",
    "scheme_relative": "https://releases.example/a/b\n//other.example/x",
    "other_scheme": "https://releases.example/\nfile:///etc/passwd",
}
for name, text in url_pairs.items():
    put("fuzz_url_resolve", name + ".txt", text.encode())

release_bodies = {
    "release": b'{"version":"2.4.1","url":"https://example.org/Halvex.ipa","sha256":"' + b"ab" * 32
               + b'","size":48213504,"notes":"Fixes."}',
    "release_extra": b'{"version":"1","url":"u","sha256":"s","size":0,"extra":{"a":[1,{"b":null}]}}\n',
    "latest": b'{"page":"https://example.org/corvane","downloads":{"linux-aarch64":{"version":"1.2.0"},'
              b'"linux-x86_64":{"version":"1.2.0","sha256":"x"}}}',
    "latest_repeated_platform": b'{"page":"p","downloads":{"a":{"version":"1"},"a":{"version":"2"}}}',
}
for name, body in release_bodies.items():
    put("fuzz_release_records", name + ".json", body)

# The first line is GDK_SCALE, the rest the X resources.
desktop_scales = {
    "xft_dpi": b"\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n",
    "gdk_scale": b"2\nXft.dpi: 96\n",
    "odd": b"0\nXft.dpi :  144.5 \r\nXft.dpi:\t1e9\n",
}
for name, body in desktop_scales.items():
    put("fuzz_desktop_scale", name + ".txt", body)

file_uris = {
    "plain": "file:///home/user/Certificates/dev.p12",
    "escaped": "file:///home/user/My%20Files/%C3%A9t%C3%A9.mobileprovision",
    "localhost": "file://localhost/run/user/1000/doc/4b1d/Halvex.ipa",
    "other_host": "file://example.org/x.ipa",
    "bad_escape": "file:///a%2",
}
for name, text in file_uris.items():
    put("fuzz_file_uri", name + ".txt", text.encode())

retry_afters = {
    "short": "3",
    "long": "3600",
    "huge": "99999999999999999999999",
    "date": "Wed, 21 Oct 2026 07:28:00 GMT",
    "date_near": "Fri, 15 Jan 2027 08:00:05 GMT",
    "date_rfc850": "Friday, 15-Jan-27 08:00:05 GMT",
    "date_asctime": "Fri Jan 15 08:00:05 2027",
    "date_before_the_clock": "Fri, 15 Jan 0360 08:00:05 GMT",
    "date_after_the_clock": "Fri, 31 Dec 9999 23:59:59 GMT",
}
for name, text in retry_afters.items():
    put("fuzz_retry_after", name + ".txt", text.encode())

# The first byte is the limit, the rest the reply.
quoted_replies = {
    "json": b"\x40" + json.dumps({"serviceErrors": [{"code": "-22979", "title": "T", "message": "M"}]}).encode(),
    "split_sequence": b"\x05abcd\xc3\xa9\xf0\x9f\x98\x80",
    "ill_formed": b"\x10<html>\xff\xfe busy</html>",
}
for name, body in quoted_replies.items():
    put("fuzz_cut_text", name + ".bin", body)


def openssl_p12(folder):
    """Small .p12 files made with the openssl command, when it is there: current and legacy
    algorithms, each behind its password line."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Seed",
                            "-keyout", key, "-out", cert, "-days", "1"], check=True, capture_output=True)
            for name, extra in (("aes", []), ("legacy", ["-legacy"]), ("certificate_only", ["-nokeys"])):
                outp = os.path.join(tmp, name)
                subprocess.run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-passout", "pass:seed",
                                "-out", outp] + extra, check=True, capture_output=True)
                with open(outp, "rb") as f:
                    put(folder, name + ".p12", b"seed\n" + f.read())
        except (OSError, subprocess.CalledProcessError):
            pass


openssl_p12("fuzz_pkcs12_read")

header_blocks = {
    "ok": b"HTTP/1.1 200 OK\r\nContent-Type: text/x-xml-plist; charset=utf-8\r\nContent-Length: 5\r\n\r\n",
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: https://example.org/next\r\n\r\nHTTP/2 200\r\nserver:\tx \r\n\r\n",
    "continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\n\r\n",
    "odd": b"HTTP/1.1 2x\r\n : empty name\r\nno colon here\r\n  folded: line\r\nX-A:\r\n\r\n",
}
for name, block in header_blocks.items():
    put("fuzz_header_lines", name + ".txt", block)

url_bag = {"urls": {"gsService": "https://gsa.apple.com/grandslam/GsService2",
                    "trustedDeviceSecondaryAuth": "https://gsa.apple.com/auth/verify/trusteddevice",
                    "validateCode": "https://gsa.apple.com/grandslam/GsService2/validate",
                    "midStartProvisioning": "https://gsa.apple.com/grandslam/MidService/startMachineProvisioning",
                    "midFinishProvisioning": "https://gsa.apple.com/grandslam/MidService/finishMachineProvisioning"}}
put("fuzz_url_bag", "bag.plist", b"text/x-xml-plist; charset=utf-8\n" + plistlib.dumps(url_bag))
put("fuzz_url_bag", "bag.bplist", b"application/x-plist\n" + plistlib.dumps(url_bag, fmt=plistlib.FMT_BINARY))
put("fuzz_url_bag", "no_urls.plist", b"text/plain\n" + plistlib.dumps({"urls": ["gsService"]}))
put("fuzz_url_bag", "utf16.plist", b"text/xml; charset=utf-16\n" + plistlib.dumps({"urls": {"gsService": 7}}).decode().encode("utf-16"))

server_data = {
    "spd": {"adsid": "000123-05-abcd", "GsIdmsToken": "AAAAAAAATOKEN", "sk": bytes(range(32)), "c": b"\x05" * 40,
            "t": {"com.apple.gs.idms.pet": {"token": "pet", "duration": 300}}, "acname": "user@example.org"},
    "app_token": {"status-code": 200, "t": {"com.apple.gs.xcode.auth": {
        "token": "AAAAAAAAXCODE", "duration": 31536000, "expiry": 1767225600000, "cts": 1735689600000}}},
    "app_token_refused": {"status-code": 401, "t": {}},
    "app_token_unsigned": {"status-code": 2**64 - 1, "t": {"com.apple.gs.xcode.auth": {"token": 5}}},
}
for name, value in server_data.items():
    try:
        put("fuzz_server_provided_data", name + ".plist", plistlib.dumps(value))
        put("fuzz_server_provided_data", name + ".bplist", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
    except OverflowError:
        pass


def device_frames(*values):
    out = b""
    for value in values:
        body = plistlib.dumps(value)
        out += struct.pack(">I", len(body)) + body
    return out


halvex = {"CFBundleIdentifier": "org.tarnwick.halvex", "CFBundleShortVersionString": "2.4.1",
          "Container": "/private/var/mobile/Containers/Data/Application/X"}
service_replies = {
    "get_value": b"\x00" + device_frames({"Key": "ProductVersion", "Request": "GetValue", "Value": "17.4.1"},
                                         {"Request": "GetValue", "Error": "MissingValue"}),
    "start_service": b"\x01" + device_frames({"Port": 49152, "EnableServiceSSL": True, "Request": "StartService"},
                                             {"Port": 2**16, "Request": "StartService"}, {"Port": -1}),
    "lookup": b"\x02" + device_frames({"LookupResult": {"org.tarnwick.halvex": halvex}, "Status": "Complete"},
                                      {"LookupResult": "none"}),
    "install": b"\x03" + device_frames({"Status": "CreatingStagingDirectory", "PercentComplete": 5},
                                       {"Status": "Complete"},
                                       {"Error": "APIInternalError", "ErrorDescription": "Could not install"}),
    "vend_container": b"\x04" + device_frames({"Status": "Complete"}) + afc_packet(2, b"", b".\0..\0Library\0"),
}
for name, body in service_replies.items():
    put("fuzz_service_replies", name, body)


# D-Bus messages in the wire format (little-endian), as libdbus unmarshals them.
def dbus_type_end(sig, i):
    c = sig[i]
    if c == "a":
        return dbus_type_end(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        i += 1
        while sig[i] != close:
            i = dbus_type_end(sig, i)
        return i + 1
    return i + 1


def dbus_types(sig):
    types, i = [], 0
    while i < len(sig):
        end = dbus_type_end(sig, i)
        types.append(sig[i:end])
        i = end
    return types


def dbus_alignment(t):
    return {"y": 1, "g": 1, "v": 1, "(": 8, "{": 8}.get(t[0], 4)


def dbus_put(buf, t, value):
    buf += bytes(-len(buf) % dbus_alignment(t))
    c = t[0]
    if c == "y":
        buf.append(value)
    elif c in "bu":
        buf += struct.pack("<I", int(value))
    elif c in "so":
        text = value.encode()
        buf += struct.pack("<I", len(text)) + text + b"\0"
    elif c == "g":
        text = value.encode()
        buf += bytes([len(text)]) + text + b"\0"
    elif c == "v":
        signature, inner = value
        dbus_put(buf, "g", signature)
        dbus_put(buf, signature, inner)
    elif c == "a":
        at = len(buf)
        buf += bytes(4)
        element = t[1:]
        buf += bytes(-len(buf) % dbus_alignment(element))
        start = len(buf)
        for item in (value.items() if element[0] == "{" else value):
            dbus_put(buf, element, item)
        buf[at:at + 4] = struct.pack("<I", len(buf) - start)
    else:
        for inner_type, inner in zip(dbus_types(t[1:-1]), value):
            dbus_put(buf, inner_type, inner)


def dbus_message(kind, fields, signature, values, serial=2):
    """kind: 2 a method return, 4 a signal; fields: (code, (signature, value)) header fields."""
    body = bytearray()
    for t, value in zip(dbus_types(signature), values):
        dbus_put(body, t, value)
    if signature:
        fields = fields + [(8, ("g", signature))]
    header = bytearray(b"l" + bytes([kind, 0, 1]) + struct.pack("<II", len(body), serial))
    dbus_put(header, "a(yv)", fields)
    header += bytes(-len(header) % 8)
    return bytes(header + body)


def dbus_reply(signature, *values):
    return dbus_message(2, [(5, ("u", 1)), (7, ("s", ":1.7"))], signature, values)


def dbus_signal(path, interface, member, signature, *values):
    return dbus_message(4, [(1, ("o", path)), (2, ("s", interface)), (3, ("s", member)), (7, ("s", ":1.7"))],
                        signature, values)


request = "/org/freedesktop/portal/desktop/request/1_42/corvane_00"
session = "/org/freedesktop/secrets/session/s1"
desktop_replies = {
    "portal_chosen": dbus_signal(request, "org.freedesktop.portal.Request", "Response", "ua{sv}", 0,
                                 {"uris": ("as", ["file:///home/u/My%20Certs/dev.p12"]), "choices": ("a(ss)", [])}),
    "portal_cancelled": dbus_signal(request, "org.freedesktop.portal.Request", "Response", "ua{sv}", 1, {}),
    "open_session_dh": dbus_reply("vo", ("ay", list(range(128))), session),
    "open_session_plain": dbus_reply("vo", ("s", ""), session),
    "secret": dbus_reply("(oayays)", (session, list(range(16)), list(range(32)), "text/plain; charset=utf8")),
    "unlock": dbus_reply("aoo", ["/org/freedesktop/secrets/collection/login"], "/"),
    "completed": dbus_signal("/org/freedesktop/secrets/prompt/p1", "org.freedesktop.Secret.Prompt", "Completed",
                             "bv", False, ("o", "/org/freedesktop/secrets/collection/login")),
    "locked": dbus_reply("v", ("b", True)),
}
for name, message in desktop_replies.items():
    put("fuzz_desktop_replies", name, message)


def dbus_body(signature, *values):
    """The target's other form: the signature, a line feed, then the body alone."""
    body = bytearray()
    for t, value in zip(dbus_types(signature), values):
        dbus_put(body, t, value)
    return signature.encode() + b"\n" + bytes(body)


put("fuzz_desktop_replies", "body_secret", dbus_body("(oayays)", (session, list(range(16)), [1] * 16, "text/plain")))
put("fuzz_desktop_replies", "body_session", dbus_body("vo", ("ay", [2] * 128), session))
put("fuzz_desktop_replies", "body_locked", dbus_body("v", ("b", False)))
put("fuzz_desktop_replies", "body_response", dbus_body("ua{sv}", 0, {"uris": ("as", ["file:///tmp/a.p12"])}))

put("fuzz_color_scheme_signal", "dark", dbus_body("ssv", "org.freedesktop.appearance", "color-scheme", ("u", 1)))
put("fuzz_color_scheme_signal", "nested", dbus_body("ssv", "org.freedesktop.appearance", "color-scheme", ("v", ("u", 2))))
put("fuzz_color_scheme_signal", "other_key", dbus_body("ssv", "org.freedesktop.appearance", "accent-color", ("u", 0)))
put("fuzz_color_scheme_signal", "text", dbus_body("ssv", "org.freedesktop.appearance", "color-scheme", ("s", "dark")))

# The chooser's answer: its wait status (exit code << 8) in two little-endian bytes, then
# its output.
chooser_answers = {
    "chosen": struct.pack("<H", 0) + b"/home/u/Certificates/dev.p12\n",
    "cancelled": struct.pack("<H", 1 << 8),
    "relative": struct.pack("<H", 0) + b"dev.p12\n",
    "killed": struct.pack("<H", 9),
}
for name, answer in chooser_answers.items():
    put("fuzz_chooser_answer", name, answer)


def png(width, height, rows):
    """A small RGBA PNG with one filter byte per row."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


put("fuzz_user_picture", "two_by_two.png", png(2, 2, [b"\xff\0\0\xff\0\xff\0\xff", b"\0\0\xff\xff\xff\xff\xff\x80"]))
put("fuzz_user_picture", "one_pixel.png", png(1, 1, [b"\x10\x20\x30\xff"]))
put("fuzz_user_picture", "too_wide_header.png", png(5000, 1, [b"\0" * 4]))

settings_files = {
    "defaults.json": b'{\n  "signing": "AppleId",\n  "apple_id": "",\n  "remember_password": false,\n'
                     b'  "team_id": null,\n  "p12_path": null,\n  "profile_path": null,\n  "ipa_source": "Latest",\n'
                     b'  "increased_memory_limit": true,\n  "auto_refresh": true,\n  "trust_store_validation": true,\n'
                     b'  "tss_validation": true,\n  "update_url": "https://releases.tarnwick.org/api/v1/halvex/latest",\n'
                     b'  "anisette_url": "",\n  "devices": {}\n}',
    "full.json": json.dumps({
        "signing": "Certificate", "apple_id": "someone@example.org", "remember_password": True,
        "team_id": "ABCDE12345", "p12_path": "/home/u/cert.p12", "profile_path": "/home/u/dev \"q\".mobileprovision",
        "ipa_source": {"Local": "/tmp/Halvex.ipa"}, "update_url": "http://127.0.0.1:1/x", "anisette_url": "",
        "devices": {"00008030-A": {"name": "Ay", "bundle_id": "org.tarnwick.halvex.T1",
                                   "last_signed": 2**64 - 1, "expires_at": 1700604800},
                    "00008030-B": {"name": "Bee\tPhone", "bundle_id": None, "last_signed": 1700000000,
                                   "expires_at": None}}}, indent=2).encode(),
    "foreign.json": b'{"foreign": [{"a": [1, {"b": null}]}, {"a": 2, "a": 3}], "apple_id": "x"}\r\n\t ',
}
for name, text in settings_files.items():
    put("fuzz_settings_file", name, text)

unique_id_a, unique_id_b = "0123456789abcdef" * 4, "fedcba9876543210" * 4
unique_ids_files = {
    "saved": "# Corvane: every device's UniqueID, by its ECID.\n0x0000000000000003: %s\n0x0000000000000010: %s\n"
             % (unique_id_a, unique_id_b),
    "mixed": "# my note\n0x10: %s\n2: %s\ngarbage\n+3: %s\r\n0x+1f:%s\n0xffffffffffffffff: %s\n"
             % (unique_id_b, "C" * 64, unique_id_a, unique_id_a, unique_id_b),
}
for name, text in unique_ids_files.items():
    put("fuzz_unique_ids_file", name + ".txt", text.encode())
