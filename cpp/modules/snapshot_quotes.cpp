// SnapshotPriceBoard: prices for order matching from the current snapshot, at frequency "1m" outside
// the backtest. The last price is read afresh at every question (nothing is kept); the limits come from
// the engine's current bar; there are no best quotes.
#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

using bw::get_attr;
using bw::nan_float;

void board_init(py::handle self, py::handle env) { py::setattr(self, "_env", env); }

py::object get_last_price(py::handle self, py::handle order_book_id) {
    py::object env = get_attr(self, BW_NAME("_env"));
    py::object data_proxy = get_attr(env, BW_NAME("data_proxy"));
    py::object calendar_dt = get_attr(env, BW_NAME("calendar_dt"));
    // the calendar time, not the trading time, and always the minute frequency
    py::object snapshot =
        bw::call_method(data_proxy, BW_NAME("current_snapshot"), order_book_id, BW_NAME("1m"), calendar_dt);
    if (snapshot.is_none()) return nan_float();
    return get_attr(snapshot, BW_NAME("last"));
}

py::object get_a1(py::handle, py::handle) { return nan_float(); }

py::object get_b1(py::handle, py::handle) { return nan_float(); }

py::object current_bar(py::handle self, py::handle order_book_id) {
    return bw::call_method(get_attr(self, BW_NAME("_env")), BW_NAME("get_bar"), order_book_id);
}

py::object get_limit_down(py::handle self, py::handle order_book_id) {
    return get_attr(current_bar(self, order_book_id), BW_NAME("limit_down"));
}

py::object get_limit_up(py::handle self, py::handle order_book_id) {
    return get_attr(current_bar(self, order_book_id), BW_NAME("limit_up"));
}

}  // namespace

BW_MODULE(snapshot_quotes, m) {
    m.doc() = "SnapshotPriceBoard: last price and limits from the current snapshot.";
    m.attr("AbstractPriceBoard") = bw::import_name("orvanta.interface", "AbstractPriceBoard");

    bw::ClassBuilder(m, "SnapshotPriceBoard", py::make_tuple(m.attr("AbstractPriceBoard")))
        .init<&board_init>("(self, env)", "env: the engine environment, whose data proxy answers the snapshots.")
        .def<&get_last_price>("get_last_price", "(self, order_book_id)",
                              "The current snapshot's last price, unchanged; NaN when there is no snapshot.")
        .def<&get_a1>("get_a1", "(self, order_book_id)", "NaN: the snapshot board has no best ask.")
        .def<&get_b1>("get_b1", "(self, order_book_id)", "NaN: the snapshot board has no best bid.")
        .def<&get_limit_down>("get_limit_down", "(self, order_book_id)",
                              "limit_down of the engine's current bar of the instrument.")
        .def<&get_limit_up>("get_limit_up", "(self, order_book_id)",
                            "limit_up of the engine's current bar of the instrument.")
        .finish();
}
