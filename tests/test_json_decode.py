"""The native JSON decoder of feed records against Python's json.loads, on the same bytes.

The reference is ``json.loads(data.decode("utf-8"))``: the answer must be the same object tree (types,
key order, float bits), and a refused document must raise the same exception with the same text.
"""

import gc
import json
import math
import random
import struct
import tracemalloc

import pytest

from orvanta_mod_bellwarth_data.redis_reader import _json_loads


def reference(data):
    if isinstance(data, (bytes, bytearray)):
        return json.loads(bytes(data).decode("utf-8"))
    return json.loads(data)


def outcome(fn, data):
    try:
        return ("ok", fn(data))
    except Exception as exc:  # the type and text are what is compared
        return ("error", type(exc), str(exc))


def same(a, b):
    """Equal as trees, with exact types, key order, NaN and the sign of zero (no recursion: trees may be deep)."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if struct.pack("<d", x) != struct.pack("<d", y) and not (math.isnan(x) and math.isnan(y)):
                return False
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            pending.extend((x[k], y[k]) for k in x)
        elif isinstance(x, list):
            if len(x) != len(y):
                return False
            pending.extend(zip(x, y))
        elif x != y:
            return False
    return True


def assert_matches(data):
    got, want = outcome(_json_loads, data), outcome(reference, data)
    assert got[0] == want[0], (data, got, want)
    if got[0] == "ok":
        assert same(got[1], want[1]), (data, got[1], want[1])
    else:
        assert got[1:] == want[1:], data


HAND_WRITTEN = [
    # values and whitespace
    b'{"a": 1, "b": [true, false, null], "c": {"d": "e"}}',
    b" \t\r\n[ 1 , 2 ]\n ", b"[]", b"{}", b'""', b"0", b"-0", b"-0.0", b"0.0", b"[[[[]]]]",
    b'{"a":1,"a":2,"b":3,"a":4}',  # duplicates: last value, first place
    # numbers
    b"1e5", b"1E+5", b"1e-5", b"-1.5e-0", b"123456789012345678", b"1234567890123456789",
    b"-9223372036854775808", b"9223372036854775808", b"18446744073709551616", b"-" + b"9" * 300,
    b"1.7976931348623157e308", b"1.7976931348623158e308", b"1.7976931348623159e308", b"1e309", b"-1e400",
    b"2.2250738585072011e-308", b"4.9406564584124654e-324", b"2.4703282292062327e-324",
    b"2.4703282292062328e-324", b"1e-400", b"-1e-400", b"0e999999999999999999999", b"0.1", b"0.30000000000000004",
    b"9007199254740993", b"9007199254740993.0", b"1" + b"0" * 400 + b".5", b"0." + b"0" * 400 + b"1",
    b"1e99999999999999999999", b"1e-99999999999999999999",
    b"NaN", b"Infinity", b"-Infinity", b"[NaN, -Infinity]",
    # strings
    b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"\\u0041\\u00e9\\u4e2d\\uFFFF"', b'"\\ud83d\\ude00"', b'"\\ud83d"',
    b'"\\ude00"', b'"\\ude00\\ud83d"', b'"\\ud800\\ud800\\udc00"', b'"\\ud83dx"', b'"\\ud83d\\u0041"',
    '"é中😀"'.encode(), b'"\x7f"', '"\u2028\u2029"'.encode(), b'{"\\u00e9": 1, "\xc3\xa9": 2}',
    b'{"' + b"k" * 40 + b'": 1}',
    # refused
    b"", b" ", b"{", b"[1,]", b'{"a":1,}', b"[1 2]", b'{"a" 1}', b"{1: 2}", b"01", b"1.", b".5", b"+1", b"1e",
    b"1e+", b"-", b"--1", b"-NaN", b"nan", b"infinity", b"-Infinit", b"tru", b"nul", b"True", b"[1]]", b"1 2",
    b'"abc', b'"\\x"', b'"\\u12"', b'"\\u12g4"', b'"\\ud83d\\uzzzz"', b'"\x01"', b'"a\nb"', b"\x00",
    b"\xef\xbb\xbf{}", b"[1]\x00", b"\x0b1", b"\x0c1", "\u00a01".encode(),
    # invalid UTF-8, inside and outside strings
    b'"\xff"', b'"\xc3"', b'"\xc0\xaf"', b'"\xe0\x80\xaf"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"',
    b'"\xf8\x88\x80\x80\x80"', b"[1, \xff]", b'{"a": 1}\xff', b"\xff{",
    # too many digits for int()
    b"1" * 5000, b"[" + b"1" * 4400 + b"]",
]


@pytest.mark.parametrize("data", HAND_WRITTEN, ids=lambda d: repr(d[:40]))
def test_hand_written_documents(data):
    assert_matches(data)


def test_input_kinds_and_wrong_type():
    doc = '{"a": ["é", 1.5]}'
    for data in (doc, doc.encode(), bytearray(doc.encode()), '"\ud800 lone"', '{"\udc80": 1}'):
        assert_matches(data)
    with pytest.raises(TypeError, match="must be str, bytes or bytearray, not memoryview"):
        _json_loads(memoryview(b"1"))


@pytest.mark.parametrize("depth", [1, 150, 201, 600, 100000])
def test_nesting_depth(depth):
    # beyond the native limit Python's reader decides: a value, or RecursionError past its own limit
    for doc in ("[" * depth + "]" * depth, '{"a":' * depth + "1" + "}" * depth):
        assert_matches(doc.encode())


# ---- generated documents -------------------------------------------------------------------------


def random_number_text(rng):
    sign = rng.choice(["", "", "-"])
    int_part = rng.choice(["0", str(rng.randint(1, 9)) + "".join(rng.choices("0123456789", k=rng.randint(0, 25)))])
    frac = rng.choice(["", "." + "".join(rng.choices("0123456789", k=rng.randint(1, 30)))])
    exp = rng.choice(["", "", rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 350))])
    return sign + int_part + frac + exp


def random_string_text(rng):
    parts = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.randrange(7)
        if kind == 0:
            parts.append("".join(rng.choices("abcXYZ 019_:", k=rng.randint(1, 6))))
        elif kind == 1:
            parts.append(rng.choice(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]))
        elif kind == 2:
            parts.append("\\u%04x" % rng.randint(0, 0xFFFF))
        elif kind == 3:
            hi, lo = rng.randint(0xD800, 0xDBFF), rng.randint(0xDC00, 0xDFFF)
            parts.append("\\u%04X\\u%04x" % (hi, lo))
        elif kind == 4:
            parts.append(chr(rng.choice([0xE9, 0x4E2D, 0x1F600, 0x7F, 0x2028, 0xFFFD])))
        elif kind == 5:
            parts.append("\\u%04x" % rng.randint(0xD800, 0xDFFF))  # lone surrogate
        else:
            cp = rng.randint(0x80, 0x10FFFF)
            parts.append(chr(cp) if not 0xD800 <= cp <= 0xDFFF else "ü")
    return '"' + "".join(parts) + '"'


def random_document(rng, depth=0):
    ws = lambda: rng.choice(["", "", " ", "\n\t ", "\r\n"])  # noqa: E731
    kind = rng.randrange(10 if depth < 5 else 7)
    if kind == 0:
        return rng.choice(["null", "true", "false", "NaN", "Infinity", "-Infinity"])
    if kind in (1, 2, 3):
        return random_number_text(rng)
    if kind in (4, 5, 6):
        return random_string_text(rng)
    if kind in (7, 8):
        items = [random_string_text(rng) + ws() + ":" + ws() + random_document(rng, depth + 1)
                 for _ in range(rng.randint(0, 6))]
        return "{" + ws() + ("," + ws()).join(items) + ws() + "}"
    items = [random_document(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    return "[" + ws() + ("," + ws()).join(items) + ws() + "]"


def mutate(rng, data):
    pos = rng.randrange(len(data) + 1)
    choice = rng.randrange(5)
    if choice == 0:
        return data[:pos]
    if choice == 1:
        return data[:pos] + data[pos + 1:]
    if choice == 2:
        return data[:pos] + bytes([rng.randrange(256)]) + data[pos:]
    if choice == 3:
        return data[:pos] + rng.choice([b",", b"]", b"}", b'"', b"\\", b":", b"\xed\xa0\x80", b"\xc3"]) + data[pos:]
    return data + data[:pos]


@pytest.mark.parametrize("seed", range(4))
def test_generated_documents_and_their_mutations(seed):
    rng = random.Random(seed)
    for _ in range(1500):
        doc = random_document(rng).encode("utf-8")
        assert_matches(doc)
        assert_matches(mutate(rng, doc))


def test_floats_are_correctly_rounded():
    rng = random.Random(7)
    texts = [random_number_text(rng) for _ in range(20000)]
    # near the ends of the range and halfway cases between neighbouring doubles
    for _ in range(3000):
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0]
        if math.isfinite(x):
            texts += [repr(x), "%.17e" % x, "%.25e" % x, "%.40g" % x]
            y = math.nextafter(x, math.inf)
            if math.isfinite(y):
                mid = (x / 2 + y / 2) if x else y / 2
                texts.append("%.30e" % mid)
    # where one multiplication or division by an exact power of ten may be used, and just past it
    texts += ["9007199254740992.0", "900719925474099.3", "9007199254740993.0", "9007199254740992e22",
              "9007199254740992e-22", "9007199254740992e23", "1e-23", "12345678901234567.8e-5",
              "1234567890123456789.0", "0.00000000000000000001", "0.000000000000000000012345", "1e000000000000000000022",
              "1E+022", "-0.0", "-0e-0", "123.456e-000", "4.35", "8.5e-21", "1.7976931348623157e308", "5e-324"]
    got = _json_loads(("[" + ",".join(texts) + "]").encode())
    want = [json.loads(t) for t in texts]
    bad = [(t, g, w) for t, g, w in zip(texts, got, want) if not same(g, w)]
    assert not bad, bad[:5]


def test_every_answer_is_new():
    doc = b'{"open": [1], "close": {"x": 2}}'
    a, b = _json_loads(doc), _json_loads(doc)
    a["open"].append(2)
    a["close"]["y"] = 3
    assert b == {"open": [1], "close": {"x": 2}}
    # objects with the keys of the one before are built from a copy: still each its own
    doc = b'{"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": [6], "g": 7}'
    a, b = _json_loads(doc), _json_loads(doc)
    a["f"].append(1)
    a["h"] = 8
    del a["a"]
    assert b == json.loads(doc) and list(b) == list(json.loads(doc))


def test_objects_sharing_keys_keep_their_own_order_and_values():
    keys = ["datetime", "open", "high", "low", "close", "volume", "k" * 40, "\u00e9"]
    rng = random.Random(5)
    parts = []
    for i in range(200):
        chosen = keys[:6] if i % 3 else rng.sample(keys, rng.randint(5, 8))
        if i % 7 == 0:
            chosen = chosen + [chosen[0]]  # a repeated key: the last value at the first place
        if i % 11 == 0:
            chosen = list(reversed(chosen))
        parts.append("{" + ", ".join(f'"{k}": {json.dumps(v)}' for k, v in
                                     zip(chosen, [i, 1.5 * i, None, [i], {"x": i}, "s", -i, True, 0.1])) + "}")
    doc = ("[" + ", ".join(parts) + "]").encode()
    assert_matches(doc)
    for part in parts:  # one document each: the decoder keeps the keys of the object before
        assert_matches(part.encode())


@pytest.mark.parametrize("keys", [
    [f"k{i}" for i in range(21)],
    # keys with the texts of the spare keys of the decoder's template
    ["\x011", "\x012", "a", "\x013", "b", "c", "\x014", "\x015", "d"],
])
def test_records_given_keys_after_decoding_stay_plain_dicts(keys):
    doc = json.dumps({k: i for i, k in enumerate(keys)}).encode()
    for _ in range(3):
        got, want = _json_loads(doc), json.loads(doc)
        assert same(got, want)
        for record in (got, want):
            record.update({"asks": [], "bids": [1], "ask_vols": [], "bid_vols": [2], keys[0]: "last"})
        assert same(got, want) and len(got) == len(want)


def test_no_leak_on_success_or_late_failure():
    ok = json.dumps([{"datetime": 20240102093100 + i, "close": 10.5 + i, "name": "é" * i} for i in range(50)])
    late_error = ok[:-1].encode() + b",]"  # every object is built before the error is found
    big = b'[' + b"1" * 30 + b', "\\ud800", {"k": 1e400}]'

    def run(n):
        for _ in range(n):
            _json_loads(ok.encode())
            _json_loads(big)
            with pytest.raises(json.JSONDecodeError):
                _json_loads(late_error)

    run(50)  # warm caches (key table, exception machinery)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(400)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 16 * 1024, grown  # one leaked int a document would be ~30 kB
