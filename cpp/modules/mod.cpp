// The plug-in object: moves the bundle's tick directory into place, then builds and installs the
// components of the run's type and frequency, and publishes "fenji" to strategies.
//
// Every component module is imported inside the branch that builds it, so that a run loads only what
// it uses; every setting is read at the moment it is used, so that a missing setting fails only in the
// branch that needs it.
#include "bind/pyclass.hpp"

namespace py = pybind11;
using bw::from_import;

namespace {

constexpr const char *kPkg = "orvanta_mod_bellwarth_data";

py::object base_config(const py::object &env) { return env.attr("config").attr("base"); }

py::object component(const char *module, const char *name) {
    return from_import((std::string(kPkg) + "." + module).c_str(), name);
}

struct State {
    py::module_ module;
};

State &st() { return bw::state<State>(); }

// os and shutil are read at call time, like the module globals they stand for
void move_tick_directory(const py::object &env) {
    py::object os_path = bw::global(st().module, BW_NAME("os")).attr("path");
    py::object shutil = bw::global(st().module, BW_NAME("shutil"));
    py::object bundle_path = base_config(env).attr("data_bundle_path");
    py::object tick_path = os_path.attr("join")(bundle_path, "h5", "ticks");
    if (!py::bool_(os_path.attr("exists")(tick_path))) return;
    py::object target = os_path.attr("join")(bundle_path, "ticks");
    if (py::bool_(os_path.attr("exists")(target))) shutil.attr("rmtree")(target);
    shutil.attr("move")(tick_path, bundle_path);
}

void wire_backtest(const py::object &env, const py::object &mod_config) {
    py::object bundle_source = component("data_sources", "BundleDataSource");
    // read in the order of a Python call's arguments (C++ leaves argument evaluation order open)
    py::object bundle_path = base_config(env).attr("data_bundle_path");
    py::object minbar_path = mod_config.attr("h5_minbar_path");
    py::object tick_dir = mod_config.attr("h5_tick_path");
    py::object tick_type = mod_config.attr("tick_type");
    py::object future_info = base_config(env).attr("future_info");
    py::object data_source = bundle_source(bundle_path, minbar_path, tick_dir, py::arg("tick_type") = tick_type,
                                           py::arg("custom_future_info") = future_info);
    env.attr("set_data_source")(data_source);
    // two tests of their own, not alternatives
    if (bw::equals(base_config(env).attr("frequency"), py::str("tick"))) {
        py::object board = component("tick_quotes", "TickPriceBoard");
        env.attr("price_board") = board(py::none());
    }
    if (bw::equals(base_config(env).attr("frequency"), py::str("1m"))) {
        py::object board = component("minute_quotes", "MinutePriceBoard");
        env.attr("price_board") = board();
    }
}

void wire_live(const py::object &env, const py::object &mod_config, const py::object &run_types) {
    py::object pt_data_source = component("data_sources", "PTDataSource");
    py::object redis_store = component("redis_reader", "RedisStore");
    py::object redis_reader = redis_store(mod_config.attr("redis_url"));
    py::object future_info = base_config(env).attr("future_info");
    env.attr("set_data_source")(pt_data_source(redis_reader, future_info));

    if (bw::equals(base_config(env).attr("frequency"), py::str("1m"))) {
        py::object board = component("snapshot_quotes", "SnapshotPriceBoard");
        env.attr("set_price_board")(board(env));
        if (bw::equals(base_config(env).attr("run_type"), run_types.attr("PAPER_TRADING"))) {
            py::object source = component("paper_events", "PTEventSource");
            env.attr("set_event_source")(source(mod_config.attr("redis_url"), env.attr("system_log")));
        }
    } else if (bw::equals(base_config(env).attr("frequency"), py::str("tick"))) {
        py::object board = component("tick_quotes", "TickPriceBoard");
        py::object validator = component("tick_paper_gate", "TickPTIsTradingValidator");
        env.attr("price_board") = board(redis_reader);
        if (bw::equals(base_config(env).attr("run_type"), run_types.attr("PAPER_TRADING"))) {
            py::object source = component("tick_paper_events", "TickPtEventSource");
            env.attr("set_event_source")(source(mod_config.attr("redis_url"), env.attr("system_log")));
            env.attr("add_frontend_validator")(validator(env));
        }
    }
}

void mod_init(py::handle /*self*/) {}

void start_up(py::handle /*self*/, py::object env, py::object mod_config) {
    move_tick_directory(env);
    py::object run_types = bw::global(st().module, BW_NAME("RUN_TYPE"));
    if (bw::equals(base_config(env).attr("run_type"), run_types.attr("BACKTEST")))
        wire_backtest(env, mod_config);
    else
        wire_live(env, mod_config, run_types);
    py::object fenji = from_import("polmexc", "fenji");
    py::object register_api = from_import("orvanta.api", "register_api");
    register_api("fenji", fenji);
}

void tear_down(py::handle /*self*/, py::handle /*success*/, py::handle /*exception*/) {}

}  // namespace

BW_MODULE(mod, m) {
    m.doc() = "The plug-in object BellwarthDataMod, which the engine starts and stops.";
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("RUN_TYPE") = bw::import_name("orvanta.const", "RUN_TYPE");
    m.attr("AbstractMod") = bw::import_name("orvanta.interface", "AbstractMod");
    bw::init_state<State>(State{m});

    bw::ClassBuilder(m, "BellwarthDataMod", py::make_tuple(m.attr("AbstractMod")),
                     "Market-data plug-in: installs the data source, price board, event source and order "
                     "validator of the run.")
        .init<&mod_init>("(self)", "Makes the plug-in object; it holds nothing.")
        .def_by_name<&start_up>("start_up", "(self, env, mod_config)",
                        "Moves the bundle's tick directory out of its \"h5\" directory, installs the run's components "
                        "and registers \"fenji\" for strategies.")
        .def_by_name<&tear_down>("tear_down", "(self, success, exception=None)", "Nothing to release: the engine holds the components.")
        .finish();
}
