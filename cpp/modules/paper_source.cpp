// PTDataSource: the data source of every run type but the backtest. History and reference data come
// from a wrapped PolmexDataSource; the current trading day comes from the Redis feed.
#include "bind/pyclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(paper_source, m) {
    m.doc() = "PTDataSource: data-service history joined with the current day from the Redis feed.";
    m.attr("AbstractDataSource") = bw::import_name("orvanta.interface", "AbstractDataSource");
    m.attr("PolmexDataSource") =
        bw::import_name("orvanta_mod_bellwarth_data.data_sources.polmex_source", "PolmexDataSource");
    m.attr("bar_resampler") = py::module_::import("orvanta_mod_bellwarth_data.data_sources.bar_resampler");

    bw::ClassBuilder cls(m, "PTDataSource", py::make_tuple(m.attr("AbstractDataSource")));
    cls.init(
        [m](py::object self, py::object redis_reader, py::object future_info) {
            py::object polmex_source = m.attr("PolmexDataSource")();
            self.attr("_polmex_source") = polmex_source;
            self.attr("_redis_reader") = redis_reader;
            self.attr("_customized_future_info") = future_info;
            // the engine's calls of these four reach the data-service source directly
            for (const char *name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"})
                self.attr(name) = polmex_source.attr(name);
        },
        "__init__(self, redis_reader, future_info) -> None\n\n"
        "redis_reader: the run's RedisStore; future_info: the custom futures commission and margin settings.",
        py::arg("redis_reader"), py::arg("future_info"));
    cls.finish();
}
