// LazyTick: a tick whose daily fields (open, previous close and settlement, price limits) come from the
// instrument's day bar of the tick's trading date, asked of the engine's data proxy on first use only.
#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

// The class itself, for super() in the constructor, and the module's namespace, where the engine's
// Environment is looked up at call time; both kept for the life of the process.
PyObject *lazy_tick_class = nullptr;
PyObject *module_dict = nullptr;

py::handle module_global(py::handle name) {
    PyObject *value = PyDict_GetItemWithError(module_dict, name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return value;
}

py::object day_bar(py::handle self) {
    py::object held = self.attr(BW_NAME("_LazyTick__bar"));
    if (!held.is_none()) return held;
    // The trading date's close of day: a night-session tick stamped the evening before still gets the
    // bar of its trading date.
    static py::handle end_of_day = bw::import_name("datetime", "time")(23, 59, 59).release();
    py::object when = module_global(BW_NAME("datetime"))
                          .attr(BW_NAME("combine"))(self.attr(BW_NAME("_trading_date")), end_of_day);
    py::object proxy =
        module_global(BW_NAME("Environment")).attr(BW_NAME("get_instance"))().attr(BW_NAME("data_proxy"));
    py::dict kwargs;
    kwargs[BW_NAME("frequency")] = py::str("1d");
    py::object bar = proxy.attr(BW_NAME("get_bar"))(self.attr(BW_NAME("order_book_id")), when, **kwargs);
    self.attr(BW_NAME("_LazyTick__bar")) = bar;
    return bar;
}

// A daily field: the day bar's attribute of the same name (AttributeError while there is no bar).
template <const char *Name>
py::object daily_field(py::handle self) {
    static py::handle name = py::str(Name).release();
    return self.attr(BW_NAME("_bar")).attr(name);
}

constexpr char open_name[] = "open";
constexpr char prev_close_name[] = "prev_close";
constexpr char prev_settlement_name[] = "prev_settlement";
constexpr char limit_up_name[] = "limit_up";
constexpr char limit_down_name[] = "limit_down";

}  // namespace

PYBIND11_MODULE(deferred_tick, m) {
    m.doc() = "LazyTick: a tick whose daily fields are read from the day bar on first use.";
    py::object tick_object = bw::import_name("orvanta.model.tick", "TickObject");
    m.attr("TickObject") = tick_object;
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("datetime") = bw::import_name("datetime", "datetime");
    module_dict = m.attr("__dict__").ptr();

    bw::ClassBuilder cls(m, "LazyTick", py::make_tuple(tick_object),
                         "A tick whose open, prev_close, prev_settlement, limit_up and limit_down are the day bar's\n"
                         "of its trading date, asked of the engine's data proxy when one of them is first read.");
    cls.init(
        [](py::object self, py::object instrument, py::object raw_tick, py::object trading_date) {
            py::handle builtins_super = reinterpret_cast<PyObject *>(&PySuper_Type);
            builtins_super(py::handle(lazy_tick_class), self).attr(BW_NAME("__init__"))(instrument, raw_tick);
            self.attr(BW_NAME("_trading_date")) = trading_date;
            self.attr(BW_NAME("_LazyTick__bar")) = py::none();
        },
        "__init__(self, instrument, raw_tick, trading_date) -> None\n\n"
        "The tick of `instrument` over the tick dictionary `raw_tick`; `trading_date` is its trading date.",
        py::arg("instrument"), py::arg("raw_tick"), py::arg("trading_date"));
    cls.property("_bar", &day_bar,
                 "The day bar of the trading date, or None: asked of the data proxy until it answers a bar,\n"
                 "then held.");
    cls.property("open", &daily_field<open_name>, "Opening price of the trading day (from the day bar).");
    cls.property("prev_close", &daily_field<prev_close_name>, "Previous close (from the day bar).");
    cls.property("prev_settlement", &daily_field<prev_settlement_name>, "Previous settlement (from the day bar).");
    cls.property("limit_up", &daily_field<limit_up_name>, "Upper price limit of the day (from the day bar).");
    cls.property("limit_down", &daily_field<limit_down_name>, "Lower price limit of the day (from the day bar).");
    lazy_tick_class = cls.finish().release().ptr();
}
