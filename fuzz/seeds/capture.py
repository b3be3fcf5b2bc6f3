#!/usr/bin/python3
"""A recording TCP proxy for seed corpora.

    capture.py LISTEN_PORT TARGET_PORT OUT_DIR [MAX_BYTES]

Forwards every connection to 127.0.0.1:TARGET_PORT and writes what each
client sent to OUT_DIR/req-N and what it got back to OUT_DIR/resp-N (the
first MAX_BYTES of each direction, default 4096). Stops after 60 s without
a new connection, or on SIGTERM.
"""
import os
import signal
import socket
import sys
import threading

listen_port, target_port, out_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
max_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
os.makedirs(out_dir, exist_ok=True)
counter = [0]
lock = threading.Lock()


def pump(src, dst, path):
    kept = bytearray()
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if len(kept) < max_bytes:
                kept += data[: max_bytes - len(kept)]
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        if kept:
            with open(path, "wb") as f:
                f.write(kept)


def serve(client):
    with lock:
        counter[0] += 1
        n = counter[0]
    upstream = socket.create_connection(("127.0.0.1", target_port))
    a = threading.Thread(target=pump, args=(client, upstream, f"{out_dir}/req-{n}"))
    b = threading.Thread(target=pump, args=(upstream, client, f"{out_dir}/resp-{n}"))
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", listen_port))
srv.listen(128)
srv.settimeout(60)
while True:
    try:
        c, _ = srv.accept()
    except socket.timeout:
        break
    threading.Thread(target=serve, args=(c,), daemon=True).start()
