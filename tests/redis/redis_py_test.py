"""redis-py (Debian's python3-redis) against the agent's Redis-compatible server.

Run by ctest as: /usr/bin/python3 redis_py_test.py <path of vornagent>
Each test class starts its own agent, with only the Redis server on, on a
free port.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import redis

AGENT = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    def __init__(self, env=None):
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory()
        self.log = tempfile.TemporaryFile()
        full_env = dict(os.environ)
        # Its Redis data in a directory of its own, not the checkout's.
        self.dir = tempfile.TemporaryDirectory()
        full_env["REDIS_DIR"] = self.dir.name
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [AGENT, "-webdav=false", "-ui=false", "-jobs=false", "-redisport", str(self.port),
             "-redis-socket", os.path.join(self.dir.name, "redis.sock")],
            stdout=subprocess.DEVNULL, stderr=self.log, env=full_env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the agent did not start listening")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        self.dir.cleanup()


class WithoutPassword(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def setUp(self):
        self.r = redis.Redis(port=self.agent.port, db=0, decode_responses=True)
        self.r.flushdb()

    def tearDown(self):
        self.r.close()

    def test_databases(self):
        one = redis.Redis(port=self.agent.port, db=1, decode_responses=True)
        one.flushdb()
        self.assertTrue(one.set("k", "in1"))
        self.assertIsNone(self.r.get("k"))
        self.assertEqual(one.get("k"), "in1")
        self.assertEqual(one.dbsize(), 1)
        self.assertTrue(one.move("k", 0))
        self.assertEqual(self.r.get("k"), "in1")
        one.close()
        with self.assertRaisesRegex(redis.ResponseError, "DB index is out of range"):
            redis.Redis(port=self.agent.port, db=16).ping()

    def test_client_name(self):
        self.assertIsNone(self.r.client_getname())
        self.assertTrue(self.r.client_setname("worker-1"))
        self.assertEqual(self.r.client_getname(), "worker-1")
        self.assertIsInstance(self.r.client_id(), int)
        # A name given to the constructor is set on every connection.
        named = redis.Redis(port=self.agent.port, client_name="named", decode_responses=True)
        self.assertEqual(named.client_getname(), "named")

    def test_echo_time_and_config(self):
        self.assertEqual(self.r.echo("hi there"), "hi there")
        secs, micros = self.r.time()
        self.assertLess(abs(secs - time.time()), 5)
        # The agent keeps an append-only file by default.
        self.assertEqual(self.r.config_get("appendonly"), {"appendonly": "yes"})
        self.assertEqual(self.r.config_get("appendfsync"), {"appendfsync": "everysec"})

    def test_pipeline_without_transaction(self):
        p = self.r.pipeline(transaction=False)
        p.set("a", "1").get("a").rpush("l", "x", "y").lrange("l", 0, -1).hset("h", "f", "v")
        p.hgetall("h").exists("a", "nope")
        self.assertEqual(p.execute(), [True, "1", 2, ["x", "y"], 1, {"f": "v"}, 1])

    def test_counters(self):
        self.assertEqual(self.r.incr("n"), 1)
        self.assertEqual(self.r.incr("n", 41), 42)
        self.assertEqual(self.r.decr("n"), 41)
        self.assertEqual(self.r.decr("n", 40), 1)
        self.assertEqual(self.r.incrbyfloat("f", 2.5), 2.5)
        self.r.set("s", "abc")
        with self.assertRaisesRegex(redis.ResponseError, "not an integer"):
            self.r.incr("s")

    def test_options_the_old_commands_ignored(self):
        self.assertTrue(self.r.set("k", "v1"))
        self.assertEqual(self.r.set("k", "v2", get=True), "v1")
        self.assertIsNone(self.r.set("k", "v3", nx=True))
        self.assertEqual(self.r.get("k"), "v2")
        self.assertTrue(self.r.set("k", "v4", xx=True, px=100000))
        self.assertGreater(self.r.pttl("k"), 90000)
        self.r.rpush("l", "a", "b", "c")
        self.assertEqual(self.r.lpop("l", 2), ["a", "b"])
        self.assertEqual(self.r.rpop("l", 5), ["c"])
        self.assertIsNone(self.r.lpop("l", 2))
        self.r.set("e", "v")
        self.assertTrue(self.r.expire("e", 100, nx=True))
        self.assertFalse(self.r.expire("e", 200, nx=True))
        self.assertTrue(self.r.expire("e", 300, gt=True))
        self.assertGreater(self.r.ttl("e"), 200)

    def test_pipeline_with_transaction(self):
        p = self.r.pipeline(transaction=True)
        p.set("a", "1").incr("a").mset({"b": "x", "c": "y"}).mget("a", "b", "c")
        self.assertEqual(p.execute(), [True, 2, True, ["2", "x", "y"]])
        # An error inside the transaction comes back in its place.
        p = self.r.pipeline(transaction=True)
        p.set("s", "abc").incr("s").get("s")
        results = p.execute(raise_on_error=False)
        self.assertIsInstance(results[1], redis.ResponseError)
        self.assertEqual(results[2], "abc")

    def test_watch_in_a_transaction_function(self):
        self.r.set("balance", "10")

        def spend(pipe):
            balance = int(pipe.get("balance"))
            pipe.multi()
            pipe.set("balance", balance - 3)

        self.r.transaction(spend, "balance")
        self.assertEqual(self.r.get("balance"), "7")
        with self.r.pipeline() as pipe:
            pipe.watch("balance")
            self.r.set("balance", "100")  # another client's change
            pipe.multi()
            pipe.set("balance", "0")
            with self.assertRaises(redis.WatchError):
                pipe.execute()
        self.assertEqual(self.r.get("balance"), "100")

    def test_lists_and_hashes(self):
        self.r.rpush("q", "1", "2", "3")
        self.assertEqual(self.r.lmove("q", "done", "LEFT", "RIGHT"), "1")
        self.assertEqual(self.r.rpoplpush("q", "done"), "3")
        self.assertEqual(self.r.lrange("done", 0, -1), ["3", "1"])
        self.assertEqual(self.r.lindex("q", 0), "2")
        self.assertTrue(self.r.hmset("h", {"a": "1", "b": "2"}))
        self.assertEqual(self.r.hmget("h", "a", "b", "c"), ["1", "2", None])
        self.assertEqual(self.r.hincrby("h", "a", 5), 6)
        self.assertEqual(sorted(self.r.hvals("h")), ["2", "6"])
        self.assertTrue(self.r.hexists("h", "b"))
        self.assertEqual(self.r.dbsize(), 3)

    def test_blocking_pops(self):
        start = time.monotonic()
        self.assertIsNone(self.r.blpop("jobs", timeout=1))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.r.rpush("jobs", "j1")
        self.assertEqual(self.r.blpop(["none", "jobs"], timeout=1), ("jobs", "j1"))
        # A push from another connection wakes a waiting one.
        other = redis.Redis(port=self.agent.port, decode_responses=True)
        timer = __import__("threading").Timer(0.2, lambda: other.rpush("jobs", "j2"))
        timer.start()
        self.assertEqual(self.r.blmove("jobs", "taken", 5, "LEFT", "RIGHT"), "j2")
        timer.join()
        self.assertEqual(self.r.lrange("taken", 0, -1), ["j2"])

    def test_scan_iter(self):
        want = {f"key:{i}" for i in range(250)}
        for k in want:
            self.r.set(k, "v")
        self.r.set("other", "v")
        self.assertEqual(set(self.r.scan_iter(match="key:*", count=17)), want)
        self.assertEqual(set(self.r.scan_iter()), want | {"other"})

    def test_hscan_iter(self):
        want = {f"f{i}": str(i) for i in range(120)}
        self.r.hset("h", mapping=want)
        self.assertEqual(dict(self.r.hscan_iter("h", count=7)), want)
        self.assertEqual(dict(self.r.hscan_iter("h", match="f1?")),
                         {k: v for k, v in want.items() if len(k) == 3 and k[1] == "1"})

    def test_lock_is_held_and_released(self):
        # Lock.release and extend are Lua scripts (EVALSHA after SCRIPT LOAD).
        lock = self.r.lock("resource", timeout=10, blocking_timeout=0.2)
        self.assertTrue(lock.acquire())
        other = self.r.lock("resource", timeout=10, blocking_timeout=0.2)
        self.assertFalse(other.acquire())
        self.assertTrue(lock.extend(5))
        self.assertGreater(self.r.pttl("resource"), 10000)
        lock.release()
        self.assertIsNone(self.r.get("resource"))
        self.assertTrue(other.acquire())
        self.assertTrue(other.owned())
        self.assertFalse(lock.owned())
        # A lock whose key another owner took cannot be released by it.
        lock.local.token = b"not-the-owner"
        with self.assertRaises(redis.exceptions.LockNotOwnedError):
            lock.release()
        other.release()
        self.assertFalse(self.r.exists("resource"))

    def test_pubsub(self):
        p = self.r.pubsub()
        p.subscribe("news")
        p.psubscribe("sp*")
        for want in ("subscribe", "psubscribe"):
            self.assertEqual(p.get_message(timeout=2)["type"], want)
        self.assertEqual(self.r.publish("news", "hello"), 1)
        self.assertEqual(self.r.publish("sport", "goal"), 1)
        m = p.get_message(timeout=2)
        self.assertEqual((m["type"], m["channel"], m["data"]), ("message", "news", "hello"))
        m = p.get_message(timeout=2)
        self.assertEqual((m["type"], m["pattern"], m["channel"], m["data"]),
                         ("pmessage", "sp*", "sport", "goal"))
        p.ping()
        self.assertEqual(p.get_message(timeout=2)["type"], "pong")
        self.assertEqual(self.r.pubsub_numsub("news"), [("news", 1)])
        p.unsubscribe()
        p.punsubscribe()
        p.close()

    def test_sets_and_sorted_sets(self):
        self.assertEqual(self.r.sadd("s", "a", "b", "c"), 3)
        self.assertEqual(self.r.smembers("s"), {"a", "b", "c"})
        self.r.zadd("z", {"a": 1, "b": 2.5, "c": 3})
        self.assertEqual(self.r.zrangebyscore("z", 2, "+inf", withscores=True),
                         [("b", 2.5), ("c", 3.0)])
        self.assertEqual(self.r.zpopmin("z"), [("a", 1.0)])
        self.assertEqual(self.r.bzpopmax("z", timeout=1), ("z", "c", 3.0))


class WithPassword(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(env={"REDIS_PASSWORD": "s3cret pass"})

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_connection_with_password(self):
        r = redis.Redis(port=self.agent.port, password="s3cret pass", decode_responses=True)
        self.assertTrue(r.set("k", "v"))
        self.assertEqual(r.get("k"), "v")

    def test_wrong_or_missing_password(self):
        with self.assertRaisesRegex(redis.ResponseError, "^WRONGPASS"):
            redis.Redis(port=self.agent.port, password="wrong").ping()
        with self.assertRaisesRegex(redis.AuthenticationError, "Authentication required"):
            redis.Redis(port=self.agent.port).ping()

    def test_auth_later_on_the_same_connection(self):
        r = redis.Redis(port=self.agent.port, single_connection_client=True)
        with self.assertRaises(redis.AuthenticationError):
            r.get("k")
        self.assertTrue(r.execute_command("AUTH", "s3cret pass"))
        self.assertTrue(r.ping())


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
