// TickPTIsTradingValidator: refuses stock orders outside the continuous-auction periods in tick-level
// paper trading.
#include "bind/pyclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tick_paper_gate, m) {
    m.doc() = "TickPTIsTradingValidator: the trading-period check of orders in tick-level paper trading.";
    m.attr("AbstractFrontendValidator") = bw::import_name("orvanta.interface", "AbstractFrontendValidator");

    bw::ClassBuilder cls(m, "TickPTIsTradingValidator", py::make_tuple(m.attr("AbstractFrontendValidator")));
    cls.init([](py::object self, py::object env) { self.attr("_env") = env; },
             "__init__(self, env) -> None", py::arg("env"));
    cls.finish();
}
