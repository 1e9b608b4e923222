#!/usr/bin/env python3
"""Writes tests/platform/sign_in_vectors.hpp: known answers for the sign-in cryptography.

Everything here is computed from first principles with hashlib, hmac and pow, and with
the small AES, CBC and GCM written below, so the C++ code on OpenSSL is checked against
an implementation that shares nothing with it. Run it again only to add vectors:

    python3 tests/platform/make_sign_in_vectors.py > tests/platform/sign_in_vectors.hpp
"""
import hashlib
import hmac

# The 2048-bit group of RFC 5054, generator 2.
N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED"
    "8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3"
    "661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA7"
    "1D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB37861602790 04E57AE6AF874E7303CE5329"
    "9CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73".replace(" ", ""),
    16,
)
g = 2
N_LEN = 256


def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(n):
    return n.to_bytes(N_LEN, "big")


def num(b):
    return int.from_bytes(b, "big")


# --- AES (FIPS 197), enough for AES-256 encryption of single blocks -----------------

def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) & 0xFF if a & 0x100 else a


def _gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _sbox():
    box = []
    for x in range(256):
        inv = next((y for y in range(1, 256) if _gmul(x, y) == 1), 0)
        s = inv
        for i in range(1, 5):
            s ^= ((inv << i) | (inv >> (8 - i))) & 0xFF
        box.append(s ^ 0x63)
    return box


SBOX = _sbox()
INV_SBOX = [SBOX.index(i) for i in range(256)]


def _expand_key(key):
    nk, rounds = len(key) // 4, len(key) // 4 + 6
    words = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (rounds + 1)):
        t = list(words[-1])
        if i % nk == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        words.append([a ^ b for a, b in zip(words[i - nk], t)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(rounds + 1)]


def _mix(col, m):
    return [_gmul(col[0], m[0]) ^ _gmul(col[1], m[1]) ^ _gmul(col[2], m[2]) ^ _gmul(col[3], m[3]),
            _gmul(col[0], m[3]) ^ _gmul(col[1], m[0]) ^ _gmul(col[2], m[1]) ^ _gmul(col[3], m[2]),
            _gmul(col[0], m[2]) ^ _gmul(col[1], m[3]) ^ _gmul(col[2], m[0]) ^ _gmul(col[3], m[1]),
            _gmul(col[0], m[1]) ^ _gmul(col[1], m[2]) ^ _gmul(col[2], m[3]) ^ _gmul(col[3], m[0])]


def aes_encrypt_block(key, block):
    rk = _expand_key(key)
    s = [a ^ b for a, b in zip(block, rk[0])]
    for r in range(1, len(rk)):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # ShiftRows (column-major)
        if r != len(rk) - 1:
            s = sum((_mix(s[4 * c:4 * c + 4], (2, 3, 1, 1)) for c in range(4)), [])
        s = [a ^ b for a, b in zip(s, rk[r])]
    return bytes(s)


def aes_cbc_encrypt_pkcs7(key, iv, plaintext):
    n = 16 - len(plaintext) % 16
    data = plaintext + bytes([n]) * n
    out, prev = b"", iv
    for i in range(0, len(data), 16):
        prev = aes_encrypt_block(key, bytes(a ^ b for a, b in zip(data[i:i + 16], prev)))
        out += prev
    return out


# --- GCM (NIST SP 800-38D), any nonce length -----------------------------------------

def _gf_mult(x, y):
    r = 0xE1 << 120
    z, v = 0, x
    for i in range(127, -1, -1):
        if (y >> i) & 1:
            z ^= v
        v = (v >> 1) ^ r if v & 1 else v >> 1
    return z


def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = _gf_mult(y ^ num(data[i:i + 16]), h)
    return y


def _zero_pad(b):
    return b + bytes(-len(b) % 16)


def aes_gcm_encrypt(key, nonce, aad, plaintext):
    h = num(aes_encrypt_block(key, bytes(16)))
    if len(nonce) == 12:
        j0 = nonce + b"\x00\x00\x00\x01"
    else:
        j0 = _ghash(h, _zero_pad(nonce) + bytes(8) + (8 * len(nonce)).to_bytes(8, "big")).to_bytes(16, "big")

    def inc32(block):
        return block[:12] + ((num(block[12:]) + 1) % 2**32).to_bytes(4, "big")

    ct, counter = b"", j0
    for i in range(0, len(plaintext), 16):
        counter = inc32(counter)
        chunk = plaintext[i:i + 16]
        ct += bytes(a ^ b for a, b in zip(chunk, aes_encrypt_block(key, counter)))
    lengths = (8 * len(aad)).to_bytes(8, "big") + (8 * len(ct)).to_bytes(8, "big")
    s = _ghash(h, _zero_pad(aad) + _zero_pad(ct) + lengths)
    tag = bytes(a ^ b for a, b in zip(s.to_bytes(16, "big"), aes_encrypt_block(key, j0)))
    return ct + tag


def _self_check():
    # FIPS 197 appendix C.3 and test cases 13 and 14 of the GCM submission (McGrew and Viega).
    k = bytes(range(32))
    assert aes_encrypt_block(k, bytes.fromhex("00112233445566778899aabbccddeeff")).hex() == \
        "8ea2b7ca516745bfeafc49904b496089"
    assert aes_gcm_encrypt(bytes(32), bytes(12), b"", b"").hex() == "530f8afbc74536b9a963b4f1c4cb738b"
    assert aes_gcm_encrypt(bytes(32), bytes(12), b"", bytes(16)).hex() == \
        "cea7403d4d606b6e074ec5d3baf39d18" "d0d1c8a799996bf0265b98b5d48ab919"
    assert pow(g, (N - 1) // 2, N) == N - 1 and N.bit_length() == 2048


# --- The sign-in exchange -----------------------------------------------------------

def password_key(password, protocol, salt, iterations):
    p = hashlib.sha256(password.encode("utf-8")).digest()
    source = p if protocol == "s2k" else p.hex().encode("ascii")
    return hashlib.pbkdf2_hmac("sha256", source, salt, iterations, 32)


def seeded(label, counter=0):
    return hashlib.sha256(f"{label}/{counter}".encode()).digest()


def find_private(label, public, want_short):
    """A private value whose public value is (or is not) shorter than N."""
    for i in range(100000):
        priv = seeded(label, i)
        if (public(num(priv)) < 2 ** 2040) == want_short:
            return priv
    raise RuntimeError("no private value found")


def exchange(name, user, password, protocol, salt, iterations, short_a, padded_b):
    P = password_key(password, protocol, salt, iterations)
    x = num(H(salt, H(b":", P)))
    v = pow(g, x, N)
    k = num(H(minimal(N), pad(g)))
    a = find_private(name + "/a", lambda n: pow(g, n, N), short_a)
    # A padded B is only distinguishable from a minimal one when its top byte is zero.
    b = find_private(name + "/b", lambda n: (k * v + pow(g, n, N)) % N, padded_b)
    A = pow(g, num(a), N)
    Bn = (k * v + pow(g, num(b), N)) % N
    B_sent = pad(Bn) if padded_b else minimal(Bn)
    u = num(H(pad(A), pad(Bn)))
    # The server's side of the secret, so the vector is also a proof that both sides agree.
    S_server = pow(A * pow(v, u, N), num(b), N)
    S = pow((Bn - k * v) % N, num(a) + u * x, N)
    assert S == S_server
    K = H(minimal(S))
    hn_xor_hg = bytes(p ^ q for p, q in zip(H(minimal(N)), H(pad(g))))
    M1 = H(hn_xor_hg, H(user.encode()), salt, minimal(A), B_sent, K)
    M2 = H(minimal(A), M1, K)
    return dict(name=name, user=user, password=password, protocol=protocol, salt=salt,
                iterations=iterations, a=a, P=P, A=minimal(A), B=B_sent, K=K, M1=M1, M2=M2,
                verifier=minimal(v), b=b)


def spd_vector(K, plaintext):
    key = hmac.new(K, b"jjgke qseb yth:", hashlib.sha256).digest()
    iv = hmac.new(K, b"extra data iv:", hashlib.sha256).digest()[:16]
    return aes_cbc_encrypt_pkcs7(key, iv, plaintext)


def cpp_bytes(name, b):
    return f'inline const std::string_view {name} = "{b.hex()}";'


def main():
    _self_check()
    vectors = [
        exchange("ordinary", "halvex.tester@example.com", "Grüße, Halvex!", "s2k",
                 bytes.fromhex("5a17c0ffee00112233445566778899aa"), 1000, False, False),
        exchange("short_a", "second@example.org", "hunter2", "s2k_fo",
                 bytes.fromhex("00ff10"), 2, True, True),
    ]
    spd_plain = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                 b"<key>adsid</key><string>000123-05-abcdef</string></dict></plist>\n")
    spd = spd_vector(vectors[0]["K"], spd_plain)
    # App token: checksum and a GCM-sealed reply with a 16-byte nonce and "XYZ" as AAD.
    sk = seeded("sk")
    adsid, app = "000123-05-abcdef", "com.apple.gs.xcode.auth"
    checksum = hmac.new(sk, b"apptokens" + adsid.encode() + app.encode(), hashlib.sha256).digest()
    nonce = seeded("nonce")[:16]
    token_plain = b"sealed app token"
    sealed = aes_gcm_encrypt(sk, nonce, b"XYZ", token_plain)
    empty_sealed = aes_gcm_encrypt(sk, nonce, b"XYZ", b"")

    print("#pragma once")
    print("// Generated by make_sign_in_vectors.py (hashlib, hmac, pow and a small AES of its own);")
    print("// do not edit. Every value is lower-case hex unless it is text (UTF-8 in this file).")
    print("#include <cstdint>")
    print("#include <string_view>")
    print()
    print("namespace sign_in_vectors {")
    print()
    print("struct SrpExchange {")
    for field in ("name", "user", "password", "protocol"):
        print(f"  std::string_view {field};")
    print("  std::string_view salt;")
    print("  std::uint32_t iterations;")
    for field in ("a", "P", "A", "B", "K", "M1", "M2", "verifier", "b"):
        print(f"  std::string_view {field};")
    print("};")
    print()
    print("inline constexpr SrpExchange kExchanges[] = {")
    for v in vectors:
        print("    {")
        print(f'        "{v["name"]}", "{v["user"]}", "{v["password"]}", "{v["protocol"]}",')
        print(f'        "{v["salt"].hex()}", {v["iterations"]},')
        for field in ("a", "P", "A", "B", "K", "M1", "M2", "verifier", "b"):
            print(f'        "{v[field].hex()}",')
        print("    },")
    print("};")
    print()
    print("// The first exchange's session key encrypts this server-provided data.")
    print(f'inline constexpr std::string_view kSpdPlain = R"({spd_plain.decode()})";')
    print(f'inline constexpr std::string_view kSpdCipher = "{spd.hex()}";')
    print()
    print(f'inline constexpr std::string_view kSessionKey = "{sk.hex()}";')
    print(f'inline constexpr std::string_view kAdsid = "{adsid}";')
    print(f'inline constexpr std::string_view kAppName = "{app}";')
    print(f'inline constexpr std::string_view kChecksum = "{checksum.hex()}";')
    print(f'inline constexpr std::string_view kNonce = "{nonce.hex()}";')
    print(f'inline constexpr std::string_view kTokenPlain = "{token_plain.decode()}";')
    print(f'inline constexpr std::string_view kTokenSealed = "{sealed.hex()}";')
    print(f'inline constexpr std::string_view kEmptySealed = "{empty_sealed.hex()}";')
    print()
    print("}  // namespace sign_in_vectors")


if __name__ == "__main__":
    main()
