#!/usr/bin/python3
"""The console's /metrics scraped from a running agent and read back with
prometheus_client's parser of the text exposition format: every family the
agent exports, their types and values after some traffic, and the login:
open without one, HTTP Basic with the console's credentials otherwise."""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

AGENT = sys.argv.pop(1) if len(sys.argv) > 1 else "build/cmd/vornagent/vornagent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"port {port} never opened")


def resp(*args):
    out = f"*{len(args)}\r\n"
    for a in args:
        out += f"${len(a.encode())}\r\n{a}\r\n"
    return out.encode()


class Agent:
    def __init__(self, env=None, workers=1):
        self.dir = tempfile.mkdtemp(prefix="vorn-metrics-")
        self.redis, self.dav, self.ui = free_port(), free_port(), free_port()
        e = dict(os.environ)
        for v in ("UI_USERNAME", "UI_PASSWORD", "UI_PORT", "WEBDAV_AUTH", "WEBDAV_PASSWORD",
                  "JOBS_REDIS_URL", "LOG_FORMAT", "UI_HOSTS", "UI_BIND"):
            e.pop(v, None)
        e["TMPDIR"] = self.dir
        e.update(env or {})
        self.log = open(os.path.join(self.dir, "agent.log"), "w+")
        self.proc = subprocess.Popen(
            [AGENT, "-redisport", str(self.redis), "-redis-socket", self.dir + "/redis.sock",
             "-kestdb-dir", self.dir + "/kestdb", "-redis-dir", self.dir + "/redis",
             "-webdavport", str(self.dav),
             "-uiport", str(self.ui), "-jobs-workers", str(workers)],
            env=e, stdout=subprocess.DEVNULL, stderr=self.log)
        for p in (self.redis, self.dav, self.ui):
            wait_port(p)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)

    def redis_cmd(self, *args):
        with socket.create_connection(("127.0.0.1", self.redis), 5) as s:
            s.sendall(resp(*args))
            return s.recv(4096)

    def http(self, port, method, path, body=None, headers=None):
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()

    def scrape(self, headers=None):
        return self.http(self.ui, "GET", "/metrics", headers=headers)


def families(text):
    """name -> family; the parser raises on anything malformed."""
    return {f.name: f for f in text_string_to_metric_families(text)}


def value(fams, family, sample=None, **labels):
    f = fams[family]
    for s in f.samples:
        if (sample is None or s.name == sample) and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    raise AssertionError(f"no sample {sample or family} {labels} in {f.samples}")


class MetricsTest(unittest.TestCase):
    def test_open_console_exports_every_service(self):
        a = Agent()
        try:
            self.assertEqual(a.redis_cmd("SET", "k1", "v"), b"+OK\r\n")
            a.redis_cmd("SET", "k2", "v")
            a.redis_cmd("GET", "k1")
            self.assertEqual(a.http(a.dav, "PUT", "/m.txt", b"hello")[0], 201)
            self.assertEqual(a.http(a.dav, "GET", "/m.txt")[0], 200)
            self.assertEqual(a.http(a.dav, "GET", "/missing")[0], 404)
            a.redis_cmd("SET", "vornjobs:email:7", json.dumps({"jobid": 7, "topic": "email"}))
            a.redis_cmd("RPUSH", "vornqueue:email", "7")
            deadline = time.time() + 20
            while True:
                status, headers, text = a.scrape()
                self.assertEqual(status, 200, text)
                fams = families(text)
                if "vorn_jobs_done" in fams and value(fams, "vorn_jobs_done") >= 1:
                    break
                self.assertLess(time.time(), deadline, text)
                time.sleep(0.2)
            self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers)

            types = {n: f.type for n, f in fams.items()}
            want = {
                "vorn_redis_connected_clients": "gauge", "vorn_redis_commands_processed": "counter",
                "vorn_redis_command_calls": "counter", "vorn_redis_keys": "gauge",
                "vorn_redis_used_memory_bytes": "gauge",
                "vorn_webdav_requests": "counter", "vorn_webdav_sent_bytes": "counter",
                "vorn_webdav_received_bytes": "counter", "vorn_webdav_open_connections": "gauge",
                "vorn_jobs_queued": "gauge", "vorn_jobs_active": "gauge", "vorn_jobs_done": "counter",
                "vorn_jobs_errors": "counter", "vorn_jobs_latency_seconds": "histogram",
                "vorn_agent_uptime_seconds": "gauge", "vorn_agent_resident_memory_bytes": "gauge",
                "vorn_agent_cpu_seconds": "counter", "vorn_agent_build_info": "gauge",
            }
            for name, kind in want.items():
                self.assertEqual(types.get(name), kind, name)

            self.assertGreaterEqual(value(fams, "vorn_redis_command_calls", command="set"), 3)
            self.assertGreaterEqual(value(fams, "vorn_redis_command_calls", command="get"), 1)
            self.assertGreaterEqual(value(fams, "vorn_redis_keys"), 2)
            # Persistence, as INFO persistence has it.
            self.assertEqual(value(fams, "vorn_redis_aof_enabled"), 1)
            self.assertEqual(value(fams, "vorn_redis_aof_last_write_ok"), 1)
            self.assertGreaterEqual(value(fams, "vorn_redis_rdb_changes_since_last_save"), 2)
            self.assertGreater(value(fams, "vorn_redis_aof_current_size_bytes"), 0)
            self.assertGreater(value(fams, "vorn_redis_used_memory_bytes"), 0)
            self.assertEqual(value(fams, "vorn_webdav_requests", method="PUT", status="201"), 1)
            self.assertEqual(value(fams, "vorn_webdav_requests", method="GET", status="200"), 1)
            self.assertEqual(value(fams, "vorn_webdav_requests", method="GET", status="404"), 1)
            self.assertGreaterEqual(value(fams, "vorn_webdav_sent_bytes"), 5)
            self.assertEqual(value(fams, "vorn_webdav_received_bytes"), 5)
            self.assertEqual(value(fams, "vorn_jobs_queued"), 0)
            self.assertEqual(value(fams, "vorn_jobs_errors"), 0)
            self.assertEqual(value(fams, "vorn_jobs_latency_seconds", "vorn_jobs_latency_seconds_count"), 1)
            self.assertEqual(value(fams, "vorn_jobs_latency_seconds", "vorn_jobs_latency_seconds_bucket", le="+Inf"), 1)
            # The worker simulates a second of work.
            self.assertGreaterEqual(value(fams, "vorn_jobs_latency_seconds", "vorn_jobs_latency_seconds_sum"), 0.9)
            self.assertGreater(value(fams, "vorn_agent_uptime_seconds"), 0)
            self.assertGreater(value(fams, "vorn_agent_resident_memory_bytes"), 1 << 20)
            self.assertGreater(value(fams, "vorn_agent_cpu_seconds"), 0)
            info = fams["vorn_agent_build_info"].samples[0]
            self.assertEqual(info.value, 1)
            self.assertRegex(info.labels["version"], r"^\d+\.\d+\.\d+")

        finally:
            a.stop()

    def test_with_a_console_login_basic_auth(self):
        # No worker: queued jobs stay queued.
        a = Agent({"UI_USERNAME": "admin", "UI_PASSWORD": "s3cret"}, workers=0)
        try:
            def basic(u, p):
                return {"Authorization": "Basic " + base64.b64encode(f"{u}:{p}".encode()).decode()}
            for h in ({}, basic("admin", "wrong"), basic("other", "s3cret"), {"Authorization": "Bearer x"}):
                status, headers, text = a.scrape(h)
                self.assertEqual(status, 401, h)
                self.assertNotIn("vorn_", text)
            self.assertTrue(a.scrape()[1]["WWW-Authenticate"].startswith("Basic realm="))
            status, _, text = a.scrape(basic("admin", "s3cret"))
            self.assertEqual(status, 200, text)
            fams = families(text)
            self.assertIn("vorn_agent_build_info", fams)
            self.assertIn("vorn_redis_keys", fams)
            a.redis_cmd("RPUSH", "vornqueue:email", "1", "2", "3")
            deadline = time.time() + 10
            while value(families(a.scrape(basic("admin", "s3cret"))[2]), "vorn_jobs_queued") != 3:
                self.assertLess(time.time(), deadline)
                time.sleep(0.2)
        finally:
            a.stop()


if __name__ == "__main__":
    unittest.main()
