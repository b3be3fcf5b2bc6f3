"""The Celery application of the job library test: the agent is both the
broker (database 0) and the result backend (database 1)."""
import os

import redis
from celery import Celery

PORT = int(os.environ["AGENT_PORT"])
app = Celery("celery_tasks", broker=f"redis://127.0.0.1:{PORT}/0",
             backend=f"redis://127.0.0.1:{PORT}/1")


@app.task
def add(x, y):
    return x + y


@app.task(bind=True, max_retries=5, default_retry_delay=0.1)
def flaky(self, key):
    """Fails twice, then answers how many tries it took."""
    n = redis.Redis(port=PORT, db=2).incr(key)
    if n < 3:
        raise self.retry(exc=ValueError("not yet"))
    return n
