"""What the tests of both paper-trading clocks share: the clock's logger and the publisher's view of who listens.
Their fixtures (watchdog, sleeps, log, feed_client) are in conftest.py."""

import threading
import time

import redis


class WarnLog:
    """The logger handed to a clock: it only ever warns."""

    def __init__(self):
        self.lines = []

    def warn(self, message):
        self.lines.append(message)


def pause(seconds=0.01):
    # time.sleep is replaced in these tests
    threading.Event().wait(seconds)


class FeedBase:
    """The outside publisher's connection, able to see who listens."""

    def __init__(self, url):
        self.client = redis.Redis.from_url(url)

    def listeners(self, channel):
        return dict(self.client.pubsub_numsub(channel)).get(channel.encode(), 0)

    def subscriptions(self, exclude=()):
        """Channels subscribed per pub/sub connection (by client id), leaving out the given ids."""
        return {c["id"]: int(c["sub"]) for c in self.client.client_list()
                if int(c.get("sub", 0)) and c["id"] not in exclude}

    def wait_for(self, condition, deadline=10.0):
        end = time.monotonic() + deadline
        while True:
            try:
                if condition():
                    return
            except redis.ConnectionError:
                pass  # a server being restarted
            if time.monotonic() > end:
                raise AssertionError("the clock did not (un)subscribe in time")
            pause()
