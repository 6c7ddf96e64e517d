"""An independent Fernet peer for the tests: HMAC from Python's standard library, AES-128-CBC from
the openssl command-line tool.

    signin_fernet_peer.py KEY (decrypt TOKEN | encrypt TEXT)...

prints one line for each request, in order: the plaintext of a token (as hex, so that any bytes
come through), or a new token for a text. Any request that fails ends the run with an error.
One run serves all of a test's requests: starting Python can cost seconds where a version manager
stands in front of it.
"""
import base64
import hashlib
import hmac
import os
import subprocess
import sys
import time


def aes(args, key, iv, data):
    return subprocess.run(["openssl", "enc", *args, "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()],
                          input=data, capture_output=True, check=True).stdout


def decrypt(signing, encryption, value):
    data = base64.urlsafe_b64decode(value)
    if data[0] != 0x80:
        sys.exit("bad version")
    if not hmac.compare_digest(hmac.new(signing, data[:-32], hashlib.sha256).digest(), data[-32:]):
        sys.exit("bad mac")
    return aes(["-d"], encryption, data[9:25], data[25:-32]).hex()


def encrypt(signing, encryption, value):
    iv = os.urandom(16)
    body = b"\x80" + int(time.time()).to_bytes(8, "big") + iv + aes([], encryption, iv, os.fsencode(value))
    mac = hmac.new(signing, body, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(body + mac).decode()


def main():
    key_text, requests = sys.argv[1], sys.argv[2:]
    if len(requests) % 2:
        sys.exit("each request is a mode and a value")
    key = base64.urlsafe_b64decode(key_text)
    signing, encryption = key[:16], key[16:]
    for mode, value in zip(requests[::2], requests[1::2]):
        if mode not in ("decrypt", "encrypt"):
            sys.exit("unknown mode " + mode)
        print((decrypt if mode == "decrypt" else encrypt)(signing, encryption, value))


main()
