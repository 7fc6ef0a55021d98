"""RedisStore and its retrying client against a real redis-server."""

import json
import math

import numpy as np
import pytest
import redis

from orvanta_mod_bellwarth_data import redis_reader
from orvanta_mod_bellwarth_data.redis_reader import Redis, RedisStore

ID = "000001.XSHE"


def bar(i):
    return {"datetime": 20240102093100 + i, "trading_date": 20240102, "open": 10.0 + i, "close": 10.5 + i,
            "volume": 1000 * i, "total_turnover": 10500.0 * i}


@pytest.fixture
def feed(redis_server, redis_url):
    """A plain client for writing the feed the way the publisher does."""
    with redis_server.client() as client:
        yield client


@pytest.fixture
def store(redis_url):
    return RedisStore(redis_url)


def test_construction_sends_nothing_and_keeps_a_retrying_client(redis_server, redis_url):
    with redis_server.client() as admin:
        clients_before = len(admin.client_list())
        store = RedisStore(redis_url)
        assert len(admin.client_list()) == clients_before
    assert type(store._redis) is Redis and issubclass(Redis, redis.client.Redis)
    assert store._redis.connection_pool._created_connections == 0
    assert (RedisStore.snapshot_prefix, RedisStore.tick_prefix) == ("snapshot:", "tick_")
    assert vars(store) == {"_redis": store._redis}


def test_current_bar_is_the_newest_and_read_afresh(store, feed):
    assert store.get_current_bar(ID) is None
    feed.rpush(ID, *(json.dumps(bar(i)) for i in range(3)))
    assert store.get_current_bar(ID) == bar(2)
    feed.rpush(ID, json.dumps(bar(3)))
    assert store.get_current_bar(ID) == bar(3)


@pytest.mark.parametrize(
    "stored, count, expected",
    [
        (3, 5, [0, 1, 2]),
        (10, 5, [5, 6, 7, 8, 9]),
        (10, 0, list(range(10))),  # start index 0: the whole list
        (10, -7, [7, 8, 9]),  # from index 7 counted from the head
        (0, 5, []),  # missing list
        (10, np.int64(3), [7, 8, 9]),  # NumPy's integers count as integers
        (10, np.uint32(2), [8, 9]),
    ],
)
@pytest.mark.parametrize("reader, key", [("history", ID), ("history_ticks", "tick_" + ID)])
def test_list_reads_follow_redis_ranges(store, feed, reader, key, stored, count, expected):
    if stored:
        feed.rpush(key, *(json.dumps(bar(i)) for i in range(stored)))
    feed.rpush("tick_" + ID if reader == "history" else ID, json.dumps({"other": "list"}))
    got = getattr(store, reader)(ID, count)
    assert got == [bar(i) for i in expected]
    if got:
        got[0]["open"] = -1  # the caller owns the answer
        assert getattr(store, reader)(ID, count)[0] == bar(expected[0])


@pytest.mark.parametrize(
    "raw, expected",
    [
        (None, math.nan),  # no field for the instrument
        (b" 12.5 ", 12.5),
        (b"3", 3.0),
        (b"nan", math.nan),
        (b"-INF", -math.inf),
        (b"1e400", math.inf),
    ],
)
def test_settle_price(store, feed, raw, expected):
    feed.hset("settlement", "IF2401", "1.0")
    if raw is not None:
        feed.hset("settlement", ID, raw)
    got = store.get_settle_price(ID)
    assert type(got) is float
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_settle_price_of_missing_hash_and_bad_text(store, feed):
    assert math.isnan(store.get_settle_price(ID))
    feed.hset("settlement", ID, "12,5")
    with pytest.raises(ValueError, match="could not convert string to float"):
        store.get_settle_price(ID)


QUOTES = {"ask": [10.1, 10.2], "bid": [10.0], "ask_vol": [100, 200], "bid_vol": [300]}


@pytest.mark.parametrize(
    "record, expected_plural",
    [
        ({"last": 10.05, **QUOTES},
         {"asks": [10.1, 10.2], "bids": [10.0], "ask_vols": [100, 200], "bid_vols": [300]}),
        ({"last": 10.05}, {"asks": [], "bids": [], "ask_vols": [], "bid_vols": []}),
        ({"asks": None, "bids": [9.9], **QUOTES},  # a plural key that is present wins, null included
         {"asks": None, "bids": [9.9], "ask_vols": [100, 200], "bid_vols": [300]}),
    ],
)
def test_snapshot_quote_keys(store, feed, record, expected_plural):
    feed.set("snapshot:" + ID, json.dumps(record))
    got = store.get_snapshot(ID)
    assert got == {**record, **expected_plural}  # singular keys stay
    for key in ("asks", "bids", "ask_vols", "bid_vols"):
        if got[key] is not None and key not in record:
            got[key].append("x")  # filled lists are new on every call
    assert store.get_snapshot(ID) == {**record, **expected_plural}


def test_missing_snapshot_is_none(store, feed):
    feed.set(ID, "not the snapshot key")
    assert store.get_snapshot(ID) is None


def test_prefixes_are_looked_up_at_call_time(store, feed, monkeypatch):
    feed.set("snap|" + ID, json.dumps({"last": 1}))
    feed.rpush("t|" + ID, json.dumps({"last": 2}))
    monkeypatch.setattr(RedisStore, "snapshot_prefix", "snap|")
    store.snapshot_prefix = "ignored:"  # read from the class, not the instance
    store.tick_prefix = "t|"  # read through the instance
    assert store.get_snapshot(ID)["last"] == 1
    assert store.history_ticks(ID, 1) == [{"last": 2}]


def test_records_decode_like_json_loads(store, feed):
    record = ('{"datetime": 20240102093100, "volume": 123456789012345678901234567890, "close": 0.1,'
              ' "name": "\\u5e73\\u5b89 \\ud83d\\ude00", "x": NaN, "flag": true, "n": null, "l": [1, 2.5e-3]}')
    feed.rpush(ID, record)
    got = store.history(ID, 1)[0]
    want = json.loads(record)
    assert list(got) == list(want) and repr(got) == repr(want)


def test_a_reply_list_changed_while_decoding_is_read_as_it_was():
    """A document that only Python's reader takes runs Python code mid-list; a client that shares its reply
    list with other code may see it changed then. The records read are those of the list as answered."""
    shared = []

    class Emptying(str):
        # json.loads asks the text this before reading it
        def startswith(self, *args):
            shared.clear()
            return str.startswith(self, *args)

    class Client:
        def lrange(self, key, start, stop):
            return shared

    store = RedisStore("redis://127.0.0.1:1/0")
    store._redis = Client()
    lone = Emptying('"\ud800"')  # a lone surrogate has no UTF-8 form: Python's reader takes it
    shared[:] = [lone] + [json.dumps(bar(i)) for i in range(200)]
    got = store.history(ID, 201)
    assert got == ["\ud800"] + [bar(i) for i in range(200)]
    assert shared == []


def test_decode_responses_url_gives_the_same_records(redis_url, feed):
    feed.rpush(ID, json.dumps(bar(0)))
    feed.set("snapshot:" + ID, json.dumps({"last": 1.5, "asks": [1.6]}))
    store = RedisStore(redis_url + "?decode_responses=True")
    assert store.history(ID, 1) == [bar(0)]
    assert store.get_snapshot(ID)["asks"] == [1.6]


@pytest.mark.parametrize(
    "bad, error",
    [(b'{"close": 1.0,}', json.JSONDecodeError), (b'{"name": "\xff"}', UnicodeDecodeError)],
)
def test_one_bad_record_fails_the_whole_list(store, feed, bad, error):
    feed.rpush(ID, json.dumps(bar(0)), bad, json.dumps(bar(2)))
    feed.rpush("tick_" + ID, json.dumps(bar(0)), bad)
    for read in (lambda: store.history(ID, 3), lambda: store.history_ticks(ID, 3)):
        with pytest.raises(error) as info:
            read()
        assert isinstance(info.value, ValueError)
    feed.set("snapshot:" + ID, bad)
    with pytest.raises(error):
        store.get_snapshot(ID)


# ---- the retry ----------------------------------------------------------------------------------


class FaultyConnection(redis.connection.Connection):
    """A real connection that, on its next LRANGE sends, suffers the faults in `faults` (one per send):
    "kill" has the server close it (CLIENT KILL from another connection) just before the command goes out,
    "wrongtype" makes the key hold a string so that the server answers with an error, "bug" raises an
    error that is none of the retried kinds."""

    faults = []
    admin = None
    sends = 0

    def send_command(self, *args, **kwargs):
        if args[0] != "LRANGE":  # the handshake of a new connection
            return super().send_command(*args, **kwargs)
        cls = type(self)
        cls.sends += 1
        fault = cls.faults.pop(0) if cls.faults else None
        if fault == "kill":
            self.connect()
            host, port = self._sock.getsockname()[:2]
            cls.admin.client_kill(f"{host}:{port}")
        elif fault == "wrongtype":
            cls.admin.delete(ID)
            cls.admin.set(ID, "a string")
        elif fault == "bug":
            raise KeyError("not retried")
        return super().send_command(*args, **kwargs)


@pytest.mark.parametrize(
    "faults, sends, outcome",
    [
        ([], 1, "reply"),
        (["kill"], 2, "reply"),
        (["wrongtype"], 2, redis.ResponseError),  # an error reply is retried too, and fails again
        (["kill", "kill"], 2, redis.ConnectionError),
        (["kill", "wrongtype"], 2, redis.ResponseError),  # the error of the second attempt is the one raised
        (["bug"], 1, KeyError),
    ],
)
def test_command_is_retried_once_and_connection_returned(redis_server, store, feed, faults, sends, outcome):
    feed.rpush(ID, *(json.dumps(bar(i)) for i in range(3)))
    pool = store._redis.connection_pool
    with redis_server.client() as admin:
        FaultyConnection.faults, FaultyConnection.admin, FaultyConnection.sends = list(faults), admin, 0
        pool.connection_class = FaultyConnection
        if outcome == "reply":
            assert store.history(ID, 2) == [bar(1), bar(2)]
        else:
            with pytest.raises(outcome):
                store.history(ID, 2)
    assert FaultyConnection.sends == sends
    assert not pool._in_use_connections and len(pool._available_connections) == 1
    feed.delete(ID)
    feed.rpush(ID, json.dumps(bar(7)))
    assert store.get_current_bar(ID) == bar(7)  # the pooled connection still serves


def test_restart_between_calls_is_transparent(own_redis_server):
    store = RedisStore(own_redis_server.url)
    assert store.get_current_bar(ID) is None  # the pool now holds an open connection
    own_redis_server.restart()
    with own_redis_server.client() as feed:
        feed.rpush(ID, json.dumps(bar(1)))
    assert store.get_current_bar(ID) == bar(1)
    pool = store._redis.connection_pool
    assert not pool._in_use_connections and len(pool._available_connections) == 1


def test_no_connection_is_an_error_at_once(own_redis_server):
    store = RedisStore(own_redis_server.url)
    own_redis_server.stop()
    with pytest.raises(redis.ConnectionError, match="Connection refused"):
        store.get_settle_price(ID)
    assert not store._redis.connection_pool._in_use_connections


# ---- credentials stay out of error texts --------------------------------------------------------

SECRET = "pa55-Wd_secret"


@pytest.mark.parametrize(
    "url",
    [f"http://:{SECRET}@127.0.0.1:1/0", f"redis://:{SECRET}@127.0.0.1:port/0", f"redis://:{SECRET}@[::1/0",
     f"redis://:{SECRET}@127.0.0.1:1/0?socket_timeout=soon"],
)
def test_bad_url_fails_in_the_constructor_without_the_password(url):
    with pytest.raises(ValueError) as info:
        RedisStore(url)
    assert SECRET not in str(info.value)


@pytest.mark.parametrize("case", ["wrong password", "server down", "bad database"])
def test_password_never_in_error_texts(own_redis_server, case):
    with own_redis_server.client() as admin:
        admin.config_set("requirepass", SECRET)
    host_port = f"127.0.0.1:{own_redis_server.port}"
    url = {
        "wrong password": f"redis://:{SECRET}x@{host_port}/0",
        "server down": f"redis://:{SECRET}@{host_port}/0",
        "bad database": f"redis://:{SECRET}@{host_port}/99",
    }[case]
    store = RedisStore(url)
    if case == "server down":
        own_redis_server.stop()
    with pytest.raises(redis.RedisError) as info:
        store.history(ID, 5)
    exc = info.value
    texts = [str(exc), repr(exc), repr(exc.args), repr(store._redis), repr(store._redis.connection_pool)]
    assert not any(SECRET in t for t in texts), texts


def test_right_password_reads(own_redis_server):
    with own_redis_server.client() as admin:
        admin.rpush(ID, json.dumps(bar(0)))
        admin.config_set("requirepass", SECRET)
    store = RedisStore(f"redis://:{SECRET}@127.0.0.1:{own_redis_server.port}/0")
    assert store.history(ID, 1) == [bar(0)]


def test_subclass_uses_the_store_like_a_python_class(redis_url, feed):
    class Named(RedisStore):
        def __init__(self, url, name):
            super().__init__(url)
            self.name = name

        def get_current_bar(self, order_book_id):
            return {"from": self.name, **super().get_current_bar(order_book_id)}

    feed.rpush(ID, json.dumps(bar(0)))
    assert Named(redis_url, "n").get_current_bar(ID) == {"from": "n", **bar(0)}
    assert redis_reader.RedisStore.__module__ == "orvanta_mod_bellwarth_data.redis_reader"
