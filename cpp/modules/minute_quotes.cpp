// MinutePriceBoard: the engine's bar price board, except that after trading the last price is the
// close of the day bar, so that evening orders match at the day's close.
#include "bind/pyclass.hpp"

#include <limits>

namespace py = pybind11;

PYBIND11_MODULE(minute_quotes, m) {
    m.doc() = "MinutePriceBoard: bar prices during the day, day-bar closes after trading.";
    m.attr("BarDictPriceBoard") = bw::import_name("orvanta.data.bar_dict_price_board", "BarDictPriceBoard");
    m.attr("EVENT") = bw::import_name("orvanta.core.events", "EVENT");

    bw::ClassBuilder cls(m, "MinutePriceBoard", py::make_tuple(m.attr("BarDictPriceBoard")));
    cls.init(
        [m](py::object self) {
            m.attr("BarDictPriceBoard").attr("__init__")(self);
            py::object bus = self.attr("_env").attr("event_bus");
            py::object events = m.attr("EVENT");
            bus.attr("prepend_listener")(events.attr("PRE_BEFORE_TRADING"), self.attr("_change_get_last_price"));
            bus.attr("prepend_listener")(events.attr("AFTER_TRADING"), self.attr("_change_get_last_price"));
        },
        "__init__(self) -> None");
    cls.def(
        "_change_get_last_price",
        [m](py::object self, py::object event) {
            py::object events = m.attr("EVENT");
            py::object kind = event.attr("event_type");
            if (bw::equals(kind, events.attr("PRE_BEFORE_TRADING"))) {
                py::object base_get = m.attr("BarDictPriceBoard").attr("get_last_price");
                self.attr("get_last_price") = base_get.attr("__get__")(self, self.get_type());
            } else if (bw::equals(kind, events.attr("AFTER_TRADING"))) {
                self.attr("last_price_dict") = py::dict();
                self.attr("trading_dt") = event.attr("trading_dt");
                self.attr("get_last_price") = self.attr("get_last_price_from_day_bar");
            }
        },
        "_change_get_last_price(self, event) -> None\n\n"
        "Before trading: bar prices; after trading: day-bar closes of the event's trading day.",
        py::arg("event"));
    cls.def(
        "get_last_price",
        [m](py::object self, py::object order_book_id) {
            return m.attr("BarDictPriceBoard").attr("get_last_price")(self, order_book_id);
        },
        "get_last_price(self, order_book_id) -> float\n\nThe bar price board's answer.", py::arg("order_book_id"));
    cls.def(
        "get_last_price_from_day_bar",
        [](py::object self, py::object order_book_id) -> py::object {
            py::dict closes = self.attr("last_price_dict");
            if (closes.contains(order_book_id)) {
                py::object res = closes[order_book_id];
                if (!res.is_none()) return res;
            }
            py::object env = self.attr("_env");
            py::object instrument = env.attr("data_proxy").attr("instruments")(order_book_id);
            py::object bar = env.attr("data_source").attr("get_bar")(instrument, self.attr("trading_dt"), "1d");
            // no day bar: a missing price, as the other boards answer it; not kept, so it is asked again
            if (bar.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
            py::object res = bar[py::int_(2)];
            closes[order_book_id] = res;
            return res;
        },
        "get_last_price_from_day_bar(self, order_book_id) -> float\n\n"
        "The close of the instrument's day bar of the evening's trading day, read once per evening.",
        py::arg("order_book_id"));
    cls.finish();
}
