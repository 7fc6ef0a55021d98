// PTEventSource: the bar-level paper-trading clock. It turns the market clock messages of the Redis
// channel "market_event" into the engine's before-trading, open-auction, bar and after-trading events.
//
// Market clock message: the UTF-8 text "<name> <date-time>", name one of EVENTS, the date-time one word
// that dateutil's parser reads (the market's wall-clock time). Bar messages are told by their first four
// characters "bar ".
//
// Event source state: UTF-8 bytes of the engine's JSON text of {"_need_night_trading": bool}.
//
// `events` answers a lazy sequence (an iterator object here, a generator in spirit): nothing runs before
// the first request; then it subscribes, drains, thins, handles and waits, without end. A Redis error is
// logged through the constructor's logger, followed by a pause of 3 seconds and a new subscription.
#include "bind/generator.hpp"
#include "bind/clock_log.hpp"
#include "bind/pyclass.hpp"
#include "core/tick_clock.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

using bw::debug_enabled;
using bw::redis_error_text;
using bw::truthy;
using bw::utf8_view;
using bw::warn_malformed;

constexpr const char *kClockChannel = "market_event";

// Engine and library objects, resolved when the module is loaded. Never destroyed: they are Python
// objects that must not be released after the interpreter has gone.
struct Refs {
    py::module_ module;
    py::object environment;  // orvanta.environment.Environment
    py::object events;       // EVENT
    py::object event;        // Event
    py::object redis;        // the redis package (from_url is read at call time)
    py::object redis_error;  // redis.exceptions.RedisError
    py::object parse;        // dateutil.parser.parse
    py::object time;         // time (sleep is read at call time, so tests can record delays)
    py::object logger;       // orvanta.utils.logger (system_log read at call time)
    py::object periods;      // orvanta.utils.trading_period
    py::object vx_json;      // orvanta.utils.vx_json
    py::object source_class; // PTEventSource, for its EVENTS
};
Refs *refs = nullptr;

py::object system_log() { return refs->logger.attr("system_log"); }

py::object sleep(py::handle seconds) { return refs->time.attr("sleep")(seconds); }

py::object get_trading_dt(py::handle calendar_dt) {
    return refs->environment.attr("get_instance")().attr("data_proxy").attr("get_trading_dt")(calendar_dt);
}

// The payload of a pub/sub message as text; None (after one warning) when it is not UTF-8.
py::object message_text(py::handle source, py::handle message) {
    py::object data = message[BW_NAME("data")];
    try {
        if (PyBytes_Check(data.ptr())) {
            PyObject *s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr);
            if (s == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }
        return data.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        warn_malformed(source, py::str(kClockChannel), e.value());
        return py::none();
    }
}

// A clock message whose date-time word the parser cannot read would end the sequence inside the filter:
// such a message is dropped here instead, with one warning. Everything else is left to the filter.
bool readable_clock_text(py::handle source, py::handle text) {
    py::list words = text.attr("split")();
    if (words.size() != 2 || !refs->source_class.attr("EVENTS").contains(words[0])) return true;
    try {
        refs->parse(words[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        warn_malformed(source, py::str(kClockChannel), e.value());
        return false;
    }
    return true;
}

bool is_valid_event(py::handle e) {
    py::list words = e.attr("split")();
    if (words.size() != 2) return false;
    if (!refs->source_class.attr("EVENTS").contains(words[0])) return false;
    try {
        get_trading_dt(refs->parse(words[1]));
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_RuntimeError)) return false;
        throw;
    }
    return true;
}

bool starts_as_bar(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    return utf8_view(text).starts_with("bar ");
}

py::list filter_bars(py::handle events) {
    py::list valid;
    for (py::handle e : events)
        if (is_valid_event(e)) valid.append(e);
    if (valid.size() <= 1) return valid;
    // of each run of bar messages only the newest survives
    py::list result;
    const std::size_t n = valid.size();
    bool next_is_bar = starts_as_bar(valid[0]);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const bool this_is_bar = next_is_bar;
        next_is_bar = starts_as_bar(valid[i + 1]);
        if (!this_is_bar || !next_is_bar) result.append(valid[i]);
    }
    result.append(valid[n - 1]);
    return result;
}

enum class ClockStage { fresh, subscribe, drain, handle, wait, done };

// The lazy event sequence of one `events` call.
class ClockEvents : public bw::Generator<ClockEvents, ClockStage> {
  public:
    ClockEvents(py::object source, py::object frequency) : source_(std::move(source)), frequency_(std::move(frequency)) {}

  private:
    friend Generator;

    static py::handle recoverable() { return refs->redis_error; }

    void release() {
        ps_ = py::object();
        pending_.clear();
    }

    void start() {
        source_.attr("_gen_trading_period")();
        if (!bw::equals(frequency_, py::str("1m"))) throw std::runtime_error("PT event source support 1m only");
        pending_.clear();
        stage_ = Stage::subscribe;
    }

    // Runs until the next event; a Redis error is left to the caller, which recovers and calls again.
    py::object step() {
        for (;;) {
            switch (stage_) {
                case Stage::subscribe:
                    ps_ = py::object();  // the old connection is dropped, not unsubscribed
                    ps_ = source_.attr("_redis").attr("pubsub")();
                    ps_.attr("subscribe")(kClockChannel);
                    stage_ = Stage::drain;
                    break;
                case Stage::drain: {
                    drain();
                    py::list texts;
                    for (const py::object &t : pending_) texts.append(t);
                    py::list thinned = source_.attr("_filter_bars")(texts);
                    pending_.clear();
                    for (py::handle t : thinned) pending_.push_back(py::reinterpret_borrow<py::object>(t));
                    next_text_ = 0;
                    stage_ = Stage::handle;
                    break;
                }
                case Stage::handle:
                    while (next_text_ < pending_.size()) {
                        py::object event = handle(pending_[next_text_]);
                        ++next_text_;
                        if (event) return event;
                    }
                    stage_ = Stage::wait;
                    break;
                case Stage::wait: {
                    pending_.clear();
                    py::object message = ps_.attr("get_message")(py::arg("ignore_subscribe_messages") = true,
                                                                 py::arg("timeout") = 60);
                    if (!message.is_none()) keep(message);
                    stage_ = Stage::drain;
                    break;
                }
                default: throw py::stop_iteration();
            }
        }
    }

    void recover(py::handle error) {
        if (stage_ == Stage::handle) {
            // texts already handled are not handled again after the new subscription
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next_text_));
            next_text_ = 0;
        }
        const std::string text = redis_error_text(source_.attr("_redis"), error);
        source_.attr("_logger").attr("warn")(py::str("redis error: {}").format(text));
        sleep(py::int_(3));
        stage_ = Stage::subscribe;
    }

    void keep(py::handle message) {
        py::object text = message_text(source_, message);
        if (!text.is_none() && readable_clock_text(source_, text)) pending_.push_back(std::move(text));
    }

    void drain() {
        py::object log = system_log();
        const bool debug = debug_enabled(log);
        py::object get_message = ps_.attr("get_message");
        for (;;) {
            py::object message = get_message(py::arg("ignore_subscribe_messages") = true);
            if (message.is_none()) return;
            if (debug) log.attr("debug")(py::str("redis msg {}").format(message));
            keep(message);
        }
    }

    // One clock message to at most one event.
    py::object handle(const py::object &text) {
        system_log().attr("info")(py::str("Event Source: {}").format(text));
        py::list words = text.attr("split")();
        py::object name = words[0];
        py::object calendar_dt = refs->parse(words[1]);
        const long hour = calendar_dt.attr("hour").cast<long>();
        if ((hour > 19 || hour < 4) && !truthy(source_.attr("_need_night_trading"))) return py::object();
        py::object trading_dt = get_trading_dt(calendar_dt);
        const std::string_view kind = utf8_view(name);
        py::object events = refs->events;
        if (kind == "before_trading") {
            if (truthy(source_.attr("_is_first_before_trading_bar"))) {
                py::object fraction = refs->module.attr("random").attr("random")();
                py::object scaled = fraction * source_.attr("EVENT_DELAY_MAX");
                // a whole number of seconds, a sixtieth of the scale (0 to 9 for 600): seconds, not minutes
                PyObject *seconds = PyNumber_FloorDivide(scaled.ptr(), py::int_(60).ptr());
                if (seconds == nullptr) throw py::error_already_set();
                sleep(py::reinterpret_steal<py::object>(seconds));
                source_.attr("_is_first_before_trading_bar") = false;
            }
            return make_event(events.attr("BEFORE_TRADING"), calendar_dt, trading_dt);
        }
        if (kind == "open_auction") return make_event(events.attr("OPEN_AUCTION"), calendar_dt, trading_dt);
        if (kind == "after_trading") {
            source_.attr("_is_first_before_trading_bar") = true;
            py::object fraction = refs->module.attr("random").attr("random")();
            sleep(fraction * source_.attr("EVENT_DELAY_MAX"));
            return make_event(events.attr("AFTER_TRADING"), calendar_dt, trading_dt);
        }
        if (kind == "bar") {
            py::object is_trading = refs->periods.attr("is_trading");
            if (truthy(is_trading(trading_dt, source_.attr("_trading_period"))))
                return make_event(events.attr("BAR"), calendar_dt, trading_dt);
        }
        return py::object();
    }

    static py::object make_event(py::handle kind, py::handle calendar_dt, py::handle trading_dt) {
        return refs->event(kind, py::arg("calendar_dt") = calendar_dt, py::arg("trading_dt") = trading_dt);
    }

    py::object source_;
    py::object frequency_;
    py::object ps_;
    std::vector<py::object> pending_;
    std::size_t next_text_ = 0;
};

}  // namespace

PYBIND11_MODULE(paper_events, m) {
    m.doc() = "PTEventSource: the bar-level paper-trading clock fed by the Redis channel \"market_event\".";

    refs = new Refs{};
    refs->module = m;
    refs->environment = bw::import_name("orvanta.environment", "Environment");
    refs->events = bw::import_name("orvanta.core.events", "EVENT");
    refs->event = bw::import_name("orvanta.core.events", "Event");
    refs->redis = py::module_::import("redis");
    refs->redis_error = bw::import_name("redis.exceptions", "RedisError");
    refs->parse = bw::import_name("dateutil.parser", "parse");
    refs->time = py::module_::import("time");
    refs->logger = py::module_::import("orvanta.utils.logger");
    refs->periods = py::module_::import("orvanta.utils.trading_period");
    refs->vx_json = py::module_::import("orvanta.utils.vx_json");

    // seeded once from the system; the random delays draw from it (tests may seed or replace it)
    m.attr("random") = py::module_::import("random").attr("Random")();

    ClockEvents::bind(m, "_ClockEvents",
                      "The lazy event sequence of PTEventSource.events: an iterator that never ends by itself.",
                      "close(self) -> None\n\nEnds the sequence and drops its subscription.");

    py::object base = bw::import_name("orvanta.interface", "AbstractEventSource");
    bw::ClassBuilder cls(m, "PTEventSource", py::make_tuple(base),
                         "The bar-level paper-trading clock: market clock messages of \"market_event\" to engine "
                         "events.");
    py::set names;
    for (const char *n : {"bar", "before_trading", "after_trading", "open_auction"}) names.add(py::str(n));
    cls.attr("EVENTS", names);
    cls.attr("EVENT_DELAY_MAX", py::int_(600));

    cls.init(
        [](py::object self, py::object redis_url, py::object logger) {
            self.attr("_redis") = refs->redis.attr("from_url")(redis_url);
            self.attr("_logger") = logger;
            self.attr("_trading_period") = py::none();
            self.attr("_need_night_trading") = false;
            py::object env = refs->environment.attr("get_instance")();
            self.attr("_env") = env;
            env.attr("event_bus").attr("add_listener")(refs->events.attr("POST_UNIVERSE_CHANGED"),
                                                       self.attr("_gen_trading_period"));
            self.attr("_is_first_before_trading_bar") = true;
        },
        "__init__(self, redis_url, logger) -> None\n\n"
        "Builds the source's own Redis client (no command is sent) and listens to universe changes.",
        py::arg("redis_url"), py::arg("logger"));

    cls.def(
        "set_state",
        [](py::object self, py::object state) {
            py::object mapping = refs->vx_json.attr("convert_json_to_dict")(state.attr("decode")("utf-8"));
            self.attr("_need_night_trading") = mapping[py::str("_need_night_trading")];
        },
        "set_state(self, state) -> None\n\nRestores _need_night_trading from the UTF-8 JSON state.",
        py::arg("state"));

    cls.def(
        "get_state",
        [](py::object self) {
            py::dict state;
            state["_need_night_trading"] = self.attr("_need_night_trading");
            return refs->vx_json.attr("convert_dict_to_json")(state).attr("encode")("utf-8");
        },
        "get_state(self) -> bytes\n\nThe UTF-8 JSON of {\"_need_night_trading\": value}.");

    cls.def(
        "_gen_trading_period",
        [](py::object self, py::args) {
            py::object env = self.attr("_env");
            self.attr("_trading_period") = refs->periods.attr("get_trading_period")(
                env.attr("get_universe")(), env.attr("config").attr("base").attr("accounts"));
            self.attr("_need_night_trading") = refs->periods.attr("is_night_trading")(env.attr("get_universe")());
        },
        "_gen_trading_period(self, *args) -> None\n\n"
        "Trading periods and night trading of the current universe; the arguments (an event) are ignored.");

    cls.def_static("_is_valid_event", [](py::object e) { return is_valid_event(e); },
                   "_is_valid_event(e) -> bool\n\n"
                   "True for two words, a name of PTEventSource.EVENTS and a date-time the engine can map.",
                   py::arg("e"));

    cls.def_static("_filter_bars", [](py::object events) { return filter_bars(events); },
                   "_filter_bars(events) -> list\n\n"
                   "The valid messages, oldest first, keeping only the newest of each run of bar messages.",
                   py::arg("events"));

    cls.def(
        "events",
        [](py::object self, py::object start_date, py::object end_date, py::object frequency) {
            (void)start_date;
            (void)end_date;
            return ClockEvents(std::move(self), std::move(frequency));
        },
        "events(self, start_date, end_date, frequency) -> Iterator[Event]\n\n"
        "The lazy, endless event sequence; frequency \"1m\" is checked at the first request.",
        py::arg("start_date"), py::arg("end_date"), py::arg("frequency"));

    refs->source_class = cls.finish();
}
