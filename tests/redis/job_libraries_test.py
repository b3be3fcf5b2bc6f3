"""rq and Celery (Debian's python3-rq and python3-celery) against the agent.

Run by ctest as: /usr/bin/python3 job_libraries_test.py <path of vornagent>
Each test class starts its own agent, with only the Redis server on, on a
free port.
"""
import importlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "jobs"))


def local(name):
    """One of this directory's own modules (the agent helper, the task
    modules the workers import by name), found through the path above."""
    return importlib.import_module(name)


redis_py_test = local("redis_py_test")  # the Agent helper


class Rq(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = redis_py_test.Agent()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_burst_worker_finishes_the_queue(self):
        import redis
        from rq import Queue, Worker
        rq_tasks = local("rq_tasks")

        r = redis.Redis(port=self.agent.port)
        q = Queue("default", connection=r)
        jobs = [q.enqueue(rq_tasks.add, i, 1) for i in range(1000)]
        bad = q.enqueue(rq_tasks.fail)
        later = q.enqueue(rq_tasks.add, 100, 1, depends_on=jobs[-1])
        self.assertEqual(q.get_job_position(jobs[5]), 5)
        self.assertIn(later.id, q.deferred_job_registry.get_job_ids())
        Worker([q], connection=r).work(burst=True)
        self.assertEqual([j.return_value() for j in jobs], [i + 1 for i in range(1000)])
        self.assertEqual(later.return_value(), 101)
        self.assertEqual(q.failed_job_registry.get_job_ids(), [bad.id])
        self.assertEqual(bad.get_status(refresh=True), "failed")
        self.assertEqual(len(q), 0)
        self.assertEqual(q.finished_job_registry.count, 1001)


class Celery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = redis_py_test.Agent()
        os.environ["AGENT_PORT"] = str(cls.agent.port)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_tasks_with_results_and_a_retry(self):
        from celery.contrib.testing.worker import start_worker
        celery_tasks = local("celery_tasks")

        with start_worker(celery_tasks.app, pool="solo", perform_ping_check=False):
            results = [celery_tasks.add.delay(i, i) for i in range(200)]
            self.assertEqual([res.get(timeout=60) for res in results],
                             [2 * i for i in range(200)])
            retried = celery_tasks.flaky.delay("tries")
            self.assertEqual(retried.get(timeout=60), 3)


if __name__ == "__main__":
    redis_py_test.AGENT = sys.argv.pop(1)
    unittest.main()
