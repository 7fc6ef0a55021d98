// TickPriceBoard: prices for order matching from the latest tick of each instrument.
#include "bind/pyclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tick_quotes, m) {
    m.doc() = "TickPriceBoard: last price, limits and best quotes from tick events.";
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("EVENT") = bw::import_name("orvanta.core.events", "EVENT");

    bw::ClassBuilder cls(m, "TickPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")));
    cls.init(
        [m](py::object self, py::object redis_reader) {
            py::object env = m.attr("Environment").attr("get_instance")();
            self.attr("_env") = env;
            self.attr("_redis_reader") = redis_reader;
            // ahead of the listeners registered before, so that matching sees the new tick's prices
            env.attr("event_bus").attr("prepend_listener")(m.attr("EVENT").attr("TICK"), self.attr("_on_tick"));
            self.attr("_tick_board") = py::dict();
            self.attr("_tick_updated_dt") = py::dict();
        },
        "__init__(self, redis_reader) -> None\n\nredis_reader: the run's RedisStore, or None in a backtest.",
        py::arg("redis_reader"));
    cls.def(
        "_on_tick",
        [](py::object self, py::object event) {
            py::object tick = event.attr(BW_NAME("tick"));
            py::object order_book_id = tick.attr(BW_NAME("order_book_id"));
            self.attr(BW_NAME("_tick_board"))[order_book_id] = tick;
            self.attr(BW_NAME("_tick_updated_dt"))[order_book_id] = tick.attr(BW_NAME("datetime"));
        },
        "_on_tick(self, event) -> None\n\nHolds the event's tick as its instrument's latest, whatever its time.",
        py::arg("event"));
    cls.finish();
}
