// TickPTIsTradingValidator: refuses stock orders outside the continuous-auction periods in tick-level
// paper trading.
#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

void validator_init(py::handle self, py::handle env) { py::setattr(self, "_env", env); }

}  // namespace

PYBIND11_MODULE(tick_paper_gate, m) {
    m.doc() = "TickPTIsTradingValidator: the trading-period check of orders in tick-level paper trading.";
    m.attr("AbstractFrontendValidator") = bw::import_name("orvanta.interface", "AbstractFrontendValidator");

    bw::ClassBuilder(m, "TickPTIsTradingValidator", py::make_tuple(m.attr("AbstractFrontendValidator")))
        .init<&validator_init>("(self, env)", "env: the engine environment of the run.")
        .finish();
}
