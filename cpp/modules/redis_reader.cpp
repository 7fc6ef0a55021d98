// The read side of the Redis real-time feed: `RedisStore` and its client `Redis`, which retries a failed
// command once.
//
// What the publisher keeps in the one database that the URL selects:
//
//   key                        type    value                                   order
//   <order_book_id>            LIST    bar records                             oldest first, newest at -1
//   "settlement"               HASH    field <order_book_id>: price as text    -
//   "snapshot:"<order_book_id> STRING  the latest snapshot record              -
//   "tick_"<order_book_id>     LIST    tick records                            oldest first, newest at -1
//
// Every record is the UTF-8 text of one JSON object. Date and time numbers inside records are JSON
// integers (readers cut digits out of them): bars carry `datetime` (YYYYMMDDHHMMSS) and `trading_date`
// (YYYYMMDD), ticks `date` and `time` (HHMMSSmmm) or a millisecond `datetime`, and snapshots and ticks carry
// their quote lists under "asks", "bids", "ask_vols", "bid_vols" or under the singular names. Records are
// decoded natively (bind/json_py.hpp) with the answers of `json.loads`; the settlement hash holds plain
// number text, read as `float()` reads it.
//
// The store only reads and keeps nothing between calls: every answer is the feed as it is at the call.
#include <pybind11/pybind11.h>

#include "bind/fast_access.hpp"
#include "bind/json_py.hpp"
#include "bind/pyclass.hpp"
#include "bind/quote_keys.hpp"

namespace py = pybind11;

namespace {

struct State {
    py::module_ module;
    py::object redis_error;  // redis.exceptions.RedisError
};

State &st() { return bw::state<State>(); }

// Only reading commands go through this client, so a command that reached the server before its connection
// failed may safely be sent again.
bool worth_retrying(const py::error_already_set &e) {
    return e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError) || e.matches(st().redis_error);
}

py::object send_and_parse(py::handle self, py::handle connection, const py::args &args, py::handle command_name,
                          const py::kwargs &options) {
    connection.attr(BW_NAME("send_command"))(*args);
    return self.attr(BW_NAME("parse_response"))(connection, command_name, **options);
}

py::object execute_command(py::handle self, py::args args, py::kwargs options) {
    py::object pool = self.attr(BW_NAME("connection_pool"));
    if (args.empty()) throw py::index_error("tuple index out of range");
    py::object command_name = args[0];
    // Called without arguments: the pool ignores them and warns about them since redis-py 5.3.
    // An error here has no connection to give back and is not retried.
    py::object connection = pool.attr(BW_NAME("get_connection"))();
    py::object reply;
    try {
        try {
            reply = send_and_parse(self, connection, args, command_name, options);
        } catch (py::error_already_set &e) {
            if (!worth_retrying(e)) throw;
            connection.attr(BW_NAME("disconnect"))();
            reply = send_and_parse(self, connection, args, command_name, options);  // reconnects first
        }
    } catch (...) {
        pool.attr(BW_NAME("release"))(connection);
        throw;
    }
    pool.attr(BW_NAME("release"))(connection);
    return reply;
}

py::object decode_record(py::handle raw) { return bw::json_loads(raw); }

py::list decode_records(py::handle reply) {
    bw::JsonDecoder decoder;
    if (PyList_CheckExact(reply.ptr())) {
        // a copy of the list: a document the native reader leaves to json.loads runs Python code, and
        // another thread may then change a list that the client shares
        py::list items = py::reinterpret_steal<py::list>(PyList_GetSlice(reply.ptr(), 0, PY_SSIZE_T_MAX));
        if (!items) throw py::error_already_set();
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object record = decoder.loads(py::handle(PyList_GET_ITEM(items.ptr(), i)));
            PyList_SET_ITEM(out.ptr(), i, record.release().ptr());
        }
        return out;
    }
    py::list out;
    for (py::handle item : reply) out.append(decoder.loads(item));
    return out;
}

py::object redis_of(py::handle self) { return self.attr(BW_NAME("_redis")); }

py::object concat(py::handle prefix, py::handle order_book_id) {
    PyObject *v = PyNumber_Add(prefix.ptr(), order_book_id.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::list read_list(py::handle self, py::handle key, py::handle count) {
    py::object reply = redis_of(self).attr(BW_NAME("lrange"))(key, bw::negated_count(count), -1);
    if (reply.is_none()) return py::list();
    return decode_records(reply);
}

void store_init(py::handle self, py::handle redis_url) {
    // looked up at call time, like a module global
    py::object client_class = bw::global(st().module, BW_NAME("Redis"));
    self.attr("_redis") = client_class.attr("from_url")(redis_url);
}

py::object get_current_bar(py::handle self, py::handle order_book_id) {
    py::object raw = redis_of(self).attr(BW_NAME("lindex"))(order_book_id, -1);
    if (raw.is_none()) return py::none();
    return decode_record(raw);
}

py::object get_settle_price(py::handle self, py::handle order_book_id) {
    py::object raw = redis_of(self).attr(BW_NAME("hget"))("settlement", order_book_id);
    if (raw.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
    PyObject *v = PyNumber_Float(raw.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::list history(py::handle self, py::handle order_book_id, py::handle bar_count) {
    return read_list(self, order_book_id, bar_count);
}

py::object get_snapshot(py::handle self, py::handle order_book_id) {
    py::object store_class = bw::global(st().module, BW_NAME("RedisStore"));
    py::object key = concat(store_class.attr(BW_NAME("snapshot_prefix")), order_book_id);
    py::object raw = redis_of(self).attr(BW_NAME("get"))(key);
    if (raw.is_none()) return py::none();
    py::object record = decode_record(raw);
    bw::fill_quote_keys(record);
    return record;
}

py::list history_ticks(py::handle self, py::handle order_book_id, py::handle count) {
    py::object key = concat(self.attr(BW_NAME("tick_prefix")), order_book_id);
    return read_list(self, key, count);
}

py::object json_loads(py::handle data) { return bw::json_loads(data); }

}  // namespace

BW_MODULE(redis_reader, m) {
    m.doc() = "Reader of the Redis real-time feed: bars, snapshots, settlement prices and ticks of the day.";
    py::object redis_error = bw::import_name("redis.exceptions", "RedisError");
    py::object redis_client = bw::import_name("redis.client", "Redis");
    bw::init_state<State>(State{m, redis_error});

    bw::ClassBuilder(m, "Redis", py::make_tuple(redis_client),
                     "Redis client whose commands are retried once on a connection, time-out or Redis error.")
        .def<&execute_command>(
            "execute_command", "(self, *args, **options)",
            "Sends one command on a connection of the pool and returns the parsed reply.\n\n"
            "On a ConnectionError, TimeoutError or RedisError the connection is closed and the same command\n"
            "is sent once more on it (which reconnects); an error of that second attempt reaches the caller.\n"
            "The connection goes back to the pool in every case.")
        .finish();

    bw::ClassBuilder(m, "RedisStore", py::tuple(),
                     "Reads the current day's bars, snapshots, settlement prices and ticks of the Redis feed.")
        .attr("snapshot_prefix", py::str("snapshot:"))
        .attr("tick_prefix", py::str("tick_"))
        .init<&store_init>("(self, redis_url)", "Keeps a client for redis_url (made with Redis.from_url); sends no command.")
        .def<&get_current_bar>("get_current_bar", "(self, order_book_id)",
                               "The newest bar record of the instrument as a dict; None when its bar list is missing.")
        .def<&get_settle_price>(
            "get_settle_price", "(self, order_book_id)",
            "The settlement price of the instrument as a float; NaN when \"settlement\" has no such field.")
        .def<&history>("history", "(self, order_book_id, bar_count)",
                       "The newest bar_count bar records as dicts, oldest first; [] when the list is missing.\n\n"
                       "Redis range rules apply: a count of 0 gives the whole list.")
        .def<&get_snapshot>("get_snapshot", "(self, order_book_id)",
                            "The snapshot record as a dict with \"asks\", \"bids\", \"ask_vols\" and \"bid_vols\" present\n"
                            "(each filled from its singular form, or []); None when the key is missing.")
        .def<&history_ticks>("history_ticks", "(self, order_book_id, count)",
                             "The newest count tick records as dicts, oldest first; [] when the list is missing.")
        .finish();

    bw::def<&json_loads>(m, "_json_loads", "(data)",
                         "Decodes one JSON document (bytes, bytearray or str) as the store decodes its records: the answer\n"
                         "or the error of json.loads(data.decode(\"utf-8\")).");
}
