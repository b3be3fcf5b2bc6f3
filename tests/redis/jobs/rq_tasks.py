"""Functions the rq test queues (imported by the work horse by name)."""


def add(a, b):
    return a + b


def fail():
    raise ValueError("this job fails")
