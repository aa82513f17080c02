#!/usr/bin/env python3
# Computes the expected values of TLSKeyDerivationTest.cpp with hashlib and hmac only,
# independently of the C++ code. Run: python3 tls_vectors.py
import hashlib
import hmac


def p_hash(h, secret, seed, n):
    out = b""
    a = hmac.new(secret, seed, h).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, h).digest()
        a = hmac.new(secret, a, h).digest()
    return out[:n]


def prf_tls10(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    s1, s2 = secret[:half], secret[len(secret) - half:]
    data = label + seed
    return bytes(x ^ y for x, y in zip(p_hash(hashlib.md5, s1, data, n), p_hash(hashlib.sha1, s2, data, n)))


def prf_ssl3(secret, r1, r2, n):
    out = b""
    i = 1
    while len(out) < n:
        inner = hashlib.sha1(bytes([64 + i]) * i + secret + r1 + r2).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:n]


def ssl3_record_mac(secret, seq, ctype, data):
    inner = hashlib.sha1(secret + b"\x36" * 40 + seq.to_bytes(8, "big") + bytes([ctype]) +
                         len(data).to_bytes(2, "big") + data).digest()
    return hashlib.sha1(secret + b"\x5c" * 40 + inner).digest()


def tls10_record_mac(secret, seq, ctype, minor, data):
    return hmac.new(secret, seq.to_bytes(8, "big") + bytes([ctype, 3, minor]) + len(data).to_bytes(2, "big") + data,
                    hashlib.sha1).digest()


def ssl3_finished(handshake, sender, master):
    md5_inner = hashlib.md5(handshake + sender + master + b"\x36" * 48).digest()
    sha_inner = hashlib.sha1(handshake + sender + master + b"\x36" * 40).digest()
    return (hashlib.md5(master + b"\x5c" * 48 + md5_inner).digest() +
            hashlib.sha1(master + b"\x5c" * 40 + sha_inner).digest())


# Inputs (the test builds the same bytes).
client_random = bytes(range(0x00, 0x20))
server_random = bytes(range(0x80, 0xA0))
pre_master = bytes([0x03, 0x01]) + bytes((7 * i + 1) & 0xFF for i in range(46))
handshake = b"client hello, server hello, certificate, done, key exchange"
record = b"GET / HTTP/1.0\r\n\r\n"
mac_secret = bytes(range(0x40, 0x54))


def show(name, b):
    print(f"{name} = {b.hex()}")


master_tls = prf_tls10(pre_master, b"master secret", client_random + server_random, 48)
show("tls master", master_tls)
show("tls key block 104", prf_tls10(master_tls, b"key expansion", server_random + client_random, 104))
seed = hashlib.md5(handshake).digest() + hashlib.sha1(handshake).digest()
show("tls client finished", prf_tls10(master_tls, b"client finished", seed, 12))
show("tls server finished", prf_tls10(master_tls, b"server finished", seed, 12))
show("prf odd secret", prf_tls10(b"\x01\x02\x03\x04\x05", b"odd", b"\xaa\xbb", 37))
show("p_sha1 45", p_hash(hashlib.sha1, b"key", b"seed", 45))

master_ssl = prf_ssl3(pre_master, client_random, server_random, 48)
show("ssl master", master_ssl)
show("ssl key block 136", prf_ssl3(master_ssl, server_random, client_random, 136))
show("ssl client finished", ssl3_finished(handshake, b"CLNT", master_ssl))
show("ssl server finished", ssl3_finished(handshake, b"SRVR", master_ssl))
show("ssl record mac", ssl3_record_mac(mac_secret, 5, 23, record))
show("tls record mac", tls10_record_mac(mac_secret, 0x0102030405060708, 23, 1, record))
