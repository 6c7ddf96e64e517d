"""An independent Fernet peer for the tests: HMAC from Python's standard library, AES-128-CBC from
the openssl command-line tool.

    signin_fernet_peer.py decrypt KEY TOKEN   -> prints the plaintext
    signin_fernet_peer.py encrypt KEY TEXT    -> prints a new token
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


def main():
    mode, key_text, value = sys.argv[1:4]
    key = base64.urlsafe_b64decode(key_text)
    signing, encryption = key[:16], key[16:]
    if mode == "decrypt":
        data = base64.urlsafe_b64decode(value)
        if data[0] != 0x80:
            sys.exit("bad version")
        if not hmac.compare_digest(hmac.new(signing, data[:-32], hashlib.sha256).digest(), data[-32:]):
            sys.exit("bad mac")
        sys.stdout.buffer.write(aes(["-d"], encryption, data[9:25], data[25:-32]))
    else:
        iv = os.urandom(16)
        body = b"\x80" + int(time.time()).to_bytes(8, "big") + iv + aes([], encryption, iv, os.fsencode(value))
        mac = hmac.new(signing, body, hashlib.sha256).digest()
        sys.stdout.write(base64.urlsafe_b64encode(body + mac).decode())


main()
