// PolmexDataSource: the engine data source that answers from the market-data service through polmexc.
//
// Construction loads every instrument and the trading calendar once; they are never refreshed during
// the run. Tick sizes are fetched lazily, per id, through a process-wide memo.
#include "bind/pyclass.hpp"
#include "bind/sequence.hpp"

#include <optional>
#include <vector>

namespace py = pybind11;

namespace {

// The groups of one get_instruments answer: (type, ids or None), walked lazily store by store.
struct InstrumentWalk {
    py::object stores;        // _instruments_stores
    py::object type_map;      // _ins_id_or_sym_type_map
    py::object id_or_syms;    // None or a collection
    py::object types;         // None or a collection
    bool planned = false;
    std::vector<std::pair<py::object, py::object>> groups;
    std::size_t next_group = 0;
    py::object current;       // iterator of the current group's store answer, or None

    void plan() {
        planned = true;
        if (id_or_syms.is_none()) {
            py::object type_list = (!types.is_none() && py::len(types) > 0) ? types : stores.attr("keys")();
            for (auto t : type_list) groups.emplace_back(py::reinterpret_borrow<py::object>(t), py::none());
            return;
        }
        // entries the map holds, ordered by type; the sort is stable so one type keeps the given order
        py::list known;
        for (auto entry : id_or_syms)
            if (type_map.contains(entry)) known.append(entry);
        py::object by_type = type_map.attr("__getitem__");
        py::list ordered = py::module_::import("builtins").attr("sorted")(known, py::arg("key") = by_type);
        for (auto entry : ordered) {
            py::object t = type_map[entry];
            if (groups.empty() || !bw::equals(groups.back().first, t))
                groups.emplace_back(t, py::list());
            groups.back().second.cast<py::list>().append(entry);
        }
    }

    std::optional<py::object> step() {
        if (!planned) plan();
        for (;;) {
            if (current) {
                py::handle item = PyIter_Next(current.ptr());
                if (item) return py::reinterpret_steal<py::object>(item);
                if (PyErr_Occurred()) throw py::error_already_set();
                current = py::object();
            }
            if (next_group >= groups.size()) return std::nullopt;
            auto &[type, ids] = groups[next_group++];
            if (type.is_none() || !stores.contains(type)) continue;
            current = py::iter(stores[type].attr("get_instruments")(ids));
        }
    }
};

struct State {
    py::module_ module;
    py::object pandas;
    py::object tick_size_getter;  // handed to every Instrument
    py::object clear_history;     // the PRE_BEFORE_TRADING listener, bound to its source
};

State &st() { return bw::state<State>(); }

py::object global(py::handle name) { return bw::global(st().module, name); }

py::object tick_size(py::handle order_book_id) {
    return global(BW_NAME("polmexc")).attr("instruments")(order_book_id).attr("tick_size")();
}

// The engine asks an instrument's getter with the instrument when it needs its tick size.
py::object tick_size_of(py::handle instrument) {
    return global(BW_NAME("_get_tick_size"))(instrument.attr("order_book_id"));
}

bool is_valid_order_book_id(py::handle order_book_id) {
    py::object string_types = global(BW_NAME("six")).attr("string_types");
    return PyObject_IsInstance(order_book_id.ptr(), string_types.ptr()) == 1 && py::len(order_book_id) > 0;
}

void clear_history_cache(py::handle self, py::handle /*event*/) { self.attr("_history_cache").attr("clear")(); }

void source_init(py::handle self) {
    py::object client = global(BW_NAME("polmexc"));
    py::object ids = client.attr("all_instruments")()["order_book_id"].attr("tolist")();
    py::object is_valid = global(BW_NAME("_is_valid_order_book_ie"));
    py::object instrument_cls = global(BW_NAME("Instrument"));
    py::object getter = st().tick_size_getter;
    py::list instruments;
    for (auto obj : client.attr("instruments")(ids)) {
        if (!py::bool_(is_valid(obj.attr("order_book_id")))) continue;
        instruments.append(instrument_cls(obj.attr("__dict__"), getter));
    }

    py::dict type_map, stores;
    py::setattr(self, "_ins_id_or_sym_type_map", type_map);
    py::setattr(self, "_instruments_stores", stores);
    py::object store_cls = global(BW_NAME("InstrumentStore"));
    for (auto ins_type : global(BW_NAME("BaseDataSource")).attr("DEFAULT_INS_TYPES")) {
        py::object store = store_cls(instruments, ins_type);
        for (auto key : store.attr("all_id_and_syms")) type_map[key] = ins_type;
        stores[ins_type] = store;
    }

    py::list stamps;
    py::object timestamp = st().pandas.attr("Timestamp");
    for (auto d : client.attr("get_trading_dates")("2005-01-04", "2050-01-01")) stamps.append(timestamp(d));
    py::object trading_dates = st().pandas.attr("DatetimeIndex")(stamps);
    py::setattr(self, "_trading_dates", trading_dates);

    py::dict calendars;
    calendars[global(BW_NAME("TRADING_CALENDAR_TYPE")).attr("EXCHANGE")] = trading_dates;
    global(BW_NAME("TradingDatesMixin")).attr("__init__")(self, calendars);

    py::setattr(self, "_history_cache", py::dict());
    py::setattr(self, "_minute_bar_cache", global(BW_NAME("LRU"))(512));

    py::object clear = bw::bind_first(st().clear_history, self);
    global(BW_NAME("Environment")).attr("get_instance")().attr("event_bus").attr("add_listener")(
        global(BW_NAME("EVENT")).attr("PRE_BEFORE_TRADING"), clear);
}

py::object get_trading_calendars(py::handle self) { return self.attr("trading_calendars"); }

py::object get_instruments(py::handle self, py::object id_or_syms, py::object types) {
    auto walk = std::make_shared<InstrumentWalk>();
    walk->stores = self.attr("_instruments_stores");
    walk->type_map = self.attr("_ins_id_or_sym_type_map");
    walk->id_or_syms = std::move(id_or_syms);
    walk->types = std::move(types);
    return py::cast(bw::LazySequence([walk]() { return walk->step(); }));
}

}  // namespace

PYBIND11_MODULE(polmex_source, m) {
    m.doc() = "PolmexDataSource: data-service history and reference data through the polmexc client.";
    bw::LazySequence::bind(m);

    py::object pd = py::module_::import("pandas");
    bw::init_state<State>(State{m, pd, py::none(), py::none()});
    m.attr("polmexc") = py::module_::import("polmexc");
    m.attr("six") = py::module_::import("six");
    m.attr("LRU") = bw::import_name("lru", "LRU");
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("EVENT") = bw::import_name("orvanta.core.events", "EVENT");
    m.attr("Instrument") = bw::import_name("orvanta.model.instrument", "Instrument");
    m.attr("InstrumentStore") = bw::import_name("orvanta.data.storages", "InstrumentStore");
    m.attr("BaseDataSource") = bw::import_name("orvanta.data.base_data_source", "BaseDataSource");
    m.attr("TradingDatesMixin") = bw::import_name("orvanta.data.trading_dates_mixin", "TradingDatesMixin");
    m.attr("AbstractDataSource") = bw::import_name("orvanta.interface", "AbstractDataSource");
    m.attr("TRADING_CALENDAR_TYPE") = bw::import_name("orvanta.const", "TRADING_CALENDAR_TYPE");
    m.attr("bar_resampler") = py::module_::import("orvanta_mod_bellwarth_data.data_sources.bar_resampler");

    m.attr("_get_tick_size") = bw::engine_lru_cache(py::int_(256))(bw::function<&tick_size>(
        m, "_get_tick_size", "(order_book_id)", "The instrument's price step, from the data service."));
    bw::def<&is_valid_order_book_id>(m, "_is_valid_order_book_ie", "(order_book_id)", "True for a non-empty text.");
    auto &s = bw::state<State>();
    s.tick_size_getter = bw::function<&tick_size_of>(m, "tick_size", "(instrument)",
                                                     "The memoised price step of the instrument's id.");
    s.clear_history = bw::function<&clear_history_cache>(m, "clear_history_cache", "(self, event)",
                                                         "Empties the day-bar cache.");

    bw::ClassBuilder(m, "PolmexDataSource", py::make_tuple(m.attr("TradingDatesMixin"), m.attr("AbstractDataSource")))
        .init<&source_init>("(self)", "Loads all instruments and the trading calendar from the data service.")
        .def<&get_trading_calendars>("get_trading_calendars", "(self)",
                                     "The exchange trading calendar, fixed at construction.")
        .def<&get_instruments>("get_instruments", "(self, id_or_syms=None, types=None)",
                               "Instruments by id or symbol, grouped by type; all instruments of the given types (all "
                               "types) without ids. Nothing is looked up before the answer is advanced.")
        .finish();
}
