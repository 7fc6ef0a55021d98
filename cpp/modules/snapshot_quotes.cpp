// SnapshotPriceBoard: prices for order matching from the current snapshot, at frequency "1m" outside
// the backtest.
#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

void board_init(py::handle self, py::handle env) { py::setattr(self, "_env", env); }

}  // namespace

PYBIND11_MODULE(snapshot_quotes, m) {
    m.doc() = "SnapshotPriceBoard: last price and limits from the current snapshot.";
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");

    bw::ClassBuilder(m, "SnapshotPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")))
        .init<&board_init>("(self, env)", "env: the engine environment, whose data proxy answers the snapshots.")
        .finish();
}
