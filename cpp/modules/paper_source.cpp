// PTDataSource: the data source of every run type but the backtest. History and reference data come
// from a wrapped PolmexDataSource; the current trading day comes from the Redis feed.
#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace {

struct State {
    py::module_ module;
};

State &st() { return bw::state<State>(); }

void source_init(py::handle self, py::handle redis_reader, py::handle future_info) {
    py::object polmex_source = bw::global(st().module, BW_NAME("PolmexDataSource"))();
    py::setattr(self, "_polmex_source", polmex_source);
    py::setattr(self, "_redis_reader", redis_reader);
    py::setattr(self, "_customized_future_info", future_info);
    // the engine's calls of these four reach the data-service source directly
    for (const char *name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"})
        py::setattr(self, name, polmex_source.attr(name));
}

}  // namespace

PYBIND11_MODULE(paper_source, m) {
    bw::init_state<State>(State{m});
    m.doc() = "PTDataSource: data-service history joined with the current day from the Redis feed.";
    m.attr("AbstractDataSource") = bw::import_name("orvanta.interface", "AbstractDataSource");
    m.attr("PolmexDataSource") =
        bw::import_name("orvanta_mod_bellwarth_data.data_sources.polmex_source", "PolmexDataSource");
    m.attr("bar_resampler") = py::module_::import("orvanta_mod_bellwarth_data.data_sources.bar_resampler");

    bw::ClassBuilder(m, "PTDataSource", py::make_tuple(m.attr("AbstractDataSource")))
        .init<&source_init>("(self, redis_reader, future_info)",
                            "redis_reader: the run's RedisStore; future_info: the custom futures commission and margin "
                            "settings.")
        .finish();
}
