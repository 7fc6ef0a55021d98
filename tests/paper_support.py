"""What the paper-trading source's test files share: a recorder of a replaced operation, and their fixtures."""

import datetime

import pytest
import redis

TRADING_DT = datetime.datetime(2024, 1, 3, 10, 0)


class Recorder:
    """Stands in for one operation: records each call, answers `answer(*args, **kw)` or `answer` itself."""

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args, **kwargs) if callable(self.answer) else self.answer


@pytest.fixture
def env(make_env):
    env = make_env(frequency="1m")
    env.trading_dt = TRADING_DT
    return env


@pytest.fixture
def feed(redis_url):
    with redis.Redis.from_url(redis_url) as client:
        yield client
