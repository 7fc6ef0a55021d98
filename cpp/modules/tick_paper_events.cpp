// TickPtEventSource: the tick-level paper-trading clock, and the tick trading hours and time stamps it
// uses.
//
// Tick channel message: channel "tick_" + order_book_id; payload the UTF-8 JSON of one tick record. The
// record's "date" (YYYYMMDD) and "time" (HHMMSSmmm) give its time stamp, or, when one of them is missing,
// its "datetime" (YYYYMMDDHHMMSSmmm). Before the record reaches the engine's tick object, "datetime" is
// replaced by the time stamp as a date-time, and a missing "asks", "bids", "ask_vols" or "bid_vols" is
// taken from "ask", "bid", "ask_vol" or "bid_vol" (an empty list when that is missing too).
//
// Each cycle drains the clock channel (waiting at most 10 ms), then the tick channels (at most 100 ms,
// and only while the universe is not empty), keeps the newest message of each tick channel, hands out the
// events, and follows the universe with its tick subscriptions. Decoding, time stamps, the trading-hours
// and closing-auction tests and the record edits are done here; only the engine is called in Python.
#include "bind/generator.hpp"
#include "bind/json_py.hpp"
#include "bind/clock_log.hpp"
#include "bind/pyclass.hpp"
#include "core/datetime_numbers.hpp"
#include "core/tick_clock.hpp"

#include <datetime.h>

#include <climits>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace core = bw::core;

namespace {

using bw::debug_enabled;
using bw::redis_error_text;
using bw::truthy;
using bw::utf8_view;
using bw::warn_malformed;

constexpr const char *kClockChannel = "market_event";
constexpr std::size_t kPeriodMemoSize = 128;

struct Refs {
    py::object environment;  // orvanta.environment.Environment
    py::object events;       // EVENT
    py::object event;        // Event
    py::object tick_object;  // TickObject
    py::object time_range;   // TimeRange
    py::object redis_error;  // redis.exceptions.RedisError
    py::object parse;        // dateutil.parser.parse
    py::object time;         // time (sleep read at call time)
    py::object logger;       // orvanta.utils.logger (system_log read at call time)
    py::object periods;      // orvanta.utils.trading_period
    py::object datetime_func;  // orvanta.utils.datetime_func
    py::object base_class;   // paper_events.PTEventSource
    py::object cache_info;   // the memo's CacheInfo record type
    py::object memo;         // the module's get_tick_trading_period object
    // call arguments of the hot path
    py::object kw_ignore;              // ("ignore_subscribe_messages",)
    py::object kw_ignore_timeout;      // ("ignore_subscribe_messages", "timeout")
    py::object kw_event;               // ("calendar_dt", "trading_dt", "tick")
    py::object clock_wait, tick_wait;  // 0.01, 0.1
};
Refs *refs = nullptr;  // never destroyed: Python objects must not outlive the interpreter

py::object steal_or_throw(PyObject *o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// fn(*positional, **dict(zip(kwnames, keyword values))) through the vector call protocol; `args` holds the
// positional values followed by the keyword values.
template <std::size_t N>
py::object vcall(py::handle fn, PyObject *const (&args)[N], py::handle kwnames = py::handle()) {
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return steal_or_throw(PyObject_Vectorcall(fn.ptr(), args, N - nkw, kwnames.ptr()));
}

// A borrowed item of a message record or tick record, or nullptr when absent.
PyObject *record_item(py::handle record, py::handle key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    return nullptr;
}

py::object message_item(py::handle message, py::handle key) {
    if (PyObject *v = record_item(message, key)) return py::reinterpret_borrow<py::object>(v);
    return message[key];
}

py::object system_log() { return refs->logger.attr("system_log"); }

// --- date-times ------------------------------------------------------------------------------------------

py::object make_datetime(const core::DateTimeFields &f) {
    for (std::int64_t v : {f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond})
        if (v < INT_MIN || v > INT_MAX) throw py::value_error("date-time field out of range");
    return steal_or_throw(PyDateTime_FromDateAndTime(static_cast<int>(f.year), static_cast<int>(f.month),
                                                     static_cast<int>(f.day), static_cast<int>(f.hour),
                                                     static_cast<int>(f.minute), static_cast<int>(f.second),
                                                     static_cast<int>(f.microsecond)));
}

std::int64_t as_int64(py::handle integer) {
    const long long v = PyLong_AsLongLong(integer.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Date number and time number as integers (floats and texts are refused, as a date-time's fields are).
core::DateTimeFields tick_fields(py::handle date, py::handle time) {
    py::object d = steal_or_throw(PyNumber_Index(date.ptr()));
    py::object t = steal_or_throw(PyNumber_Index(time.ptr()));
    return core::split_date_time(as_int64(d), as_int64(t));
}

// A millisecond datetime number given as anything int() takes.
core::DateTimeFields ms_fields(py::handle value) {
    py::object v = steal_or_throw(PyNumber_Long(value.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) throw py::value_error("year is out of range");
    return core::split_ms_datetime(n);
}

core::DayMicros time_of_day(const core::DateTimeFields &f) {
    return core::day_micros(f.hour, f.minute, f.second, f.microsecond);
}

core::DayMicros time_of_day(py::handle dt) {
    if (PyDateTime_Check(dt.ptr()))
        return core::day_micros(PyDateTime_DATE_GET_HOUR(dt.ptr()), PyDateTime_DATE_GET_MINUTE(dt.ptr()),
                                PyDateTime_DATE_GET_SECOND(dt.ptr()), PyDateTime_DATE_GET_MICROSECOND(dt.ptr()));
    return core::day_micros(dt.attr("hour").cast<std::int64_t>(), dt.attr("minute").cast<std::int64_t>(),
                            dt.attr("second").cast<std::int64_t>(), dt.attr("microsecond").cast<std::int64_t>());
}

// --- tick trading periods -------------------------------------------------------------------------------

// The data client module, as imported now (its functions are read at call time, so tests may replace them).
py::object data_client() {
    PyObject *module = PyImport_GetModule(BW_NAME("polmexc").ptr());  // sys.modules: no import machinery
    if (module != nullptr) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("polmexc");
}

// The memo of get_tick_trading_period: least recently used, 128 instruments. The tick path reads the
// parsed periods; the list of TimeRange is made for callers in Python, once per entry.
class PeriodMemo {
  public:
    struct Entry {
        std::string key;
        std::vector<core::TradingPeriod> periods;
        py::object list;  // made on first request from Python
    };

    const Entry &get(const std::string &key, py::handle order_book_id) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            ++hits_;
            order_.splice(order_.begin(), order_, it->second);
            return *it->second;
        }
        ++misses_;
        py::object client = data_client();
        py::object hours = client.attr("get_trading_hours")(order_book_id, py::arg("frequency") = "tick");
        if (!PyUnicode_Check(hours.ptr()))
            throw py::attribute_error("'" + std::string(Py_TYPE(hours.ptr())->tp_name) +
                                      "' object has no attribute 'replace'");
        std::vector<core::TradingPeriod> periods = core::parse_tick_trading_hours(utf8_view(hours));
        // the client may have filled the memo meanwhile (a call from within its own code)
        it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return *it->second;
        }
        order_.push_front(Entry{key, std::move(periods), py::object()});
        index_.emplace(key, order_.begin());
        if (order_.size() > kPeriodMemoSize) {
            index_.erase(order_.back().key);
            order_.pop_back();
        }
        return order_.front();
    }

    py::object call(py::object order_book_id) {
        if (!PyUnicode_Check(order_book_id.ptr())) throw py::type_error("order_book_id must be a str");
        const Entry &entry = get(std::string(utf8_view(order_book_id)), order_book_id);
        if (!entry.list) {
            py::list list;
            for (const core::TradingPeriod &p : entry.periods)
                list.append(refs->time_range(clock(p.start), clock(p.end)));
            const_cast<Entry &>(entry).list = list;
        }
        return entry.list;
    }

    void clear() {
        order_.clear();
        index_.clear();
        hits_ = misses_ = 0;
    }

    py::object info() const {
        return refs->cache_info(hits_, misses_, kPeriodMemoSize, order_.size());
    }

  private:
    static py::object clock(core::ClockTime t) { return steal_or_throw(PyTime_FromTime(t.hour, t.minute, 0, 0)); }

    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t hits_ = 0, misses_ = 0;
};

PeriodMemo *memo = nullptr;

// --- malformed messages and Redis errors ----------------------------------------------------------------

// The clock message's text, or None after one warning when it is not UTF-8 or its date-time word cannot
// be read (the filter would raise on it and end the sequence).
py::object clock_text(py::handle source, py::handle message) {
    py::object data = message_item(message, BW_NAME("data"));
    py::object text;
    try {
        if (PyBytes_Check(data.ptr()))
            text = steal_or_throw(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr));
        else
            text = data.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        warn_malformed(source, py::str(kClockChannel), e.value());
        return py::none();
    }
    py::list words = text.attr("split")();
    if (words.size() == 2 && refs->base_class.attr("EVENTS").contains(words[0])) {
        try {
            refs->parse(words[1]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            warn_malformed(source, py::str(kClockChannel), e.value());
            return py::none();
        }
    }
    return text;
}

// --- the event sequence ---------------------------------------------------------------------------------

// One tick channel's newest message of the cycle.
struct TickSlot {
    std::string channel;  // UTF-8 name
    py::object data;      // the payload as received
};

enum class TickStage { fresh, setup, clock_drain, clock_handle, tick_drain, tick_handle, universe, done };

class TickEvents : public bw::Generator<TickEvents, TickStage> {
  public:
    TickEvents(py::object source, py::object frequency) : source_(std::move(source)), frequency_(std::move(frequency)) {}

  private:
    friend Generator;

    static py::handle recoverable() { return refs->redis_error; }

    void release() {
        bar_ps_ = py::object();
        tick_ps_ = py::object();
        origin_universe_ = py::object();
        clock_texts_ = py::object();
        slots_.clear();
        slot_of_.clear();
    }

    void start() {
        source_.attr("_gen_trading_period")();
        if (!bw::equals(frequency_, py::str("tick")))
            throw std::runtime_error("Tick event source support tick only");
        tick_kind_ = refs->events.attr("TICK");
        stage_ = Stage::setup;
    }

    // Runs until the next event; a Redis error is left to the caller, which recovers and calls again.
    py::object step() {
        for (;;) {
            switch (stage_) {
                case Stage::setup: setup(); stage_ = Stage::clock_drain; break;
                case Stage::clock_drain: {
                    py::list texts = drain_clock();
                    // the base filter answers an empty list for an empty one
                    clock_texts_ = texts.empty() ? py::list() : py::list(refs->base_class.attr("_filter_bars")(texts));
                    next_item_ = 0;
                    stage_ = Stage::clock_handle;
                    break;
                }
                case Stage::clock_handle: {
                    const std::size_t n = py::len(clock_texts_);
                    while (next_item_ < n) {
                        py::object text = clock_texts_[py::int_(next_item_++)];
                        if (py::object event = handle_clock(text)) return event;
                    }
                    stage_ = Stage::tick_drain;
                    break;
                }
                case Stage::tick_drain:
                    slots_.clear();
                    slot_of_.clear();
                    if (should_get_tick_) drain_ticks();
                    next_item_ = 0;
                    stage_ = Stage::tick_handle;
                    break;
                case Stage::tick_handle:
                    while (next_item_ < slots_.size()) {
                        const std::size_t i = next_item_++;
                        if (py::object event = handle_tick(slots_[i])) return event;
                    }
                    stage_ = Stage::universe;
                    break;
                case Stage::universe: follow_universe(); stage_ = Stage::clock_drain; break;
                default: throw py::stop_iteration();
            }
        }
    }

    void recover(py::handle error) {
        const std::string text = redis_error_text(source_.attr("_redis"), error);
        source_.attr("_logger").attr("warn")(py::str("redis error: {}").format(text));
        refs->time.attr("sleep")(3);
        stage_ = Stage::setup;
    }

    static py::object tick_key(py::handle order_book_id) { return py::str("tick_{}").format(order_book_id); }

    void setup() {
        bar_ps_ = py::object();
        tick_ps_ = py::object();
        slots_.clear();
        slot_of_.clear();
        bar_ps_ = source_.attr("_bar_redis").attr("pubsub")();
        bar_ps_.attr("subscribe")(kClockChannel);
        should_get_tick_ = false;
        tick_ps_ = source_.attr("_tick_redis").attr("pubsub")();
        py::object env = source_.attr("_env");
        origin_universe_ = env.attr("get_universe")();
        py::object subscribe = tick_ps_.attr("subscribe");
        for (py::handle order_book_id : env.attr("get_universe")()) {
            should_get_tick_ = true;
            subscribe(tick_key(order_book_id));
        }
    }

    void follow_universe() {
        py::object new_universe = source_.attr("_env").attr("get_universe")();
        should_get_tick_ = py::len(new_universe) > 0;
        py::object left = steal_or_throw(PyNumber_Subtract(origin_universe_.ptr(), new_universe.ptr()));
        for (py::handle order_book_id : left) tick_ps_.attr("unsubscribe")(tick_key(order_book_id));
        py::object joined = steal_or_throw(PyNumber_Subtract(new_universe.ptr(), origin_universe_.ptr()));
        for (py::handle order_book_id : joined) tick_ps_.attr("subscribe")(tick_key(order_book_id));
        // the next cycle compares with the universe as now subscribed
        origin_universe_ = new_universe;
    }

    py::list drain_clock() {
        py::list texts;
        py::object log = system_log();
        const bool debug = debug_enabled(log);
        py::object get_message = bar_ps_.attr("get_message");
        PyObject *const first[] = {Py_True, refs->clock_wait.ptr()};
        py::object message = vcall(get_message, first, refs->kw_ignore_timeout);
        PyObject *const more[] = {Py_True};
        while (!message.is_none()) {
            if (debug) log.attr("debug")(py::str("redis msg {}").format(message));
            py::object text = clock_text(source_, message);
            if (!text.is_none()) texts.append(text);
            message = vcall(get_message, more, refs->kw_ignore);
        }
        return texts;
    }

    void drain_ticks() {
        py::object log = system_log();
        const bool debug = debug_enabled(log);
        py::object get_message = tick_ps_.attr("get_message");
        PyObject *const first[] = {Py_True, refs->tick_wait.ptr()};
        py::object message = vcall(get_message, first, refs->kw_ignore_timeout);
        PyObject *const more[] = {Py_True};
        std::string channel;
        while (!message.is_none()) {
            if (debug) log.attr("debug")(py::str("redis msg {}").format(message));
            py::object name = message_item(message, BW_NAME("channel"));
            if (PyBytes_Check(name.ptr()))
                channel.assign(PyBytes_AS_STRING(name.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())));
            else if (PyUnicode_Check(name.ptr()))
                channel.assign(utf8_view(name));
            else
                channel.assign(utf8_view(name.attr("decode")("utf-8")));
            py::object data = message_item(message, BW_NAME("data"));
            if (PyBytes_Check(data.ptr()) && !core::valid_utf8(PyBytes_AS_STRING(data.ptr()),
                                                               static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))) &&
                !decodes(data)) {
                py::error_already_set e;  // the decoder's own error names the offending byte
                warn_malformed(source_, py::str(channel), e.value());
            } else {
                auto [it, fresh] = slot_of_.try_emplace(channel, slots_.size());
                if (fresh) slots_.push_back(TickSlot{channel, std::move(data)});
                else slots_[it->second].data = std::move(data);  // only the newest of a cycle counts
            }
            message = vcall(get_message, more, refs->kw_ignore);
        }
    }

    // Python's UTF-8 decoder on a payload the quick check refused; false leaves its error set.
    static bool decodes(py::handle data) {
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr);
        Py_XDECREF(text);
        return text != nullptr;
    }

    py::object handle_clock(const py::object &text) {
        py::list words = text.attr("split")();
        py::object calendar_dt = refs->parse(words[1]);
        const long hour = calendar_dt.attr("hour").cast<long>();
        if ((hour > 19 || hour < 4) && !truthy(source_.attr("_need_night_trading"))) return py::object();
        py::object trading_dt =
            refs->environment.attr("get_instance")().attr("data_proxy").attr("get_trading_dt")(calendar_dt);
        const std::string_view name = utf8_view(words[0]);
        py::object events = refs->events;
        py::object kind;
        if (name == "before_trading") {
            kind = events.attr("BEFORE_TRADING");
        } else if (name == "after_trading") {
            kind = events.attr("AFTER_TRADING");
        } else if (name == "bar") {
            if (truthy(refs->periods.attr("is_trading")(trading_dt, source_.attr("_trading_period"))))
                kind = events.attr("BAR");
        }
        if (!kind) return py::object();
        return refs->event(kind, py::arg("calendar_dt") = calendar_dt, py::arg("trading_dt") = trading_dt);
    }

    py::object handle_tick(const TickSlot &slot) {
        const std::string_view channel = slot.channel;
        std::string order_book_id;
        bool ascii_prefix = channel.size() >= 5;
        for (std::size_t i = 0; ascii_prefix && i < 5; ++i) ascii_prefix = static_cast<unsigned char>(channel[i]) < 0x80;
        if (ascii_prefix) order_book_id.assign(channel.substr(5));
        else order_book_id.assign(utf8_view(py::str(channel).attr("__getitem__")(py::slice(py::int_(5), py::none(), py::none()))));

        py::object tick_dict;
        try {
            tick_dict = decoder_.loads(slot.data);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            warn_malformed(source_, py::str(slot.channel), e.value());
            return py::object();
        }
        PyObject *const record = tick_dict.ptr();
        PyObject *date = PyDict_Check(record) ? record_item(tick_dict, BW_NAME("date")) : nullptr;
        PyObject *time = PyDict_Check(record) ? record_item(tick_dict, BW_NAME("time")) : nullptr;
        PyObject *ms = PyDict_Check(record) ? record_item(tick_dict, BW_NAME("datetime")) : nullptr;
        py::object calendar_dt;
        core::DayMicros clock_time = 0;
        if (date != nullptr && time != nullptr) {
            const core::DateTimeFields f = tick_fields(date, time);
            calendar_dt = make_datetime(f);
            clock_time = time_of_day(f);
        } else if (ms != nullptr) {
            if (PyLong_CheckExact(ms)) {
                const core::DateTimeFields f = ms_fields(ms);
                calendar_dt = make_datetime(f);
                clock_time = time_of_day(f);
            } else {
                calendar_dt = refs->datetime_func.attr("convert_ms_int_to_datetime")(py::handle(ms));
                clock_time = time_of_day(calendar_dt);
            }
        } else {
            warn_malformed(source_, py::str(slot.channel), py::str("tick record without a time stamp"));
            return py::object();
        }

        py::object id = py::str(order_book_id);
        py::object data_proxy = refs->environment.attr("get_instance")().attr("data_proxy");
        py::object trading_dt = data_proxy.attr("get_trading_dt")(calendar_dt);
        if (!core::in_trading_periods(clock_time, memo->get(order_book_id, id).periods)) return py::object();
        if (core::is_exchange_stock(order_book_id) && core::in_closing_auction(clock_time)) return py::object();

        if (PyDict_SetItem(record, BW_NAME("datetime").ptr(), calendar_dt.ptr()) < 0) throw py::error_already_set();
        fill_quotes(record, BW_NAME("asks"), BW_NAME("ask"));
        fill_quotes(record, BW_NAME("bids"), BW_NAME("bid"));
        fill_quotes(record, BW_NAME("ask_vols"), BW_NAME("ask_vol"));
        fill_quotes(record, BW_NAME("bid_vols"), BW_NAME("bid_vol"));

        py::object instrument = data_proxy.attr("instruments")(id);
        PyObject *const tick_args[] = {instrument.ptr(), record};
        py::object tick = vcall(refs->tick_object, tick_args);
        PyObject *const event_args[] = {tick_kind_.ptr(), calendar_dt.ptr(), trading_dt.ptr(), tick.ptr()};
        return vcall(refs->event, event_args, refs->kw_event);
    }

    static void fill_quotes(PyObject *record, py::handle plural, py::handle singular) {
        const int has = PyDict_Contains(record, plural.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 1) return;
        PyObject *value = PyDict_GetItemWithError(record, singular.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object filled = value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::list();
        if (PyDict_SetItem(record, plural.ptr(), filled.ptr()) < 0) throw py::error_already_set();
    }

    py::object source_;
    py::object frequency_;
    py::object tick_kind_;  // EVENT.TICK
    py::object bar_ps_, tick_ps_;
    py::object origin_universe_;
    bool should_get_tick_ = false;
    py::object clock_texts_;
    std::vector<TickSlot> slots_;
    std::unordered_map<std::string, std::size_t> slot_of_;
    std::size_t next_item_ = 0;
    bw::JsonDecoder decoder_;
};

}  // namespace

PYBIND11_MODULE(tick_paper_events, m) {
    m.doc() = "TickPtEventSource: the tick-level paper-trading clock; tick trading hours and tick time stamps.";
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();

    refs = new Refs{};
    refs->environment = bw::import_name("orvanta.environment", "Environment");
    refs->events = bw::import_name("orvanta.core.events", "EVENT");
    refs->event = bw::import_name("orvanta.core.events", "Event");
    refs->tick_object = bw::import_name("orvanta.model.tick", "TickObject");
    refs->time_range = bw::import_name("orvanta.utils.trading_period", "TimeRange");
    refs->redis_error = bw::import_name("redis.exceptions", "RedisError");
    refs->parse = bw::import_name("dateutil.parser", "parse");
    refs->time = py::module_::import("time");
    refs->logger = py::module_::import("orvanta.utils.logger");
    refs->periods = py::module_::import("orvanta.utils.trading_period");
    refs->datetime_func = py::module_::import("orvanta.utils.datetime_func");
    refs->base_class = bw::from_import("orvanta_mod_bellwarth_data.paper_events", "PTEventSource");
    refs->cache_info = py::module_::import("collections")
                           .attr("namedtuple")("CacheInfo", py::make_tuple("hits", "misses", "maxsize", "currsize"));
    refs->kw_ignore = py::make_tuple(BW_NAME("ignore_subscribe_messages"));
    refs->kw_ignore_timeout = py::make_tuple(BW_NAME("ignore_subscribe_messages"), py::str("timeout"));
    refs->kw_event = py::make_tuple(py::str("calendar_dt"), py::str("trading_dt"), py::str("tick"));
    refs->clock_wait = py::float_(0.01);
    refs->tick_wait = py::float_(0.1);

    py::class_<PeriodMemo>(m, "_TickTradingPeriodMemo", py::module_local(),
                           "get_tick_trading_period: tick trading periods per instrument, least recently used memo "
                           "of 128 instruments.")
        .def("__call__", &PeriodMemo::call,
             "__call__(self, order_book_id) -> list[TimeRange]\n\n"
             "The instrument's tick trading periods from the data client's hours text; the same list object "
             "for every call while the instrument stays in the memo.",
             py::arg("order_book_id"))
        .def("cache_clear", &PeriodMemo::clear, "cache_clear(self) -> None\n\nEmpties the memo.")
        .def("cache_info", &PeriodMemo::info,
             "cache_info(self) -> CacheInfo\n\nHits, misses, maximum size and current size of the memo.");
    memo = new PeriodMemo();
    refs->memo = py::cast(memo, py::return_value_policy::take_ownership);
    m.attr("get_tick_trading_period") = refs->memo;

    m.def(
        "convert_int_to_datetime_with_ms",
        [](py::object dt_int) { return make_datetime(ms_fields(dt_int)); },
        "convert_int_to_datetime_with_ms(dt_int) -> datetime\n\n"
        "The date-time of a millisecond datetime number YYYYMMDDHHMMSSmmm (an integer or its decimal text).",
        py::arg("dt_int"));

    TickEvents::bind(m, "_TickEvents",
                     "The lazy event sequence of TickPtEventSource.events: an iterator that never ends by itself.",
                     "close(self) -> None\n\nEnds the sequence and drops its subscriptions.");

    bw::ClassBuilder cls(m, "TickPtEventSource", py::make_tuple(refs->base_class),
                         "The tick-level paper-trading clock: market clock messages and one tick channel per "
                         "instrument of the universe to engine events.");
    cls.init(
        [](py::object self, py::object bar_redis_url, py::object logger) {
            refs->base_class.attr("__init__")(self, bar_redis_url, logger);
            self.attr("_tick_redis") = self.attr("_redis");
            self.attr("_bar_redis") = self.attr("_redis");
            self.attr("_env").attr("system_log").attr("debug")("You are using tick pt event source");
        },
        "__init__(self, bar_redis_url, logger) -> None\n\n"
        "The bar-level clock's construction; its one Redis client serves the clock and the tick channels.",
        py::arg("bar_redis_url"), py::arg("logger"));

    cls.def_static(
        "_filter_ticks",
        [](py::object events) {
            py::dict newest;
            for (py::handle item : events.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                newest[pair[0]] = pair[1][py::int_(-1)];
            }
            return newest;
        },
        "_filter_ticks(events) -> dict\n\nEach channel's newest text, channels in their order.", py::arg("events"));

    cls.def_static(
        "_convert_tick_datetime",
        [](py::object date, py::object time) { return make_datetime(tick_fields(date, time)); },
        "_convert_tick_datetime(date, time) -> datetime\n\n"
        "The date-time of a date number YYYYMMDD and a time number HHMMSSmmm.",
        py::arg("date"), py::arg("time"));

    cls.def(
        "events",
        [](py::object self, py::object start_date, py::object end_date, py::object frequency) {
            (void)start_date;
            (void)end_date;
            return TickEvents(std::move(self), std::move(frequency));
        },
        "events(self, start_date, end_date, frequency) -> Iterator[Event]\n\n"
        "The lazy, endless event sequence; frequency \"tick\" is checked at the first request.",
        py::arg("start_date"), py::arg("end_date"), py::arg("frequency"));

    cls.finish();
}
