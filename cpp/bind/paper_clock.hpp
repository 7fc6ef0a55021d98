// What the two paper-trading clocks share: the engine names they import, their drains of a pub/sub
// subscriber, the reading of a market clock message, the rule for a message that cannot be read, and the
// report of a Redis error before a new subscription.
//
// A message that cannot be turned into its event (a payload that is not UTF-8, a date-time word the parser
// cannot read or the engine cannot compare, a tick record without a usable time stamp or on a day the
// engine cannot map, an instrument whose trading hours cannot be had) is dropped with one warning
// "malformed message on channel <channel> dropped: <reason>" through the constructor's logger, and the
// sequence goes on. (A clock message whose date-time the engine cannot map stays what it always was: an
// invalid message, which the filter drops without a word.) Only errors of the Exception family
// raised while one message's content is converted count as such; the Redis client's errors, the event bus
// and its listeners, and KeyboardInterrupt keep their own paths.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "core/tick_clock.hpp"
#include "core/utf8.hpp"

namespace bw::clocks {

namespace py = pybind11;

inline constexpr const char *kClockChannel = "market_event";

// A disabled debug line costs no formatting of the message record.
inline bool debug_enabled(py::handle logger) {
    if (!py::hasattr(logger, BW_NAME("isEnabledFor"))) return true;
    return truthy(logger.attr(BW_NAME("isEnabledFor"))(10));
}

// The text of a Redis error as the warning writes it, with the password of the client's URL hidden.
inline std::string redis_error_text(py::handle client, py::handle error) {
    std::string text = py::str(error);
    std::vector<std::string> secrets;
    try {
        py::object password = client.attr(BW_NAME("connection_pool")).attr(BW_NAME("connection_kwargs")).attr(BW_NAME("get"))("password");
        if (PyUnicode_Check(password.ptr())) {
            secrets.emplace_back(py::str(password));
            secrets.emplace_back(py::str(import_name("urllib.parse", "quote")(password, py::arg("safe") = "")));
        }
    } catch (py::error_already_set &) {
        // a client without a pool of its own has no password to hide
    }
    return core::redact(std::move(text), std::move(secrets));
}

// One warning for a message of the publisher that cannot be read; the message is dropped.
inline void warn_malformed(py::handle source, py::handle channel, py::handle reason) {
    source.attr(BW_NAME("_logger")).attr(BW_NAME("warn"))(
        py::str("malformed message on channel {} dropped: {}").attr(BW_NAME("format"))(channel, py::str(reason)));
}

inline py::object steal(PyObject *o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// fn(*positional, **dict(zip(kwnames, keyword values))) through the vector call protocol; `args` holds the
// positional values followed by the keyword values.
template <std::size_t N>
py::object vcall(py::handle fn, PyObject *const (&args)[N], py::handle kwnames = py::handle()) {
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return steal(PyObject_Vectorcall(fn.ptr(), args, N - nkw, kwnames.ptr()));
}

// Engine and library names of both clocks, imported once into each module's state.
struct Engine {
    py::object environment;  // orvanta.environment.Environment
    py::object EVENT;
    py::object Event;
    py::object redis_error;  // redis.exceptions.RedisError
    py::object parse;        // dateutil.parser.parse
    py::object time;         // the module: sleep is read at call time, so tests can record delays
    py::object logger;       // orvanta.utils.logger: system_log is read at call time
    py::object periods;      // orvanta.utils.trading_period: is_trading is read at call time
    // keyword names of the hot calls
    py::object kw_ignore;          // ("ignore_subscribe_messages",)
    py::object kw_ignore_timeout;  // ("ignore_subscribe_messages", "timeout")
    py::object kw_times;           // ("calendar_dt", "trading_dt")

    static Engine import() {
        Engine e;
        e.environment = import_name("orvanta.environment", "Environment");
        e.EVENT = import_name("orvanta.core.events", "EVENT");
        e.Event = import_name("orvanta.core.events", "Event");
        e.redis_error = import_name("redis.exceptions", "RedisError");
        e.parse = import_name("dateutil.parser", "parse");
        e.time = py::module_::import("time");
        e.logger = py::module_::import("orvanta.utils.logger");
        e.periods = py::module_::import("orvanta.utils.trading_period");
        e.kw_ignore = py::make_tuple(BW_NAME("ignore_subscribe_messages"));
        e.kw_ignore_timeout = py::make_tuple(BW_NAME("ignore_subscribe_messages"), BW_NAME("timeout"));
        e.kw_times = py::make_tuple(BW_NAME("calendar_dt"), BW_NAME("trading_dt"));
        return e;
    }

    py::object system_log() const { return logger.attr(BW_NAME("system_log")); }

    py::object data_proxy() const {
        return environment.attr(BW_NAME("get_instance"))().attr(BW_NAME("data_proxy"));
    }

    py::object trading_dt(py::handle calendar_dt) const {
        PyObject *const args[] = {calendar_dt.ptr()};
        return vcall(data_proxy().attr(BW_NAME("get_trading_dt")), args);
    }

    py::object event(py::handle kind, py::handle calendar_dt, py::handle trading_dt) const {
        PyObject *const args[] = {kind.ptr(), calendar_dt.ptr(), trading_dt.ptr()};
        return vcall(Event, args, kw_times);
    }
};

// An item of a received message record (a dict in redis-py).
inline py::object message_item(py::handle message, py::handle key) {
    if (PyDict_CheckExact(message.ptr())) {
        PyObject *v = PyDict_GetItemWithError(message.ptr(), key.ptr());
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return message[key];
}

// Runs `convert` on one message's content. An error of the Exception family is that message's fault: the
// message is dropped with its warning and the answer is false. The Redis client's errors (the reconnect
// path) and everything outside the Exception family (KeyboardInterrupt, SystemExit) go on up.
template <class F>
bool guard_message(const Engine &engine, py::handle source, py::handle channel, F &&convert) {
    try {
        try {
            convert();
            return true;
        } catch (py::builtin_exception &e) {
            // pybind11's own (a failed cast): as the Python error it stands for
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(engine.redis_error)) throw;
        warn_malformed(source, channel, e.value());
        return false;
    }
}

// The payload as text; None after its warning when it is not UTF-8 (the decoder's error is the reason).
inline py::object payload_text(const Engine &engine, py::handle source, py::handle channel, py::handle data) {
    if (PyBytes_Check(data.ptr())) {
        const char *p = PyBytes_AS_STRING(data.ptr());
        const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
        if (core::valid_utf8(p, static_cast<std::size_t>(n))) return steal(PyUnicode_DecodeUTF8(p, n, nullptr));
    }
    py::object text;
    if (!guard_message(engine, source, channel, [&] { text = data.attr(BW_NAME("decode"))("utf-8"); })) return py::none();
    return text;
}

// The drained payloads are read as they come; a budget stops a drain that a flood would keep going.
using Budget = std::optional<std::chrono::steady_clock::duration>;

// Reads what a subscriber holds: the first poll waits up to `first_wait` seconds (no wait when null),
// later polls do not wait; the first empty poll ends the drain, and so does a spent budget (counted from
// the first message). Each message is logged at debug level ("redis msg {}") on the engine's system_log,
// then handed to `take`. True when the budget ended it: the subscriber may hold more.
template <class Take>
bool drain(const Engine &engine, py::handle ps, py::handle first_wait, Budget budget, Take &&take) {
    py::object log = engine.system_log();
    const bool debug = debug_enabled(log);
    py::object get_message = ps.attr(BW_NAME("get_message"));
    py::object message;
    if (first_wait) {
        PyObject *const args[] = {Py_True, first_wait.ptr()};
        message = vcall(get_message, args, engine.kw_ignore_timeout);
    } else {
        PyObject *const args[] = {Py_True};
        message = vcall(get_message, args, engine.kw_ignore);
    }
    // the budget counts from the first message, not from the start of the wait for it
    const auto until = std::chrono::steady_clock::now() + budget.value_or(std::chrono::steady_clock::duration{});
    PyObject *const more[] = {Py_True};
    while (!message.is_none()) {
        if (debug) log.attr(BW_NAME("debug"))(py::str("redis msg {}").attr(BW_NAME("format"))(message));
        take(message);
        if (budget && std::chrono::steady_clock::now() >= until) return true;
        message = vcall(get_message, more, engine.kw_ignore);
    }
    return false;
}

// The market clock message of a drained record, ahead of the base filter: its text, or None after the
// warning when it cannot be read. The filter's own checks are made here under the guard, so that a message
// that would make it raise (a date-time word the parser cannot read, or one the engine cannot compare)
// is dropped instead of ending the sequence; a date-time the engine cannot map (RuntimeError) stays for
// the filter, which drops it without a word.
inline py::object clock_text(const Engine &engine, py::handle source, py::handle events_names, py::handle message) {
    py::str channel(kClockChannel);
    py::object text = payload_text(engine, source, channel, message_item(message, BW_NAME("data")));
    if (text.is_none()) return text;
    py::list words = text.attr(BW_NAME("split"))();
    if (words.size() != 2 || !bw::contains(events_names, words[0])) return text;
    const bool usable = guard_message(engine, source, channel, [&] {
        py::object calendar_dt = engine.parse(words[1]);
        try {
            engine.trading_dt(calendar_dt);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    });
    return usable ? text : py::none();
}

// A clock message that passed the filter, read for its event.
struct ClockMessage {
    std::string name;
    py::object calendar_dt, trading_dt;
};

// Its name, wall-clock and trading date-times; nothing when the message lies in the night window (20:00 to
// 03:59) of a source that does not trade at night. Errors are the caller's to guard.
inline std::optional<ClockMessage> read_clock_message(const Engine &engine, py::handle source, py::handle text) {
    py::list words = text.attr(BW_NAME("split"))();
    ClockMessage m;
    m.name = utf8_view(words[0]);
    m.calendar_dt = engine.parse(words[1]);
    const long hour = m.calendar_dt.attr(BW_NAME("hour")).cast<long>();
    if ((hour > 19 || hour < 4) && !truthy(source.attr(BW_NAME("_need_night_trading")))) return std::nullopt;
    m.trading_dt = engine.trading_dt(m.calendar_dt);
    return m;
}

// is_trading(trading_dt, source._trading_period), the test of a bar message.
inline bool in_trading_period(const Engine &engine, py::handle source, py::handle trading_dt) {
    return truthy(engine.periods.attr(BW_NAME("is_trading"))(trading_dt, source.attr(BW_NAME("_trading_period"))));
}

// Lets go of a pub/sub connection after a Redis error, without a command to the server. Closed, not only
// dropped: the error's traceback still holds it, and the client may have subscribed it again already, so
// that it would take in messages that go with it unread. Errors of closing a broken connection are ignored.
inline void close_pubsub(py::object &pubsub) {
    py::object ps = std::move(pubsub);
    if (!ps) return;
    PyObject *r = PyObject_CallMethodNoArgs(ps.ptr(), BW_NAME("close").ptr());
    if (r == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    Py_XDECREF(r);
}

// Before a new subscription: the warning "redis error: {}" (the URL's password hidden) through the
// constructor's logger, then a pause of 3 seconds.
inline void report_redis_error(const Engine &engine, py::handle source, py::handle error) {
    const std::string text = redis_error_text(source.attr(BW_NAME("_redis")), error);
    source.attr(BW_NAME("_logger")).attr(BW_NAME("warn"))(py::str("redis error: {}").attr(BW_NAME("format"))(text));
    engine.time.attr(BW_NAME("sleep"))(3);
}

}  // namespace bw::clocks
