// TickPTIsTradingValidator: refuses stock orders outside the continuous-auction periods in tick-level
// paper trading. The period rule itself (core/tick_clock.hpp) reads the engine's calendar time of day.
#include "bind/datetime_py.hpp"
#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "core/tick_clock.hpp"

namespace py = pybind11;
namespace core = bw::core;

namespace {

using bw::get_attr;

struct State {
    py::module_ module;
    py::object validator_class;
};

State &st() { return bw::state<State>(); }

void validator_init(py::handle self, py::handle env) { py::setattr(self, "_env", env); }

// `instrument.type == "CS"`, as Python compares them (the engine's type may be an enum over the text).
bool is_common_stock(py::handle type) {
    py::handle cs = BW_NAME("CS");
    if (type.ptr() == cs.ptr()) return true;  // the interned text itself, as the engine's constants mostly are
    if (PyUnicode_CheckExact(type.ptr())) {
        const int c = PyUnicode_Compare(type.ptr(), cs.ptr());
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        return c == 0;
    }
    PyObject *differs = PyObject_RichCompare(type.ptr(), cs.ptr(), Py_NE);
    if (differs == nullptr) throw py::error_already_set();
    return !bw::truthy(py::reinterpret_steal<py::object>(differs));
}

// True when every field of `text` named "date" is the plain "{date}": no format text, no conversion, no
// attribute or index. Then the field is the date-time's str(), which may be made here.
bool plain_date_fields(py::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    const std::string_view t = bw::utf8_view(text);
    constexpr std::string_view field = "{date";
    for (auto at = t.find(field); at != std::string_view::npos; at = t.find(field, at + 1))
        if (at + field.size() >= t.size() || t[at + field.size()] != '}') return false;
    return true;
}

py::object refusal(py::handle env, py::handle order_book_id) {
    static PyObject *const kwnames = Py_BuildValue("(ss)", "order_book_id", "date");
    if (kwnames == nullptr) throw py::error_already_set();
    // looked up at call time: the engine's translation, imported as `_`
    py::object text = bw::call(bw::global(st().module, BW_NAME("_")),
                               BW_NAME("Not supported trading period for {order_book_id} on {date}"));
    py::object trading_dt = get_attr(env, BW_NAME("trading_dt"));
    // the date-time's own text, made without its str() when that is certain to give the same
    py::object date = trading_dt;
    if (plain_date_fields(text)) bw::naive_datetime_text(trading_dt, date);
    // named placeholders: a translation may put them in another order
    PyObject *args[] = {text.ptr(), order_book_id.ptr(), date.ptr()};
    PyObject *reason =
        PyObject_VectorcallMethod(BW_NAME("format").ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (reason == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(reason);
}

py::object validate_submission(py::handle self, py::handle order, py::handle /*account*/) {
    py::object order_book_id = get_attr(order, BW_NAME("order_book_id"));
    py::object env = bw::InstanceState(self, st().validator_class)[BW_NAME("_env")];
    py::object instrument =
        bw::call_method(get_attr(env, BW_NAME("data_proxy")), BW_NAME("instruments"), order_book_id);
    // An id the data proxy does not know still meets the period rule by its exchange suffix: an unknown
    // instrument must not turn an order submission into an AttributeError, nor open the closed periods.
    if (!instrument.is_none() && !is_common_stock(get_attr(instrument, BW_NAME("type")))) return py::none();
    py::object calendar_dt = get_attr(env, BW_NAME("calendar_dt"));
    const std::string_view id = bw::utf8_view(order_book_id);
    if (!core::is_exchange_stock(id)) return py::none();
    if (!core::refuses_stock_order(id, bw::time_of_day(calendar_dt))) return py::none();
    return refusal(env, order_book_id);
}

void validate_cancellation(py::handle, py::handle, py::handle) {}

}  // namespace

BW_MODULE(tick_paper_gate, m) {
    m.doc() = "TickPTIsTradingValidator: the trading-period check of orders in tick-level paper trading.";
    bw::import_datetime();
    m.attr("AbstractFrontendValidator") = bw::import_name("orvanta.interface", "AbstractFrontendValidator");
    m.attr("_") = bw::import_name("orvanta.utils.i18n", "gettext");
    auto &s = bw::init_state<State>(State{m, py::none()});

    s.validator_class = bw::ClassBuilder(m, "TickPTIsTradingValidator", py::make_tuple(m.attr("AbstractFrontendValidator")))
        .init<&validator_init>("(self, env)", "env: the engine environment of the run.")
        .def<&validate_submission>(
            "validate_submission", "(self, order, account=None)",
            "None to accept the order; the refusal reason for a stock of the two exchanges outside\n"
            "09:30-11:30 and 13:00-15:00 by the engine's calendar time (Shenzhen: also from 14:47 to 15:00).")
        .def<&validate_cancellation>("validate_cancellation", "(self, order, account=None)",
                                     "None: cancellations are accepted at any time.")
        .finish();
}
