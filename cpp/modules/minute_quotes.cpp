// MinutePriceBoard: the engine's bar price board, except that after trading the last price is the
// close of the day bar, so that evening orders match at the day's close.
#include "bind/pyclass.hpp"

#include <limits>

namespace py = pybind11;

namespace {

// Filled once when the module is set up. The functions below reach the engine's base class and
// event names through it, not through the module's attributes.
struct State {
    py::module_ module;
    py::object BarDictPriceBoard;
    py::object EVENT;
};

State &st() { return bw::state<State>(); }

// The base initialiser runs first, because _env is read straight afterwards and nothing here sets
// it.
void board_init(py::handle self) {
    st().BarDictPriceBoard.attr("__init__")(self);
    py::object bus = self.attr("_env").attr("event_bus");
    py::object events = st().EVENT;
    // Prepended, so listeners already registered for the same event see the switched price when
    // they ask for it.
    bus.attr("prepend_listener")(events.attr("PRE_BEFORE_TRADING"), self.attr("_change_get_last_price"));
    bus.attr("prepend_listener")(events.attr("AFTER_TRADING"), self.attr("_change_get_last_price"));
}

// Switches by storing a callable on the instance, which hides the class's get_last_price; other
// event kinds leave the current choice in place.
void change_get_last_price(py::handle self, py::handle event) {
    py::object events = st().EVENT;
    py::object kind = event.attr(BW_NAME("event_type"));
    if (bw::equals(kind, events.attr(BW_NAME("PRE_BEFORE_TRADING")))) {
        py::object base_get = st().BarDictPriceBoard.attr(BW_NAME("get_last_price"));
        // An attribute stored on an instance is not bound on lookup, so __get__ binds the base
        // function to self here; otherwise callers would have to pass the board themselves.
        py::setattr(self, BW_NAME("get_last_price"), base_get.attr(BW_NAME("__get__"))(self, py::type::handle_of(self)));
    } else if (bw::equals(kind, events.attr(BW_NAME("AFTER_TRADING")))) {
        // Closes are keyed by order_book_id without a date, so the dict must be replaced whenever
        // trading_dt changes: a close of 10.5 kept from Monday would otherwise be answered on
        // Tuesday evening.
        py::setattr(self, BW_NAME("last_price_dict"), py::dict());
        py::setattr(self, BW_NAME("trading_dt"), event.attr(BW_NAME("trading_dt")));
        py::setattr(self, BW_NAME("get_last_price"), self.attr(BW_NAME("get_last_price_from_day_bar")));
    }
}

py::object get_last_price(py::handle self, py::handle order_book_id) {
    return st().BarDictPriceBoard.attr(BW_NAME("get_last_price"))(self, order_book_id);
}

// Needs last_price_dict and trading_dt, which the AFTER_TRADING branch sets before it installs
// this method.
py::object get_last_price_from_day_bar(py::handle self, py::handle order_book_id) {
    // Shares the attribute's dict rather than copying it, so the store below is found by the next
    // call.
    py::dict closes = self.attr(BW_NAME("last_price_dict"));
    if (closes.contains(order_book_id)) {
        py::object res = closes[order_book_id];
        if (!res.is_none()) return res;
    }
    py::object env = self.attr(BW_NAME("_env"));
    py::object instrument = env.attr(BW_NAME("data_proxy")).attr(BW_NAME("instruments"))(order_book_id);
    py::object bar = env.attr(BW_NAME("data_source")).attr(BW_NAME("get_bar"))(instrument, self.attr(BW_NAME("trading_dt")), "1d");
    // no day bar: a missing price, as the other boards answer it; not kept, so it is asked again
    if (bar.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
    // The close is taken by position, so the data source's bars must keep it at index 2.
    py::object res = bar[py::int_(2)];
    closes[order_book_id] = res;
    return res;
}

}  // namespace

BW_MODULE(minute_quotes, m) {
    m.doc() = "MinutePriceBoard: bar prices during the day, day-bar closes after trading.";
    auto &s = bw::init_state<State>(State{m, bw::import_name("orvanta.data.bar_dict_price_board", "BarDictPriceBoard"),
                                          bw::import_name("orvanta.core.events", "EVENT")});
    // Published for importers; rebinding these names later does not alter the board, which reads
    // State.
    m.attr("BarDictPriceBoard") = s.BarDictPriceBoard;
    m.attr("EVENT") = s.EVENT;

    bw::ClassBuilder(m, "MinutePriceBoard", py::make_tuple(s.BarDictPriceBoard),
                     "\n    For bt.\n"
                     "    In the strategy, avoid loading tick data without operating on the object\n"
                     "    Using day data instead of tick data to obtain close\n    ")
        .init<&board_init>("(self)", "Registers the switch of the last price ahead of the earlier listeners.")
        .def<&change_get_last_price>(
            "_change_get_last_price", "(self, event)",
            "Before trading: bar prices; after trading: day-bar closes of the event's trading day.")
        .def<&get_last_price>("get_last_price", "(self, order_book_id)", "The bar price board's answer.")
        .def<&get_last_price_from_day_bar>(
            "get_last_price_from_day_bar", "(self, order_book_id)",
            "The close of the instrument's day bar of the evening's trading day, read once per evening.")
        .finish();
}
