#!/usr/bin/python3
"""Writes the hand-made seeds (the cases real traffic does not show) under
OUT_DIR/<harness>/: RESP of every command and inline forms, KEYS/MATCH
patterns, HTTP framing cases, WebDAV headers, job records and kestdb files.

    handmade.py OUT_DIR
"""
import os
import struct
import sys
import zlib

out = sys.argv[1]


def put(harness, name, data):
    d = os.path.join(out, harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def resp(*args):
    s = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        s += b"$%d\r\n%s\r\n" % (len(a), a)
    return s


commands = [
    ("set", "k", "v"), ("set", "k", "v", "EX", "10"), ("set", "k", "v", "NX", "GET"),
    ("get", "k"), ("del", "k", "x"), ("exists", "k", "k"), ("incr", "n"), ("incrby", "n", "5"),
    ("type", "k"), ("keys", "*"), ("expire", "k", "100"), ("ttl", "k"), ("flushdb",),
    ("hset", "h", "f", "v", "g", "w"), ("hget", "h", "f"), ("hdel", "h", "f"), ("hkeys", "h"),
    ("hlen", "h"), ("hgetall", "h"), ("lpush", "l", "a", "b"), ("rpush", "l", "c"),
    ("lpop", "l"), ("lpop", "l", "2"), ("rpop", "l"), ("llen", "l"), ("lrange", "l", "0", "-1"),
    ("scan", "0", "MATCH", "k*", "COUNT", "10"), ("hscan", "h", "0", "MATCH", "f?"),
    ("info",), ("ping",), ("echo", "hi"), ("select", "1"), ("client", "setname", "x"),
    ("multi",), ("exec",), ("auth", "pw"), ("config", "get", "save"), ("quit",),
]
put("resp", "all-commands", b"".join(resp(*c) for c in commands))
put("resp", "inline", 'set k "a b\\n"\r\nget \'it\\\'s\'\r\n  \r\nPING\nget "\\x41"\r\n')
put("resp", "lists-hashes", b"".join(resp(*c) for c in commands[13:26]))
put("resp", "big-bulk", b"*3\r\n$3\r\nset\r\n$1\r\nk\r\n$999999999\r\n")
put("resp", "bad-type", b"*2\r\n$3\r\nget\r\n:1\r\n")

for i, p in enumerate(["*", "user:*", "a?b", "[ab]*", "\\*", "a|b", "x{2,}", "(a)",
                       "[^a-z]*", "*:*:*", "日本*", "[\\]]", "a[", "****a", "h*/x"]):
    put("patterns", "p%d" % i, p)

reqs = {
    "get": "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    "http10": "GET / HTTP/1.0\r\n\r\n",
    "absolute": "GET http://h:1/p?q HTTP/1.1\r\nHost: h:1\r\n\r\n",
    "chunked": "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5;ext=1\r\nhello\r\n3\r\n wo\r\n0\r\nTrailer: x\r\n\r\n",
    "pipelined": "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPUT /2 HTTP/1.1\r\nHost: h\r\n"
                 "Content-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "expect": "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
    "obsfold": "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
    "version": "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
    "dates": "GET / HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: Tue, 22 Dec 2026 04:05:06 GMT\r\n"
             "If-Unmodified-Since: Tuesday, 22-Dec-26 04:05:06 GMT\r\nDate: Tue Dec 22 04:05:06 2026\r\n\r\n",
}
for k, v in reqs.items():
    put("http_request", k, v)

resps = {
    "length": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "eof": "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}",
    "nobody": "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
    "error": "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
}
for k, v in resps.items():
    put("http_response", k, v)

dav = {
    "lock-put": "LOCK /b.txt HTTP/1.1\r\nHost: h\r\nTimeout: Second-60\r\nContent-Length: 157\r\n\r\n"
                "<?xml version=\"1.0\"?><lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope>"
                "<locktype><write/></locktype><owner>me</owner></lockinfo>"
                "PUT /b.txt HTTP/1.1\r\nHost: h\r\nIf: (<opaquelocktoken:x> [\"e\"]) (Not <DAV:no-lock>)\r\n"
                "Content-Length: 1\r\n\r\nx",
    "copy": "COPY /dir/ HTTP/1.1\r\nHost: h\r\nDestination: http://h/dir2/\r\nDepth: infinity\r\nOverwrite: F\r\n\r\n",
    "move": "MOVE /b.txt HTTP/1.1\r\nHost: h\r\nDestination: /dir/../c%20d.txt\r\n\r\n",
    "range": "GET /dir/a.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-3,5-,-2\r\n\r\n",
    "tagged-if": "DELETE /dir/a.txt HTTP/1.1\r\nHost: h\r\nIf: <http://h/dir/a.txt> (<urn:uuid:1>)\r\n\r\n",
    "propfind": "PROPFIND / HTTP/1.1\r\nHost: h\r\nDepth: 1\r\nContent-Length: 97\r\n\r\n"
                "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><D:resourcetype/></D:prop></D:propfind>",
    "proppatch": "PROPPATCH /b.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 150\r\n\r\n"
                 "<propertyupdate xmlns=\"DAV:\" xmlns:z=\"urn:z\"><set><prop><z:p xml:lang=\"en\">"
                 "<z:c>v</z:c></z:p></prop></set><remove><prop><z:q/></prop></remove></propertyupdate>",
    "mkcol": "MKCOL /new/ HTTP/1.1\r\nHost: h\r\n\r\nPROPFIND /new HTTP/1.1\r\nHost: h\r\nDepth: 0\r\n\r\n",
}
for k, v in dav.items():
    put("webdav", k, v)

jobs = {
    "job": '{"jobid":7,"topic":"email","params":"{}","status":"done","time_scheduled":1,'
           '"time_start":1766394000,"time_end":1766394001,"error":"","result":"ok"}',
    "job-case": '{"JobID":7,"TOPIC":"x","status":null,"extra":[1,2,{"a":null}]}',
    "escapes": '{"s":"<a>&\\u2028\\ud83d\\ude00\\ud800","n":[1e400,-0.0,12345678901234567890,1.5e-7]}',
    "nested": "[" * 50 + "]" * 50,
}
for k, v in jobs.items():
    put("json", k, v)


def record(data, prev=(0, 0)):
    data = data.encode() if isinstance(data, str) else data
    return struct.pack("<HI", len(data), zlib.crc32(data)) + struct.pack(">HI", *prev) + data


r1 = record('{"jobid":1,"status":"active"}')
r2 = record('{"jobid":1,"status":"done"}', (0, 1))
put("kestdb", "two-versions", b"\0" + r1 + r2)
put("kestdb", "torn-tail", b"\0" + r1 + r2[:7])
bad = bytearray(r1)
bad[3] ^= 1
put("kestdb", "bad-crc", b"\0" + bytes(bad) + r2)
put("kestdb", "no-lead", b"\1" + r1)
put("kestdb", "empty-record", b"\0" + record(""))
