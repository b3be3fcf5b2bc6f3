"""The public resp-compatibility case set against the agent and redis-server.

Run by ctest as: /usr/bin/python3 resp_compat_test.py <path of vornagent>

resp_compat/cases.jsonl holds the set's cases outside its geo group, one
JSON object a line: a name, the commands (one string each, split at
spaces; with command_split, as a shell splits them; with command_binary,
backslash escapes are bytes), the expected replies, and sort_result where
the order of a reply's elements is not part of the answer. Each case runs
on a fresh connection after both keyspaces, script caches and function
libraries are emptied. The agent must pass every case redis-server passes,
but for the cases that use a command it does not offer (NOT_OFFERED), which
it must still answer as unknown, so that the list is shortened as commands
come.
"""
import codecs
import json
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import redis

AGENT = None
# Commands the agent does not have (yet); GEOADD is the one geo command
# outside the geo group (in "scan with TYPE").
NOT_OFFERED = {"geoadd"}
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resp_compat", "cases.jsonl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server exited at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server did not start listening")


class Server:
    """The agent (Redis only) or redis-server, on a free port, in a temporary directory."""

    def __init__(self, agent):
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        if agent:
            env["REDIS_DIR"] = self.dir.name
            argv = [AGENT, "-webdav=false", "-ui=false", "-jobs=false", "-redisport", str(self.port),
                    "-redis-socket", os.path.join(self.dir.name, "redis.sock")]
        else:
            argv = ["/usr/bin/redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                    "--save", "", "--appendonly", "no", "--dir", self.dir.name]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env)
        wait_for(self.port, self.proc)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()


def load_cases():
    cases = []
    with open(CASES, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                cases.append(json.loads(line))
    return cases


def arguments(case, text):
    args = shlex.split(text) if case.get("command_split") else text.split()
    if case.get("command_binary"):
        return [codecs.escape_decode(a.encode("utf-8"))[0] for a in args]
    return args


class Error(str):
    """An error reply, told from a bulk string that reads the same."""


def plain(reply):
    """A raw reply as the cases write them: text, integers, None, lists."""
    if isinstance(reply, bytes):
        return reply.decode("utf-8", "backslashreplace")
    if isinstance(reply, list):
        return [plain(x) for x in reply]
    return reply


def canonical(value, sort):
    if isinstance(value, list):
        items = [canonical(x, sort) for x in value]
        return sorted(items, key=repr) if sort else items
    # redis-py's reading of +OK for FLUSHALL, UNWATCH and the like.
    if value == "True":
        return "OK"
    return value


def run_case(port, case):
    """The case's replies on the server at port, each as plain() gives it."""
    admin = redis.Redis(port=port)
    admin.execute_command("FLUSHALL")
    admin.execute_command("SCRIPT", "FLUSH")
    try:
        admin.execute_command("FUNCTION", "FLUSH")
    except redis.ResponseError:
        pass  # a server without FUNCTION
    admin.close()
    conn = redis.Connection(port=port)
    replies = []
    try:
        for text in case["command"]:
            conn.send_command(*arguments(case, text))
            try:
                replies.append(plain(conn.read_response()))
            except redis.ResponseError as e:
                replies.append(Error(str(e)))
    finally:
        conn.disconnect()
    return replies


def passes(case, replies):
    sort = bool(case.get("sort_result"))
    for want, got in zip(case["result"], replies):
        if isinstance(got, Error) or canonical(want, sort) != canonical(got, sort):
            return False
    return True


class CaseSet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Server(agent=True)
        cls.redis = Server(agent=False)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.redis.stop()

    def test_agent_passes_every_case_redis_server_passes(self):
        cases = load_cases()
        self.assertGreater(len(cases), 0)
        ours, theirs, misses, unknown = 0, 0, [], set()
        for case in cases:
            redis_replies = run_case(self.redis.port, case)
            agent_replies = run_case(self.agent.port, case)
            redis_ok = passes(case, redis_replies)
            agent_ok = passes(case, agent_replies)
            theirs += redis_ok
            ours += agent_ok
            names = [arguments(case, t)[0] for t in case["command"]]
            names = [(n.decode() if isinstance(n, bytes) else n).lower() for n in names]
            for name, reply in zip(names, agent_replies):
                if isinstance(reply, Error) and reply.startswith("unknown command '%s'" % name):
                    unknown.add(name)
            if redis_ok and not agent_ok and not NOT_OFFERED.intersection(names):
                misses.append("%s:\n  commands %s\n  agent    %r\n  redis    %r" % (
                    case["name"], case["command"], agent_replies, redis_replies))
        print("resp-compatibility cases: agent %d, redis-server %d, of %d" %
              (ours, theirs, len(cases)), file=sys.stderr)
        # redis-server passing most of the set shows the harness reads the
        # cases and replies as meant.
        self.assertGreater(theirs, len(cases) * 3 // 4)
        self.assertEqual(misses, [], "\n".join(misses))
        # A command that came off the list is tested like the others.
        self.assertEqual(sorted(NOT_OFFERED - unknown), [], "offered now: drop from NOT_OFFERED")


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
