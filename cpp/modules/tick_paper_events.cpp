// TickPtEventSource: the tick-level paper-trading clock, and the tick trading hours and time stamps it
// uses.
//
// Tick channel message: channel "tick_" + order_book_id; payload the UTF-8 JSON of one tick record. The
// record's "date" (YYYYMMDD) and "time" (HHMMSSmmm) give its time stamp, or, when one of them is missing,
// its "datetime" (YYYYMMDDHHMMSSmmm, read as the engine's convert_ms_int_to_datetime reads it). Before the
// record reaches the engine's tick object, "datetime" is replaced by the time stamp as a date-time, and the
// plural quote keys are filled from the singular ones (bind/quote_keys.hpp).
//
// Each cycle drains the clock channel (waiting at most 10 ms), then the tick channels (at most 100 ms,
// and only while the universe is not empty), each drain ending when the subscriber is empty or after
// kDrainBudget of reading, so that a flood cannot hold a cycle for ever. Each tick channel's newest
// message that can be read becomes its event; one that cannot is dropped with a warning and the channel's
// next older message of the cycle is tried (bind/paper_clock.hpp). Then the tick subscriptions follow the
// universe. Decoding, time stamps, the trading-hours and closing-auction tests and the record edits are
// done here; only the engine is called in Python.
#include "bind/datetime_py.hpp"
#include "bind/generator.hpp"
#include "bind/json_py.hpp"
#include "bind/paper_clock.hpp"
#include "bind/pyclass.hpp"
#include "bind/quote_keys.hpp"
#include "core/datetime_numbers.hpp"
#include "core/tick_clock.hpp"

#include <datetime.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace core = bw::core;
namespace clocks = bw::clocks;

namespace {

using bw::utf8_view;
using clocks::steal;
using clocks::vcall;

constexpr std::size_t kPeriodMemoSize = 128;
// A drain reads at most this long; at any rate the subscriber can deliver, it holds many messages of every
// channel, and the cycle still hands out each channel's newest within a few tens of milliseconds. It must
// also outlast the backlog a 30,000/s feed builds during a cycle's 10 ms wait and its events (about 25 ms
// of reading here): a shorter budget leaves the clock behind for good at that rate.
constexpr auto kDrainBudget = std::chrono::milliseconds(50);

[[noreturn]] void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// --- tick trading periods -------------------------------------------------------------------------------

py::object data_client() {
    PyObject *module = PyImport_GetModule(BW_NAME("polmexc").ptr());  // sys.modules: no import machinery
    if (module != nullptr) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("polmexc");
}

// One field of a text that is not ASCII, as int() reads it (other digits and blanks than ASCII's).
std::int64_t python_int(std::string_view field) {
    py::object text = steal(PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), nullptr));
    py::object value = steal(PyLong_FromUnicodeObject(text.ptr(), 10));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // out of range as an hour or a minute either way
    return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
}

// The client's tick trading hours of one instrument, parsed; Python's errors for what it refuses.
std::vector<core::TradingPeriod> ask_tick_trading_periods(py::handle order_book_id) {
    py::object hours = data_client().attr("get_trading_hours")(order_book_id, py::arg("frequency") = "tick");
    if (!PyUnicode_Check(hours.ptr()))
        raise(PyExc_AttributeError, "'" + std::string(Py_TYPE(hours.ptr())->tp_name) + "' object has no attribute 'replace'");
    try {
        return core::parse_tick_trading_hours(utf8_view(hours), PyUnicode_IS_ASCII(hours.ptr()) ? nullptr : python_int);
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    }
}

struct State {
    py::module_ module;
    clocks::Engine engine;
    py::object tick_object;    // TickObject
    py::object time_range;     // TimeRange
    py::object datetime_func;  // orvanta.utils.datetime_func (convert_ms_int_to_datetime read at call time)
    py::object base_class;     // paper_events.PTEventSource
    py::object kw_event_tick;  // ("calendar_dt", "trading_dt", "tick")
    py::object clock_wait, tick_wait;  // 0.01, 0.1
};

State &st() { return bw::state<State>(); }

// get_tick_trading_period's body; the module wraps it in an lru_cache of 128 instruments, so that every
// caller asking for an instrument in the memo receives the same list.
py::object tick_trading_period(py::handle order_book_id) {
    py::list list;
    for (const core::TradingPeriod &p : ask_tick_trading_periods(order_book_id))
        list.append(st().time_range(steal(PyTime_FromTime(p.start.hour, p.start.minute, 0, 0)),
                                    steal(PyTime_FromTime(p.end.hour, p.end.minute, 0, 0))));
    return list;
}

// Start and end of a TimeRange of plain times, in microseconds of the day; false for anything else.
bool plain_range(PyObject *range, core::DayMicros &start, core::DayMicros &end) {
    if (!PyTuple_Check(range) || PyTuple_GET_SIZE(range) != 2) return false;
    PyObject *s = PyTuple_GET_ITEM(range, 0), *e = PyTuple_GET_ITEM(range, 1);
    if (!PyTime_Check(s) || !PyTime_Check(e) || PyDateTime_TIME_GET_TZINFO(s) != Py_None ||
        PyDateTime_TIME_GET_TZINFO(e) != Py_None)
        return false;
    auto micros = [](PyObject *v) {
        return core::day_micros(PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                                PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v));
    };
    start = micros(s);
    end = micros(e);
    return true;
}

// True when the time of day lies in one of the periods, bounds included: the test of the engine's
// is_trading on a tick's own clock time, read straight from the TimeRange list when it holds times.
// A session across midnight is listed as a piece ending at 23:59 and one from 00:00: its last minute
// before midnight is session time too, so the evening piece runs up to midnight here (the engine's
// test alone would drop a minute of ticks every night).
bool in_tick_trading_periods(py::handle periods, py::handle calendar_dt, core::DayMicros t) {
    if (PyList_CheckExact(periods.ptr())) {
        constexpr core::DayMicros last_minute = core::day_micros(23, 59);
        const Py_ssize_t n = PyList_GET_SIZE(periods.ptr());
        bool plain = true, in = false, evening = false;
        core::DayMicros evening_start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            core::DayMicros start = 0, end = 0;
            if (!plain_range(PyList_GET_ITEM(periods.ptr(), i), start, end)) {
                plain = false;
                break;
            }
            if (t >= start && t <= end) in = true;
            if (evening && start == 0 && t >= evening_start) in = true;
            evening = end == last_minute && start <= end;
            evening_start = start;
        }
        if (plain) return in;
    }
    return bw::truthy(st().engine.periods.attr(BW_NAME("is_trading"))(calendar_dt, periods));
}

// --- date-times ------------------------------------------------------------------------------------------

py::object make_datetime(const core::DateTimeFields &f) {
    for (std::int64_t v : {f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond}) {
        if (v > INT_MAX) raise(PyExc_OverflowError, "signed integer is greater than maximum");
        if (v < INT_MIN) raise(PyExc_OverflowError, "signed integer is less than minimum");
    }
    return steal(PyDateTime_FromDateAndTime(static_cast<int>(f.year), static_cast<int>(f.month),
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
    py::object d = steal(PyNumber_Index(date.ptr()));
    py::object t = steal(PyNumber_Index(time.ptr()));
    return core::split_date_time(as_int64(d), as_int64(t));
}

// A millisecond datetime number given as anything int() takes, split without the engine's date rule.
core::DateTimeFields ms_fields(py::handle value) {
    py::object v = steal(PyNumber_Long(value.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return core::split_ms_datetime(n);
    // beyond 64 bits: the same quotients in Python's integers, so that the date-time refuses the fields as
    // it refuses them from Python (a year out of range is a ValueError; one beyond a C long an OverflowError)
    py::object year = v.attr(BW_NAME("__floordiv__"))(py::int_(10000000000000LL));
    py::object rest = v.attr(BW_NAME("__mod__"))(py::int_(10000000000000LL));
    core::DateTimeFields f = core::split_ms_datetime(rest.cast<std::int64_t>());
    f.year = PyLong_AsLongLong(year.ptr());
    if (f.year == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, "Python int too large to convert to C long");
    }
    return f;
}

// The time stamp of a record's "datetime" as the engine's convert_ms_int_to_datetime gives it: an integer
// the engine's arithmetic reads to a valid date-time is converted here, anything else goes to the engine
// (which answers, or raises, for it).
py::object engine_ms_datetime(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        core::DateTimeFields f;
        if (overflow == 0 && core::engine_ms_fields(n, f) && core::valid_date_time(f)) return make_datetime(f);
    }
    PyObject *const args[] = {value.ptr()};
    return vcall(st().datetime_func.attr(BW_NAME("convert_ms_int_to_datetime")), args);
}

// --- the event sequence ---------------------------------------------------------------------------------

// The messages of one tick channel in this cycle's drain, oldest first.
struct TickChannel {
    std::string name;  // UTF-8
    std::vector<py::object> payloads;
};

// A tick message read up to its event: what the record edits and the engine's objects need.
struct ReadTick {
    py::object record, calendar_dt, trading_dt;
    py::object data_proxy;  // the engine's, asked for the trading date-time and then for the instrument
    bool kept = false;  // false: outside the instrument's tick trading hours, or in the closing auction
};

enum class TickStage { fresh, setup, clock_drain, clock_handle, tick_drain, tick_handle, universe, done };

class TickEvents : public bw::Generator<TickEvents, TickStage> {
  public:
    TickEvents(py::object source, py::object frequency) : source_(std::move(source)), frequency_(std::move(frequency)) {}

  private:
    friend Generator;

    static py::handle recoverable() { return st().engine.redis_error; }

    void release() {
        // moved out first: the drops below may run Python code, which then finds the sequence finished
        py::object bar_ps = std::move(bar_ps_), tick_ps = std::move(tick_ps_);
        py::object universe = std::move(origin_universe_), texts = std::move(clock_texts_);
        std::vector<TickChannel> channels = std::move(channels_);
        channels_.clear();
        index_.clear();
    }

    template <class F>
    void for_each_held(F &&f) {
        for (py::object *o :
             {&source_, &frequency_, &tick_kind_, &bar_ps_, &tick_ps_, &origin_universe_, &clock_texts_})
            f(*o);
        for (TickChannel &c : channels_)
            for (py::object &o : c.payloads) f(o);
    }

    void start() {
        source_.attr("_gen_trading_period")();
        if (!bw::equals(frequency_, py::str("tick"))) raise(PyExc_RuntimeError, "Tick event source support tick only");
        tick_kind_ = st().engine.EVENT.attr("TICK");
        stage_ = Stage::setup;
    }

    // Runs until the next event; a Redis error is left to the caller, which recovers and calls again.
    py::object step() {
        for (;;) {
            switch (stage_) {
                case Stage::setup: setup(); stage_ = Stage::clock_drain; break;
                case Stage::clock_drain: {
                    py::list texts = drain_clock(clock_cut_);
                    // the base filter answers an empty list for an empty one
                    clock_texts_ = texts.empty() ? py::list() : py::list(st().base_class.attr(BW_NAME("_filter_bars"))(texts));
                    next_item_ = 0;
                    stage_ = Stage::clock_handle;
                    break;
                }
                case Stage::clock_handle: {
                    while (next_item_ < py::len(clock_texts_)) {
                        py::object text = clock_texts_[py::int_(next_item_++)];
                        if (py::object event = handle_clock(text)) return event;
                    }
                    // a cycle's clock events come before its ticks: with clock messages left, no tick yet
                    stage_ = clock_cut_ ? Stage::universe : Stage::tick_drain;
                    break;
                }
                case Stage::tick_drain:
                    drop_channels();
                    if (should_get_tick_) drain_ticks();
                    next_item_ = 0;
                    stage_ = Stage::tick_handle;
                    break;
                case Stage::tick_handle:
                    while (next_item_ < channels_.size()) {
                        // moved out: the body calls Python below
                        TickChannel channel = std::move(channels_[next_item_++]);
                        if (py::object event = handle_channel(channel)) return event;
                    }
                    stage_ = Stage::universe;
                    break;
                case Stage::universe: follow_universe(); stage_ = Stage::clock_drain; break;
                default: throw py::stop_iteration();
            }
        }
    }

    void recover(py::handle error) {
        clocks::close_pubsub(bar_ps_);  // before the pause: nothing listens then
        clocks::close_pubsub(tick_ps_);
        clocks::report_redis_error(st().engine, source_, error);
        stage_ = Stage::setup;
    }

    void drop_channels() {
        std::vector<TickChannel> old = std::move(channels_);
        channels_.clear();
        index_.clear();
    }

    static py::object tick_key(py::handle order_book_id) { return py::str("tick_{}").attr(BW_NAME("format"))(order_book_id); }

    void setup() {
        {
            py::object bar_ps = std::move(bar_ps_), tick_ps = std::move(tick_ps_);  // dropped, not unsubscribed
        }
        drop_channels();
        bar_ps_ = source_.attr("_bar_redis").attr("pubsub")();
        bar_ps_.attr("subscribe")(clocks::kClockChannel);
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
        py::object new_universe = source_.attr(BW_NAME("_env")).attr(BW_NAME("get_universe"))();
        should_get_tick_ = py::len(new_universe) > 0;
        py::object left = steal(PyNumber_Subtract(origin_universe_.ptr(), new_universe.ptr()));
        for (py::handle order_book_id : left) tick_ps_.attr(BW_NAME("unsubscribe"))(tick_key(order_book_id));
        py::object joined = steal(PyNumber_Subtract(new_universe.ptr(), origin_universe_.ptr()));
        for (py::handle order_book_id : joined) tick_ps_.attr(BW_NAME("subscribe"))(tick_key(order_book_id));
        // the next cycle compares with the universe as now subscribed
        origin_universe_ = new_universe;
    }

    // The clock messages the subscriber holds; `cut` tells whether the budget left some.
    py::list drain_clock(bool &cut) {
        py::list texts;
        py::object names = st().base_class.attr(BW_NAME("EVENTS"));
        cut = false;
        cut = clocks::drain(st().engine, bar_ps_, st().clock_wait, kDrainBudget, [&](py::handle message) {
            py::object text = clocks::clock_text(st().engine, source_, names, message);
            if (!text.is_none()) texts.append(text);
        });
        return texts;
    }

    void drain_ticks() {
        std::string name;
        clocks::drain(st().engine, tick_ps_, st().tick_wait, kDrainBudget, [&](py::handle message) {
            py::object channel = clocks::message_item(message, BW_NAME("channel"));
            if (PyBytes_Check(channel.ptr()))
                name.assign(PyBytes_AS_STRING(channel.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(channel.ptr())));
            else if (PyUnicode_Check(channel.ptr()))
                name.assign(utf8_view(channel));
            else
                name.assign(utf8_view(channel.attr(BW_NAME("decode"))("utf-8")));
            py::object data = clocks::message_item(message, BW_NAME("data"));
            if (PyBytes_Check(data.ptr()) &&
                !core::valid_utf8(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())))) {
                // dropped as it comes, with the decoder's own reason
                clocks::payload_text(st().engine, source_, py::str(name), data);
                return;
            }
            auto [it, fresh] = index_.try_emplace(name, channels_.size());
            if (fresh) channels_.push_back(TickChannel{name, {}});
            channels_[it->second].payloads.push_back(std::move(data));
        });
    }

    py::object handle_clock(const py::object &text) {
        const clocks::Engine &engine = st().engine;
        std::optional<clocks::ClockMessage> m;
        bool trading = false;
        if (!clocks::guard_message(engine, source_, py::str(clocks::kClockChannel), [&] {
                m = clocks::read_clock_message(engine, source_, text);
                if (m && m->name == "bar") trading = clocks::in_trading_period(engine, source_, m->trading_dt);
            }))
            return py::object();
        if (!m) return py::object();
        py::object kind;
        if (m->name == "before_trading") kind = engine.EVENT.attr(BW_NAME("BEFORE_TRADING"));
        else if (m->name == "after_trading") kind = engine.EVENT.attr(BW_NAME("AFTER_TRADING"));
        else if (m->name == "bar" && trading) kind = engine.EVENT.attr(BW_NAME("BAR"));
        if (!kind) return py::object();
        return engine.event(kind, m->calendar_dt, m->trading_dt);
    }

    // The channel's newest message that can be read gives its event (none when that tick lies outside
    // the trading hours or in the closing auction); each newer one that cannot is dropped with its warning.
    py::object handle_channel(const TickChannel &channel) {
        const std::string_view name = channel.name;
        std::string order_book_id;
        bool ascii_prefix = name.size() >= 5;
        for (std::size_t i = 0; ascii_prefix && i < 5; ++i) ascii_prefix = static_cast<unsigned char>(name[i]) < 0x80;
        if (ascii_prefix) order_book_id.assign(name.substr(5));
        else order_book_id.assign(utf8_view(py::str(channel.name).attr(BW_NAME("__getitem__"))(py::slice(py::int_(5), py::none(), py::none()))));
        py::object id = py::str(order_book_id);
        py::object channel_name;  // made for a warning only
        for (auto it = channel.payloads.rbegin(); it != channel.payloads.rend(); ++it) {
            ReadTick tick;
            if (!channel_name) channel_name = py::str(channel.name);
            if (clocks::guard_message(st().engine, source_, channel_name,
                                     [&] { tick = read_tick(*it, order_book_id, id); }))
                return tick.kept ? make_event(tick, id) : py::object();
        }
        return py::object();
    }

    // Decoding, time stamp, trading date-time and the two tests: the steps in which a message's content
    // can fail.
    ReadTick read_tick(py::handle payload, const std::string &order_book_id, py::handle id) {
        ReadTick t;
        t.record = decoder_.loads(payload);
        PyObject *const record = t.record.ptr();
        PyObject *date = nullptr, *time = nullptr, *ms = nullptr;
        if (PyDict_Check(record)) {
            date = item(record, BW_NAME("date"));
            time = item(record, BW_NAME("time"));
            ms = item(record, BW_NAME("datetime"));
        }
        core::DayMicros clock_time = 0;
        if (date != nullptr && time != nullptr) {
            const core::DateTimeFields f = tick_fields(date, time);
            t.calendar_dt = make_datetime(f);
            clock_time = core::day_micros(f.hour, f.minute, f.second, f.microsecond);
        } else if (ms != nullptr) {
            t.calendar_dt = engine_ms_datetime(ms);
            clock_time = bw::time_of_day(t.calendar_dt);
        } else {
            raise(PyExc_ValueError, "tick record without a time stamp");
        }
        t.data_proxy = st().engine.data_proxy();
        PyObject *const stamp[] = {t.calendar_dt.ptr()};
        t.trading_dt = vcall(t.data_proxy.attr(BW_NAME("get_trading_dt")), stamp);
        PyObject *const args[] = {id.ptr()};
        py::object periods = vcall(bw::global(st().module, BW_NAME("get_tick_trading_period")), args);
        t.kept = in_tick_trading_periods(periods, t.calendar_dt, clock_time) &&
                 !(core::is_exchange_stock(order_book_id) && core::in_closing_auction(clock_time));
        return t;
    }

    py::object make_event(const ReadTick &t, py::handle id) {
        PyObject *const record = t.record.ptr();
        if (PyDict_SetItem(record, BW_NAME("datetime").ptr(), t.calendar_dt.ptr()) < 0) throw py::error_already_set();
        bw::fill_quote_keys(t.record);
        py::object instrument = t.data_proxy.attr(BW_NAME("instruments"))(id);
        PyObject *const tick_args[] = {instrument.ptr(), record};
        py::object tick = vcall(st().tick_object, tick_args);
        PyObject *const event_args[] = {tick_kind_.ptr(), t.calendar_dt.ptr(), t.trading_dt.ptr(), tick.ptr()};
        return vcall(st().engine.Event, event_args, st().kw_event_tick);
    }

    static PyObject *item(PyObject *record, py::handle key) {
        PyObject *v = PyDict_GetItemWithError(record, key.ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }

    py::object source_;
    py::object frequency_;
    py::object tick_kind_;  // EVENT.TICK
    py::object bar_ps_, tick_ps_;
    py::object origin_universe_;
    bool should_get_tick_ = false;
    bool clock_cut_ = false;  // the latest clock drain ended on its budget
    py::object clock_texts_;
    std::vector<TickChannel> channels_;  // in the order of each channel's first message
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t next_item_ = 0;
    bw::JsonDecoder decoder_;
};

// ---------------------------------------------------------------------------------------- TickPtEventSource

void source_init(py::handle self, py::handle bar_redis_url, py::handle logger) {
    st().base_class.attr("__init__")(self, bar_redis_url, logger);
    self.attr("_tick_redis") = self.attr("_redis");
    self.attr("_bar_redis") = self.attr("_redis");
    self.attr("_env").attr("system_log").attr("debug")("You are using tick pt event source");
}

py::object filter_ticks(py::handle events) {
    py::dict newest;
    for (py::handle item : events.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        newest[pair[0]] = pair[1][py::int_(-1)];
    }
    return newest;
}

py::object convert_tick_datetime(py::handle date, py::handle time) { return make_datetime(tick_fields(date, time)); }

py::object convert_int_to_datetime_with_ms(py::handle dt_int) { return make_datetime(ms_fields(dt_int)); }

py::object events(py::handle self, py::handle start_date, py::handle end_date, py::handle frequency) {
    (void)start_date;
    (void)end_date;
    return py::cast(TickEvents(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(frequency)));
}

}  // namespace

BW_MODULE(tick_paper_events, m) {
    m.doc() = "TickPtEventSource: the tick-level paper-trading clock; tick trading hours and tick time stamps.";
    bw::import_datetime();
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();

    State made{
        m,
        clocks::Engine::import(),
        bw::import_name("orvanta.model.tick", "TickObject"),
        bw::import_name("orvanta.utils.trading_period", "TimeRange"),
        py::module_::import("orvanta.utils.datetime_func"),
        bw::from_import("orvanta_mod_bellwarth_data.paper_events", "PTEventSource"),
        py::make_tuple(BW_NAME("calendar_dt"), BW_NAME("trading_dt"), BW_NAME("tick")),
        py::float_(0.01),
        py::float_(0.1),
    };
    py::object lru_cache = bw::import_name("functools", "lru_cache");
    State &state = bw::init_state<State>(std::move(made));

    // the standard library's memo, as a Python module of this kind would have it: cache_info, cache_clear
    m.attr("get_tick_trading_period") = lru_cache(py::int_(kPeriodMemoSize))(
        bw::function<&tick_trading_period>(
            m, "get_tick_trading_period", "(order_book_id)",
            "The instrument's tick trading periods, a list of TimeRange, from the data client's tick trading\n"
            "hours (ranges \"HH:MM-HH:MM\" joined by \",\"; one that crosses midnight gives two). Memoised for\n"
            "the last 128 instruments: the same list object while the instrument stays in the memo."));

    bw::def<&convert_int_to_datetime_with_ms>(
        m, "convert_int_to_datetime_with_ms", "(dt_int)",
        "The date-time of a millisecond datetime number YYYYMMDDHHMMSSmmm (an integer or its decimal text).");

    bw::ClassBuilder(m, "TickPtEventSource", py::make_tuple(state.base_class),
                     "The tick-level paper-trading clock: market clock messages and one tick channel per "
                     "instrument of the universe to engine events.")
        .init<&source_init>("(self, bar_redis_url, logger)",
                            "The bar-level clock's construction; its one Redis client serves the clock and the tick "
                            "channels.")
        .def_static<&filter_ticks>("_filter_ticks", "(events)", "Each channel's newest text, channels in their order.")
        .def_static<&convert_tick_datetime>("_convert_tick_datetime", "(date, time)",
                                            "The date-time of a date number YYYYMMDD and a time number HHMMSSmmm.")
        .def<&events>("events", "(self, start_date, end_date, frequency)",
                      "The lazy, endless event sequence; frequency \"tick\" is checked at the first request.")
        .finish();

    // last: see bw::Generator::bind
    TickEvents::bind(m, "_TickEvents",
                     "The lazy event sequence of TickPtEventSource.events: an iterator that never ends by itself.",
                     "close(self) -> None\n\nEnds the sequence and drops its subscriptions.");
}
