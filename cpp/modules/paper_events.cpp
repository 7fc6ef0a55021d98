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
// logged through the constructor's logger, followed by a pause of 3 seconds and a new subscription. A
// message that cannot be read is dropped with one warning (bind/paper_clock.hpp).
#include "bind/generator.hpp"
#include "bind/paper_clock.hpp"
#include "bind/pyclass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using bw::truthy;
using bw::utf8_view;
namespace clocks = bw::clocks;

struct State {
    py::module_ module;
    clocks::Engine engine;
    py::object redis;         // the redis package (from_url read at call time)
    py::object vx_json;       // orvanta.utils.vx_json
    py::object source_class;  // PTEventSource, for its EVENTS
};

State &st() { return bw::state<State>(); }

bool is_valid_event(py::handle e) {
    py::list words = e.attr(BW_NAME("split"))();
    if (words.size() != 2) return false;
    if (!bw::contains(st().source_class.attr(BW_NAME("EVENTS")), words[0])) return false;
    try {
        st().engine.trading_dt(st().engine.parse(words[1]));
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_RuntimeError)) return false;
        throw;
    }
    return true;
}

bool starts_as_bar(py::handle text) { return PyUnicode_Check(text.ptr()) && utf8_view(text).starts_with("bar "); }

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

    static py::handle recoverable() { return st().engine.redis_error; }

    void release() {
        py::object ps = std::move(ps_);
        std::vector<py::object> pending = std::move(pending_);
        pending_.clear();
    }

    template <class F>
    void for_each_held(F &&f) {
        f(source_);
        f(frequency_);
        f(ps_);
        for (py::object &o : pending_) f(o);
    }

    void start() {
        source_.attr("_gen_trading_period")();
        if (!bw::equals(frequency_, py::str("1m"))) {
            PyErr_SetString(PyExc_RuntimeError, "PT event source support 1m only");
            throw py::error_already_set();
        }
        pending_.clear();
        stage_ = Stage::subscribe;
    }

    // Runs until the next event; a Redis error is left to the caller, which recovers and calls again.
    py::object step() {
        for (;;) {
            switch (stage_) {
                case Stage::subscribe: {
                    py::object old = std::move(ps_);  // dropped, not unsubscribed
                    old = py::object();
                    ps_ = source_.attr(BW_NAME("_redis")).attr(BW_NAME("pubsub"))();
                    ps_.attr(BW_NAME("subscribe"))(clocks::kClockChannel);
                    stage_ = Stage::drain;
                    break;
                }
                case Stage::drain: {
                    clocks::drain(st().engine, ps_, py::handle(), std::nullopt, [this](py::handle m) { keep(m); });
                    py::list texts;
                    for (const py::object &t : pending_) texts.append(t);
                    py::list thinned = source_.attr(BW_NAME("_filter_bars"))(texts);
                    pending_.clear();
                    for (py::handle t : thinned) pending_.push_back(py::reinterpret_borrow<py::object>(t));
                    next_text_ = 0;
                    stage_ = Stage::handle;
                    break;
                }
                case Stage::handle:
                    while (next_text_ < pending_.size()) {
                        py::object text = pending_[next_text_++];  // a copy: the body calls Python below
                        if (py::object event = handle(text)) return event;
                    }
                    stage_ = Stage::wait;
                    break;
                case Stage::wait: {
                    pending_.clear();
                    py::object message = ps_.attr(BW_NAME("get_message"))(py::arg("ignore_subscribe_messages") = true,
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
        clocks::close_pubsub(ps_);  // before the pause: nothing listens then
        clocks::report_redis_error(st().engine, source_, error);
        stage_ = Stage::subscribe;
    }

    void keep(py::handle message) {
        py::object text = clocks::clock_text(st().engine, source_, st().source_class.attr(BW_NAME("EVENTS")), message);
        if (!text.is_none()) pending_.push_back(std::move(text));
    }

    // One clock message to at most one event.
    py::object handle(const py::object &text) {
        const clocks::Engine &engine = st().engine;
        engine.system_log().attr(BW_NAME("info"))(py::str("Event Source: {}").attr(BW_NAME("format"))(text));
        std::optional<clocks::ClockMessage> m;
        bool trading = false;
        if (!clocks::guard_message(engine, source_, py::str(clocks::kClockChannel), [&] {
                m = clocks::read_clock_message(engine, source_, text);
                if (m && m->name == "bar") trading = clocks::in_trading_period(engine, source_, m->trading_dt);
            }))
            return py::object();
        if (!m) return py::object();
        py::object events = engine.EVENT;
        if (m->name == "before_trading") {
            if (truthy(source_.attr(BW_NAME("_is_first_before_trading_bar")))) {
                py::object fraction = st().module.attr(BW_NAME("random")).attr(BW_NAME("random"))();
                py::object scaled = fraction * source_.attr(BW_NAME("EVENT_DELAY_MAX"));
                // a whole number of seconds, a sixtieth of the scale (0 to 9 for 600): seconds, not minutes
                py::object seconds = clocks::steal(PyNumber_FloorDivide(scaled.ptr(), py::int_(60).ptr()));
                engine.time.attr(BW_NAME("sleep"))(seconds);
                source_.attr(BW_NAME("_is_first_before_trading_bar")) = false;
            }
            return engine.event(events.attr(BW_NAME("BEFORE_TRADING")), m->calendar_dt, m->trading_dt);
        }
        if (m->name == "open_auction") return engine.event(events.attr(BW_NAME("OPEN_AUCTION")), m->calendar_dt, m->trading_dt);
        if (m->name == "after_trading") {
            source_.attr(BW_NAME("_is_first_before_trading_bar")) = true;
            py::object fraction = st().module.attr(BW_NAME("random")).attr(BW_NAME("random"))();
            engine.time.attr(BW_NAME("sleep"))(fraction * source_.attr(BW_NAME("EVENT_DELAY_MAX")));
            return engine.event(events.attr(BW_NAME("AFTER_TRADING")), m->calendar_dt, m->trading_dt);
        }
        if (m->name == "bar" && trading) return engine.event(events.attr(BW_NAME("BAR")), m->calendar_dt, m->trading_dt);
        return py::object();
    }

    py::object source_;
    py::object frequency_;
    py::object ps_;
    std::vector<py::object> pending_;
    std::size_t next_text_ = 0;
};

// ---------------------------------------------------------------------------------------- PTEventSource

void source_init(py::handle self, py::handle redis_url, py::handle logger) {
    self.attr("_redis") = st().redis.attr("from_url")(redis_url);
    self.attr("_logger") = logger;
    self.attr("_trading_period") = py::none();
    self.attr("_need_night_trading") = false;
    py::object env = st().engine.environment.attr("get_instance")();
    self.attr("_env") = env;
    env.attr("event_bus").attr("add_listener")(st().engine.EVENT.attr("POST_UNIVERSE_CHANGED"),
                                               self.attr("_gen_trading_period"));
    self.attr("_is_first_before_trading_bar") = true;
}

void set_state(py::handle self, py::handle state) {
    py::object mapping = st().vx_json.attr("convert_json_to_dict")(state.attr("decode")("utf-8"));
    self.attr("_need_night_trading") = mapping[py::str("_need_night_trading")];
}

py::object get_state(py::handle self) {
    py::dict state;
    state["_need_night_trading"] = self.attr("_need_night_trading");
    return st().vx_json.attr("convert_dict_to_json")(state).attr("encode")("utf-8");
}

void gen_trading_period(py::handle self, py::args) {
    py::object env = self.attr(BW_NAME("_env"));
    py::object periods = st().engine.periods;
    self.attr(BW_NAME("_trading_period")) =
        periods.attr(BW_NAME("get_trading_period"))(env.attr(BW_NAME("get_universe"))(), env.attr(BW_NAME("config")).attr(BW_NAME("base")).attr(BW_NAME("accounts")));
    self.attr(BW_NAME("_need_night_trading")) = periods.attr(BW_NAME("is_night_trading"))(env.attr(BW_NAME("get_universe"))());
}

bool valid_event(py::handle e) { return is_valid_event(e); }

py::object thinned_bars(py::handle events) { return filter_bars(events); }

py::object events(py::handle self, py::handle start_date, py::handle end_date, py::handle frequency) {
    (void)start_date;
    (void)end_date;
    return py::cast(ClockEvents(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(frequency)));
}

}  // namespace

BW_MODULE(paper_events, m) {
    m.doc() = "PTEventSource: the bar-level paper-trading clock fed by the Redis channel \"market_event\".";
    clocks::Engine engine = clocks::Engine::import();
    py::module_ redis = py::module_::import("redis");
    py::module_ vx_json = py::module_::import("orvanta.utils.vx_json");
    // seeded once from the system; the random delays draw from it (tests may seed or replace it)
    m.attr("random") = py::module_::import("random").attr("Random")();
    py::object base = bw::import_name("orvanta.interface", "AbstractEventSource");
    State &state = bw::init_state<State>(State{m, std::move(engine), redis, vx_json, py::object()});

    py::set names;
    for (const char *n : {"bar", "before_trading", "after_trading", "open_auction"}) names.add(py::str(n));
    state.source_class =
        bw::ClassBuilder(m, "PTEventSource", py::make_tuple(base),
                         "The bar-level paper-trading clock: market clock messages of \"market_event\" to engine "
                         "events.")
            .attr("EVENTS", names)
            .attr("EVENT_DELAY_MAX", py::int_(600))
            .init<&source_init>("(self, redis_url, logger)",
                                "Builds the source's own Redis client (no command is sent) and listens to universe "
                                "changes.")
            .def<&set_state>("set_state", "(self, state)", "Restores _need_night_trading from the UTF-8 JSON state.")
            .def<&get_state>("get_state", "(self)", "The UTF-8 JSON of {\"_need_night_trading\": value}, as bytes.")
            .def<&gen_trading_period>(
                "_gen_trading_period", "(self, *args)",
                "Trading periods and night trading of the current universe; the arguments (an event) are ignored.")
            .def_static<&valid_event>(
                "_is_valid_event", "(e)",
                "True for two words, a name of PTEventSource.EVENTS and a date-time the engine can map.")
            .def_static<&thinned_bars>(
                "_filter_bars", "(events)",
                "The valid messages, oldest first, keeping only the newest of each run of bar messages.")
            .def<&events>("events", "(self, start_date, end_date, frequency)",
                          "The lazy, endless event sequence; frequency \"1m\" is checked at the first request.")
            .finish();

    // last: see bw::Generator::bind
    ClockEvents::bind(m, "_ClockEvents",
                      "The lazy event sequence of PTEventSource.events: an iterator that never ends by itself.",
                      "close(self) -> None\n\nEnds the sequence and drops its subscription.");
}
