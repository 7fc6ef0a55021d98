// TickPriceBoard: prices for order matching from the latest tick of each instrument.
//
// With a Redis reader a held tick prices its instrument while it is at most 5 seconds old by the engine's
// clock; an older one is dropped when a price question finds it, and the instrument's Redis snapshot
// record answers instead. Without a reader (backtest) the installed data source's snapshot answers, and
// held ticks serve only the best quotes. Best quotes always come from the held tick, 0 when there is none.
#include "bind/datetime_py.hpp"
#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "core/tick_clock.hpp"

namespace py = pybind11;
namespace core = bw::core;

namespace {

using bw::get_attr;
using bw::lookup_item;
using bw::nan_float;

struct State {
    py::module_ module;
    py::object EVENT;
    py::object Environment;
    py::object board_class;  // TickPriceBoard
    py::object own_get_last;  // its _get_last descriptor
};

State &st() { return bw::state<State>(); }

void board_init(py::handle self, py::handle redis_reader) {
    py::object env = st().Environment.attr("get_instance")();
    py::setattr(self, "_env", env);
    py::setattr(self, "_redis_reader", redis_reader);
    // ahead of the listeners registered before, so that matching sees the new tick's prices
    env.attr("event_bus").attr("prepend_listener")(st().EVENT.attr("TICK"), self.attr("_on_tick"));
    py::setattr(self, "_tick_board", py::dict());
    py::setattr(self, "_tick_updated_dt", py::dict());
}

bw::InstanceState state_of(py::handle self) { return bw::InstanceState(self, st().board_class); }

// Called for every TICK event.
void on_tick(py::handle self, py::handle event) {
    const bw::InstanceState state = state_of(self);
    py::object tick = get_attr(event, BW_NAME("tick"));
    py::object order_book_id = get_attr(tick, BW_NAME("order_book_id"));
    bw::set_item(state[BW_NAME("_tick_board")], order_book_id, tick);
    py::object dt = get_attr(tick, BW_NAME("datetime"));
    bw::set_item(state[BW_NAME("_tick_updated_dt")], order_book_id, dt);
}

// `now - stamped` at most 5 seconds, as total_seconds() <= 5 decides it.
bool fresh(py::handle now, py::handle stamped) {
    std::int64_t now_us = 0, stamped_us = 0;
    if (bw::naive_datetime_micros(now, now_us) && bw::naive_datetime_micros(stamped, stamped_us))
        return core::tick_is_fresh(now_us, stamped_us);
    PyObject *delta = PyNumber_Subtract(now.ptr(), stamped.ptr());
    if (delta == nullptr) throw py::error_already_set();
    py::object age = bw::call_method(py::reinterpret_steal<py::object>(delta), BW_NAME("total_seconds"));
    static PyObject *const limit = PyLong_FromLong(5);
    PyObject *within = PyObject_RichCompare(age.ptr(), limit, Py_LE);
    if (within == nullptr) throw py::error_already_set();
    return bw::truthy(py::reinterpret_steal<py::object>(within));
}

py::object last_source(const bw::InstanceState &state, py::handle order_book_id) {
    py::object reader = state[BW_NAME("_redis_reader")];
    if (reader.is_none()) {
        py::object env = state[BW_NAME("_env")];
        py::object instrument =
            bw::call_method(get_attr(env, BW_NAME("data_proxy")), BW_NAME("instrument"), order_book_id);
        // the installed data source itself, not the data proxy
        py::object current_snapshot = get_attr(get_attr(env, BW_NAME("data_source")), BW_NAME("current_snapshot"));
        py::object source =
            bw::call(current_snapshot, instrument, BW_NAME("tick"), get_attr(env, BW_NAME("calendar_dt")));
        if (source.is_none())
            source = bw::call(bw::global(st().module, BW_NAME("TickObject")), instrument,
                              bw::global(st().module, BW_NAME("NANDict")));
        return source;
    }
    py::object updated = state[BW_NAME("_tick_updated_dt")];
    py::object stamped;
    bool held;
    if (PyDict_CheckExact(updated.ptr())) {
        held = lookup_item(updated, order_book_id, stamped);
    } else {
        const int has = PySequence_Contains(updated.ptr(), order_book_id.ptr());
        if (has < 0) throw py::error_already_set();
        held = has == 1;
        if (held) stamped = bw::item(updated, order_book_id);
    }
    if (held) {
        py::object now = get_attr(state[BW_NAME("_env")], BW_NAME("calendar_dt"));
        if (fresh(now, stamped)) return bw::item(state[BW_NAME("_tick_board")], order_book_id);
        bw::del_item(updated, order_book_id);
        bw::del_item(state[BW_NAME("_tick_board")], order_book_id);
    }
    return bw::call_method(reader, BW_NAME("get_snapshot"), order_book_id);
}

py::object get_last(py::handle self, py::handle order_book_id) { return last_source(state_of(self), order_book_id); }

// `self._get_last(order_book_id)`, looked up at call time so that a subclass or an instance may replace
// it; the board's own is called straight.
py::object quote_source(py::handle self, const bw::InstanceState &state, py::handle order_book_id) {
    py::handle name = BW_NAME("_get_last");
    if (state.finds_own_method(name, st().own_get_last)) return last_source(state, order_book_id);
    return bw::call_method(self, name, order_book_id);
}

py::object get_last_price(py::handle self, py::handle order_book_id) {
    py::object source = quote_source(self, state_of(self), order_book_id);
    if (!bw::truthy(source)) return nan_float();
    py::object last;
    if (lookup_item(source, BW_NAME("last"), last)) return last;
    return nan_float();
}

py::object limit_price(py::handle self, py::handle order_book_id, py::handle key) {
    py::object source;
    try {
        source = quote_source(self, state_of(self), order_book_id);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyError)) return nan_float();
        throw;
    }
    py::object price;
    if (!source.is_none() && lookup_item(source, key, price)) return price;
    return nan_float();
}

py::object get_limit_up(py::handle self, py::handle order_book_id) {
    return limit_price(self, order_book_id, BW_NAME("limit_up"));
}

py::object get_limit_down(py::handle self, py::handle order_book_id) {
    return limit_price(self, order_book_id, BW_NAME("limit_down"));
}

// What a missing best quote answers: the integer 0, as for an instrument that has never ticked.
py::object no_quote() { return py::reinterpret_steal<py::object>(PyLong_FromLong(0)); }

// After a failed step of `tick.asks[0]`: 0 for the errors a missing quote raises, else the error goes on.
py::object no_quote_after_error() {
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_IndexError))
        throw py::error_already_set();
    PyErr_Clear();
    return no_quote();
}

// Element 0 of the held tick's quote list, with no age test and no Redis read.
py::object best_quote(py::handle self, py::handle order_book_id, py::handle side) {
    py::object tick;
    if (!lookup_item(state_of(self)[BW_NAME("_tick_board")], order_book_id, tick)) return no_quote();
    PyObject *quotes = PyObject_GetAttr(tick.ptr(), side.ptr());
    if (quotes == nullptr) return no_quote_after_error();
    py::object owned = py::reinterpret_steal<py::object>(quotes);
    if (PyList_CheckExact(quotes)) {
        if (PyList_GET_SIZE(quotes) == 0) return no_quote();
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(quotes, 0));
    }
    static PyObject *const first = PyLong_FromLong(0);
    PyObject *v = PyObject_GetItem(quotes, first);
    if (v == nullptr) return no_quote_after_error();
    return py::reinterpret_steal<py::object>(v);
}

py::object get_a1(py::handle self, py::handle order_book_id) {
    return best_quote(self, order_book_id, BW_NAME("asks"));
}

py::object get_b1(py::handle self, py::handle order_book_id) {
    return best_quote(self, order_book_id, BW_NAME("bids"));
}

}  // namespace

BW_MODULE(tick_quotes, m) {
    m.doc() = "TickPriceBoard: last price, limits and best quotes from tick events.";
    bw::import_datetime();
    py::object event = bw::import_name("orvanta.core.events", "EVENT");
    py::object environment = bw::import_name("orvanta.environment", "Environment");
    m.attr("Environment") = environment;
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");
    m.attr("EVENT") = event;
    m.attr("NANDict") = bw::import_name("orvanta.model.tick", "NANDict");
    m.attr("TickObject") = bw::import_name("orvanta.model.tick", "TickObject");
    auto &s = bw::init_state<State>(State{m, event, environment, py::none(), py::none()});

    s.board_class = bw::ClassBuilder(m, "TickPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")))
        .init<&board_init>("(self, redis_reader)", "redis_reader: the run's RedisStore, or None in a backtest.")
        .def<&on_tick>("_on_tick", "(self, event)",
                       "Holds the event's tick as its instrument's latest, whatever its time.")
        .def<&get_last>("_get_last", "(self, order_book_id)",
                        "The quote source of the instrument: the held tick while it is at most 5 seconds old,\n"
                        "else the Redis snapshot record (None when there is none); without a Redis reader the\n"
                        "data source's snapshot, or a tick of NaN fields.")
        .def<&get_last_price>("get_last_price", "(self, order_book_id)",
                              "The quote source's \"last\"; NaN when there is no source or no such item.")
        .def<&get_limit_up>("get_limit_up", "(self, order_book_id)",
                            "The quote source's \"limit_up\"; NaN when there is no source or no such item.")
        .def<&get_limit_down>("get_limit_down", "(self, order_book_id)",
                              "The quote source's \"limit_down\"; NaN when there is no source or no such item.")
        .def<&get_a1>("get_a1", "(self, order_book_id)",
                      "The best ask of the held tick, however old; 0 when there is none.")
        .def<&get_b1>("get_b1", "(self, order_book_id)",
                      "The best bid of the held tick, however old; 0 when there is none.")
                        .finish();
    s.own_get_last = s.board_class.attr("__dict__")["_get_last"];
}
