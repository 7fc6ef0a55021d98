// SnapshotPriceBoard: prices for order matching from the current snapshot, at frequency "1m" outside
// the backtest.
#include "bind/pyclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(snapshot_quotes, m) {
    m.doc() = "SnapshotPriceBoard: last price and limits from the current snapshot.";
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");

    bw::ClassBuilder cls(m, "SnapshotPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")));
    cls.init([](py::object self, py::object env) { self.attr("_env") = env; },
             "__init__(self, env) -> None", py::arg("env"));
    cls.finish();
}
