#!/usr/bin/python3
"""Cuts captured HTTP streams (capture.py's req-N / resp-N files) into one
file per message, for the HTTP and WebDAV seed corpora.

    split_http.py OUT_DIR MAX_BYTES FILE...

Messages are framed by Content-Length or chunked coding; a message larger
than MAX_BYTES is left out.
"""
import hashlib
import os
import re
import sys

out_dir, max_bytes, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
os.makedirs(out_dir, exist_ok=True)


def messages(data):
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return
        head = data[: end + 4]
        rest = data[end + 4 :]
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
            term = rest.find(b"\r\n0\r\n\r\n")
            if rest.startswith(b"0\r\n\r\n"):
                n = 5
            elif term < 0:
                return
            else:
                n = term + 7
        elif m and not head.startswith(b"HTTP/1.1 304") and not head.startswith(b"HEAD "):
            n = int(m.group(1))
        else:
            n = 0
        yield head + rest[:n]
        data = rest[n:]


for path in files:
    with open(path, "rb") as f:
        data = f.read()
    for msg in messages(data):
        if len(msg) <= max_bytes:
            name = hashlib.sha1(msg).hexdigest()
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(msg)
