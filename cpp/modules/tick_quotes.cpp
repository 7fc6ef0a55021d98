// TickPriceBoard: prices for order matching from the latest tick of each instrument.
#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

struct State {
    py::module_ module;
    py::object EVENT;
    py::object Environment;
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

// Called for every TICK event.
void on_tick(py::handle self, py::handle event) {
    py::object tick = event.attr(BW_NAME("tick"));
    py::object order_book_id = tick.attr(BW_NAME("order_book_id"));
    if (PyObject_SetItem(self.attr(BW_NAME("_tick_board")).ptr(), order_book_id.ptr(), tick.ptr()) < 0)
        throw py::error_already_set();
    py::object dt = tick.attr(BW_NAME("datetime"));
    if (PyObject_SetItem(self.attr(BW_NAME("_tick_updated_dt")).ptr(), order_book_id.ptr(), dt.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(tick_quotes, m) {
    m.doc() = "TickPriceBoard: last price, limits and best quotes from tick events.";
    auto &s = bw::init_state<State>(State{m, bw::import_name("orvanta.core.events", "EVENT"),
                                          bw::import_name("orvanta.environment", "Environment")});
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");
    m.attr("Environment") = s.Environment;
    m.attr("EVENT") = s.EVENT;

    bw::ClassBuilder(m, "TickPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")))
        .init<&board_init>("(self, redis_reader)", "redis_reader: the run's RedisStore, or None in a backtest.")
        .def<&on_tick>("_on_tick", "(self, event)",
                       "Holds the event's tick as its instrument's latest, whatever its time.")
        .finish();
}
