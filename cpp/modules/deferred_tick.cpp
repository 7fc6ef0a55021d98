// LazyTick: a tick whose daily fields (open, previous close and settlement, price limits) come from the
// instrument's day bar of the tick's trading date, asked of the engine's data proxy on first use only.
#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

struct State {
    py::module_ module;      // Environment and datetime are read at call time
    py::object end_of_day;   // datetime.time(23, 59, 59)
    py::object lazy_tick{};  // the class itself, for super() in the constructor
};

State &st() { return bw::state<State>(); }

void lazy_tick_init(py::handle self, py::handle instrument, py::handle raw_tick, py::handle trading_date) {
    py::handle builtins_super = reinterpret_cast<PyObject *>(&PySuper_Type);
    builtins_super(st().lazy_tick, self).attr(BW_NAME("__init__"))(instrument, raw_tick);
    py::setattr(self, BW_NAME("_trading_date"), trading_date);
    py::setattr(self, BW_NAME("_LazyTick__bar"), py::none());
}

py::object day_bar(py::handle self) {
    py::object held = self.attr(BW_NAME("_LazyTick__bar"));
    if (!held.is_none()) return held;
    // The trading date's close of day: a night-session tick stamped the evening before still gets the
    // bar of its trading date.
    py::object when = bw::global(st().module, BW_NAME("datetime"))
                          .attr(BW_NAME("combine"))(self.attr(BW_NAME("_trading_date")), st().end_of_day);
    py::object proxy = bw::global(st().module, BW_NAME("Environment"))
                           .attr(BW_NAME("get_instance"))()
                           .attr(BW_NAME("data_proxy"));
    py::dict kwargs;
    kwargs[BW_NAME("frequency")] = BW_NAME("1d");
    py::object bar = proxy.attr(BW_NAME("get_bar"))(self.attr(BW_NAME("order_book_id")), when, **kwargs);
    py::setattr(self, BW_NAME("_LazyTick__bar"), bar);
    return bar;
}

// A daily field: the day bar's attribute of the same name (AttributeError while there is no bar).
template <const char *Name>
py::object daily_field(py::handle self) {
    return self.attr(BW_NAME("_bar")).attr(BW_NAME(Name));
}

constexpr char open_name[] = "open";
constexpr char prev_close_name[] = "prev_close";
constexpr char prev_settlement_name[] = "prev_settlement";
constexpr char limit_up_name[] = "limit_up";
constexpr char limit_down_name[] = "limit_down";

}  // namespace

BW_MODULE(deferred_tick, m) {
    m.doc() = "LazyTick: a tick whose daily fields are read from the day bar on first use.";
    py::object tick_object = bw::import_name("orvanta.model.tick", "TickObject");
    m.attr("TickObject") = tick_object;
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("datetime") = bw::import_name("datetime", "datetime");
    State &s = bw::init_state<State>(State{m, bw::import_name("datetime", "time")(23, 59, 59)});

    s.lazy_tick =
        bw::ClassBuilder(m, "LazyTick", py::make_tuple(tick_object),
                         "A tick whose open, prev_close, prev_settlement, limit_up and limit_down are the day bar's\n"
                         "of its trading date, asked of the engine's data proxy when one of them is first read.")
            .init<&lazy_tick_init>("(self, instrument, raw_tick, trading_date)",
                                   "The tick of `instrument` over the tick dictionary `raw_tick`; `trading_date` is\n"
                                   "its trading date.")
            .property<&day_bar>("_bar",
                                "The day bar of the trading date, or None: asked of the data proxy until it answers\n"
                                "a bar, then held.")
            .property<&daily_field<open_name>>("open", "Opening price of the trading day (from the day bar).")
            .property<&daily_field<prev_close_name>>("prev_close", "Previous close (from the day bar).")
            .property<&daily_field<prev_settlement_name>>("prev_settlement",
                                                          "Previous settlement (from the day bar).")
            .property<&daily_field<limit_up_name>>("limit_up", "Upper price limit of the day (from the day bar).")
            .property<&daily_field<limit_down_name>>("limit_down",
                                                     "Lower price limit of the day (from the day bar).")
            .finish();
}
