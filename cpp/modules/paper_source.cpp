// PTDataSource: the data source of every run type but the backtest. History and reference data come
// from a wrapped PolmexDataSource; the current trading day comes from the Redis feed.
//
// A continuous futures contract (type "Future", id ending in "88") is read from Redis under the day's
// dominant contract. Bar history joins the current day's Redis bars (kept by trading day, cleared of
// suspended days, resampled) with the older bars of the wrapped source. The current-day bars are read
// either from the store's dicts or, when the store and the reading steps are the classes' own, straight
// from the raw records into the rows of the bar array: paper trading spends most of its data time there.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "core/datetime_numbers.hpp"
#include "core/feed_columns.hpp"

namespace py = pybind11;
namespace core = bw::core;
namespace feed = bw::core::feed;

namespace {

struct State {
    py::module_ module;
    py::object np_empty, np_dtype, np_concatenate, np_ascontiguousarray, np_require;
    py::object series;           // pandas.Series
    py::object own_redis_history, own_filter_out;  // this class's own, set once the class exists
    py::object limit_type;       // record type of future_min_field_type_list
};

State &st() { return bw::state<State>(); }

py::object global(py::handle name) { return bw::global(st().module, name); }

py::object steal(PyObject *o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object attr(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

bool is_text(py::handle o, const char *text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

// o[key] as Python evaluates it; a dict's missing key raises KeyError(key).
py::object item(py::handle o, py::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return steal(PyObject_GetItem(o.ptr(), key.ptr()));
}

bool is_key_error() { return PyErr_ExceptionMatches(PyExc_KeyError) != 0; }

std::int64_t to_int64(py::handle o) {
    const long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------------- continuous contracts

bool is_continuous(py::handle instrument) {
    if (!bw::equals(attr(instrument, BW_NAME("type")), BW_NAME("Future"))) return false;
    py::object id = attr(instrument, BW_NAME("order_book_id"));
    if (PyUnicode_Check(id.ptr())) {
        const Py_ssize_t r = PyUnicode_Tailmatch(id.ptr(), BW_NAME("88").ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return bw::truthy(id.attr(BW_NAME("endswith"))("88"));
}

// The id to read from Redis: the instrument's own, or the dominant contract's for `date`; None: no read.
py::object redis_id(py::handle self, py::handle instrument, py::handle date) {
    if (is_continuous(instrument))
        return attr(self, BW_NAME("_dominant_future"))(attr(instrument, BW_NAME("underlying_symbol")), date);
    return attr(instrument, BW_NAME("order_book_id"));
}

py::object polmex(py::handle self) { return attr(self, BW_NAME("_polmex_source")); }
py::object reader(py::handle self) { return attr(self, BW_NAME("_redis_reader")); }

// ---------------------------------------------------------------- simple operations

void source_init(py::handle self, py::handle redis_reader, py::handle future_info) {
    py::object polmex_source = global(BW_NAME("PolmexDataSource"))();
    py::setattr(self, "_polmex_source", polmex_source);
    py::setattr(self, "_redis_reader", redis_reader);
    py::setattr(self, "_customized_future_info", future_info);
    // the engine's calls of these four reach the data-service source directly
    for (const char *name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"})
        py::setattr(self, name, polmex_source.attr(name));
}

py::object get_dividend(py::handle self, py::handle instrument) {
    return polmex(self).attr(BW_NAME("get_dividend"))(instrument);
}

py::object get_trading_minutes_for(py::handle, py::handle, py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object get_yield_curve(py::handle self, py::handle start_date, py::handle end_date, py::handle tenor) {
    return polmex(self).attr(BW_NAME("get_yield_curve"))(start_date, end_date, tenor);
}

py::object get_bar(py::handle self, py::handle instrument, py::handle dt, py::handle frequency) {
    if (bw::equals(frequency, BW_NAME("1d"))) throw std::runtime_error("get current day bar in pt");
    py::object id = redis_id(self, instrument, dt);
    if (id.is_none()) return py::none();
    py::object bar = reader(self).attr(BW_NAME("get_current_bar"))(id);
    if (bar.is_none() || !bw::truthy(bar)) return py::none();
    py::object stamp = global(BW_NAME("convert_int_to_datetime"))(item(bar, BW_NAME("datetime")));
    const int at_or_after = PyObject_RichCompareBool(stamp.ptr(), dt.ptr(), Py_GE);
    if (at_or_after < 0) throw py::error_already_set();
    return at_or_after ? bar : py::none();
}

py::object get_open_auction_bar(py::handle self, py::handle instrument, py::handle dt) {
    py::object env = global(BW_NAME("Environment")).attr(BW_NAME("get_instance"))();
    py::object frequency = env.attr(BW_NAME("config")).attr(BW_NAME("base")).attr(BW_NAME("frequency"));
    py::object snapshot = attr(self, BW_NAME("current_snapshot"))(instrument, frequency, dt);
    py::dict bar;
    // no snapshot: every price is missing, which is NaN
    for (py::handle name : attr(self, BW_NAME("OPEN_AUCTION_BAR_FIELDS")))
        bar[name] = snapshot.is_none() ? py::object(py::float_(nan())) : attr(snapshot, name);
    return bar;
}

py::object get_settle_price(py::handle self, py::handle instrument, py::handle date) {
    py::object id = redis_id(self, instrument, date);
    if (id.is_none()) return py::float_(nan());
    return reader(self).attr(BW_NAME("get_settle_price"))(id);
}

py::object dominant_future(py::handle, py::handle underlying_symbol, py::handle date) {
    py::object answer = global(BW_NAME("polmexc")).attr(BW_NAME("get_dominant_future"))(underlying_symbol, date, date);
    const int is_series = PyObject_IsInstance(answer.ptr(), st().series.ptr());
    if (is_series < 0) throw py::error_already_set();
    if (!is_series || py::len(answer) != 1) return py::none();
    return item(attr(answer, BW_NAME("iloc")), py::int_(0));
}

py::object current_snapshot(py::handle self, py::handle instrument, py::handle, py::handle dt) {
    py::object id = redis_id(self, instrument, dt);
    if (id.is_none()) return py::none();
    py::object record = reader(self).attr(BW_NAME("get_snapshot"))(id);
    if (record.is_none()) return py::none();
    return global(BW_NAME("TickObject"))(instrument, record);
}

py::object get_split(py::handle self, py::handle instrument) { return polmex(self).attr(BW_NAME("get_split"))(instrument); }

py::object available_data_range(py::handle, py::handle) {
    return py::make_tuple(steal(PyDate_FromDate(2005, 1, 4)), steal(PyDate_FromDate(9999, 12, 31)));
}

py::object get_commission_info(py::handle self, py::handle instrument) {
    py::object info = attr(self, BW_NAME("_customized_future_info"));
    py::object symbol = attr(instrument, BW_NAME("underlying_symbol"));
    PyObject *entry = PyObject_GetItem(info.ptr(), symbol.ptr());
    if (entry != nullptr) return py::reinterpret_steal<py::object>(entry);
    if (!is_key_error()) throw py::error_already_set();
    PyErr_Clear();
    return polmex(self).attr(BW_NAME("get_commission_info"))(instrument);
}

py::object get_share_transformation(py::handle self, py::handle order_book_id) {
    return polmex(self).attr(BW_NAME("get_share_transformation"))(order_book_id);
}

py::object get_futures_trading_parameters(py::handle self, py::handle instrument, py::handle dt) {
    return polmex(self).attr(BW_NAME("get_futures_trading_parameters"))(instrument, dt);
}

// ---------------------------------------------------------------- current-day filter

// The current day of a query: futures keep the records of the trading day of `dt` (by `trading_date`),
// the others those stamped from the start of `dt`'s calendar day on (by `datetime`).
struct DayFilter {
    bool by_trading_date;
    py::object bound;  // an int
};

DayFilter day_filter(py::handle self, py::handle instrument, py::handle dt) {
    if (bw::equals(attr(instrument, BW_NAME("type")), BW_NAME("Future"))) {
        py::object day = polmex(self).attr(BW_NAME("get_future_trading_date"))(dt);
        const std::int64_t n = to_int64(attr(day, BW_NAME("year"))) * 10000 +
                               to_int64(attr(day, BW_NAME("month"))) * 100 + to_int64(attr(day, BW_NAME("day")));
        return {true, py::int_(n)};
    }
    py::dict midnight;
    midnight["hour"] = 0;
    midnight["minute"] = 0;
    midnight["second"] = 0;
    py::object start = steal(PyObject_Call(attr(dt, BW_NAME("replace")).ptr(), py::tuple().ptr(), midnight.ptr()));
    return {false, global(BW_NAME("convert_dt_to_int"))(start)};
}

py::list filter_records(py::handle records, const DayFilter &f) {
    py::list kept;
    py::handle key = f.by_trading_date ? BW_NAME("trading_date") : BW_NAME("datetime");
    const int op = f.by_trading_date ? Py_EQ : Py_GE;
    // plain ints of 64 bits are compared here; anything else as Python compares it
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(f.bound.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
    const bool plain_bound = PyLong_CheckExact(f.bound.ptr()) && overflow == 0;
    for (py::handle record : records) {
        py::object value = item(record, key);
        int keep = -2;
        if (plain_bound && PyLong_CheckExact(value.ptr())) {
            const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);  // no error for an int
            if (overflow == 0) keep = op == Py_EQ ? v == bound : v >= bound;
        }
        if (keep == -2) keep = PyObject_RichCompareBool(value.ptr(), f.bound.ptr(), op);
        if (keep < 0) throw py::error_already_set();
        if (keep && PyList_Append(kept.ptr(), record.ptr()) < 0) throw py::error_already_set();
    }
    return kept;
}

py::object filter_out(py::handle self, py::handle instrument, py::handle dt, py::handle bars) {
    return filter_records(bars, day_filter(self, instrument, dt));
}

py::object redis_history(py::handle self, py::handle instrument, py::handle bars_needed, py::handle dt) {
    py::object id = redis_id(self, instrument, dt);
    if (id.is_none()) return py::list();
    return reader(self).attr(BW_NAME("history"))(id, bars_needed);
}

// ---------------------------------------------------------------- ticks

py::object redis_ticks_history(py::handle self, py::handle instrument, py::handle ticks_needed, py::handle dt) {
    py::object id = redis_id(self, instrument, dt);
    if (id.is_none()) return py::list();
    return reader(self).attr(BW_NAME("history_ticks"))(id, ticks_needed);
}

py::object date_time_of(const core::DateTimeFields &f) {
    // each field as a C int, as the datetime constructor takes it; one test for the seven
    const auto outside = [](std::int64_t v) {
        return (static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(std::int64_t{INT_MIN})) >> 32;
    };
    if ((outside(f.year) | outside(f.month) | outside(f.day) | outside(f.hour) | outside(f.minute) |
         outside(f.second) | outside(f.microsecond)) != 0) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        throw py::error_already_set();
    }
    return steal(PyDateTime_FromDateAndTime(static_cast<int>(f.year), static_cast<int>(f.month),
                                            static_cast<int>(f.day), static_cast<int>(f.hour),
                                            static_cast<int>(f.minute), static_cast<int>(f.second),
                                            static_cast<int>(f.microsecond)));
}

py::object convert_tick_datetime(py::handle date, py::handle time) {
    return date_time_of(core::split_date_time(to_int64(date), to_int64(time)));
}

// o[key] as a new reference, or nullptr when the key is missing (KeyError); other errors propagate.
PyObject *lookup_ref(PyObject *o, PyObject *key) {
    if (PyDict_CheckExact(o)) {
        PyObject *v = PyDict_GetItemWithError(o, key);
        if (v != nullptr) return Py_NewRef(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    PyObject *v = PyObject_GetItem(o, key);
    if (v != nullptr) return v;
    if (!is_key_error()) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
}

py::object lookup(py::handle o, py::handle key) {
    return py::reinterpret_steal<py::object>(lookup_ref(o.ptr(), key.ptr()));
}

// The tick records to build, each with its "date" and its "time" as read once (the loop never writes them);
// time is null when either is missing, and the record is then stamped by its millisecond "datetime".
class TickRecords {
  public:
    TickRecords() = default;
    TickRecords(const TickRecords &) = delete;
    TickRecords &operator=(const TickRecords &) = delete;
    ~TickRecords() {
        for (const Entry &e : entries_) {
            Py_DECREF(e.record);
            Py_XDECREF(e.date);
            Py_XDECREF(e.time);
        }
    }

    struct Entry {
        PyObject *record, *date, *time;  // new references; date and time may be null
        bool plain;                      // date and time are ints of 64 bits, converted below
        std::int64_t date_number, time_number;
    };

    // The record's stamp keys, read; the caller then keeps the entry or drops it.
    Entry &read(PyObject *record) {
        entries_.push_back({Py_NewRef(record), nullptr, nullptr, false, 0, 0});
        Entry &e = entries_.back();
        e.date = lookup_ref(record, BW_NAME("date").ptr());
        if (e.date != nullptr) e.time = lookup_ref(record, BW_NAME("time").ptr());
        if (e.time != nullptr && PyLong_CheckExact(e.date) && PyLong_CheckExact(e.time)) {
            int date_overflow = 0, time_overflow = 0;  // no error for an int
            e.date_number = PyLong_AsLongLongAndOverflow(e.date, &date_overflow);
            e.time_number = PyLong_AsLongLongAndOverflow(e.time, &time_overflow);
            e.plain = date_overflow == 0 && time_overflow == 0;
        }
        return e;
    }

    void drop_last() {
        const Entry &e = entries_.back();
        Py_DECREF(e.record);
        Py_XDECREF(e.date);
        Py_XDECREF(e.time);
        entries_.pop_back();
    }

    void reserve(std::size_t n) { entries_.reserve(n); }
    const std::vector<Entry> &entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// Every item of an iterable, the items of a list without an iterator.
template <class F>
void for_each_item(py::handle items, F &&f) {
    if (PyList_CheckExact(items.ptr())) {
        // by index: the list may change size under code that f runs
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            f(item.ptr());
        }
        return;
    }
    for (py::handle item : items) f(item.ptr());
}

// a >= b as Python compares them; plain ints of 64 bits in C.
bool at_least(PyObject *a, PyObject *b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &oa), y = PyLong_AsLongLongAndOverflow(b, &ob);
        if (oa == 0 && ob == 0) return x >= y;
    }
    const int r = PyObject_RichCompareBool(a, b, Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Ticks of instruments other than futures: a record stamped by date and time is of the day when its date is
// dt's date or later; one stamped by a millisecond datetime when that is at or after dt's midnight.
void read_ticks_of_day(py::handle records, py::handle dt, TickRecords &out) {
    const std::int64_t day = to_int64(attr(dt, BW_NAME("year"))) * 10000 + to_int64(attr(dt, BW_NAME("month"))) * 100 +
                             to_int64(attr(dt, BW_NAME("day")));
    py::int_ day_number(day);
    py::object midnight = steal(PyNumber_Multiply(day_number.ptr(), py::int_(1000000000).ptr()));
    for_each_item(records, [&](PyObject *record) {
        const TickRecords::Entry &e = out.read(record);
        const bool keep = e.plain             ? e.date_number >= day
                          : e.time != nullptr ? at_least(e.date, day_number.ptr())
                                              : at_least(item(record, BW_NAME("datetime")).ptr(), midnight.ptr());
        if (!keep) out.drop_last();
    });
}

void set_item(PyObject *o, PyObject *key, PyObject *value) {
    const int r = PyDict_CheckExact(o) ? PyDict_SetItem(o, key, value) : PyObject_SetItem(o, key, value);
    if (r < 0) throw py::error_already_set();
}

// record[plural] = record.get(singular, [])
void copy_quotes(PyObject *record, py::handle plural, py::handle singular) {
    if (PyDict_CheckExact(record)) {
        PyObject *value = PyDict_GetItemWithError(record, singular.ptr());  // borrowed, held by the record
        if (value != nullptr) {
            if (PyDict_SetItem(record, plural.ptr(), value) < 0) throw py::error_already_set();
            return;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (py::object value = lookup(record, singular)) {
        return set_item(record, plural.ptr(), value.ptr());
    }
    set_item(record, plural.ptr(), py::list().ptr());
}

py::object history_ticks(py::handle self, py::handle instrument, py::handle count, py::handle dt) {
    py::object records = attr(self, BW_NAME("_redis_ticks_history"))(instrument, count, dt);
    TickRecords kept;
    if (PyList_CheckExact(records.ptr())) kept.reserve(static_cast<std::size_t>(PyList_GET_SIZE(records.ptr())));
    if (bw::equals(attr(instrument, BW_NAME("type")), BW_NAME("Future"))) {
        records = attr(self, BW_NAME("_filter_out"))(instrument, dt, records);
        for_each_item(records, [&](PyObject *record) { kept.read(record); });
    } else {
        read_ticks_of_day(records, dt, kept);
    }
    py::object tick_object = global(BW_NAME("TickObject"));
    py::object from_ms = global(BW_NAME("convert_ms_int_to_datetime"));
    const auto &entries = kept.entries();
    py::list ticks(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TickRecords::Entry &e = entries[i];
        PyObject *record = e.record;
        py::object stamp = e.plain             ? date_time_of(core::split_date_time(e.date_number, e.time_number))
                           : e.time != nullptr ? convert_tick_datetime(e.date, e.time)
                                               : from_ms(item(record, BW_NAME("datetime")));
        set_item(record, BW_NAME("datetime").ptr(), stamp.ptr());
        // the engine's tick reads the plural lists; they always come from the singular ones
        copy_quotes(record, BW_NAME("asks"), BW_NAME("ask"));
        copy_quotes(record, BW_NAME("bids"), BW_NAME("bid"));
        copy_quotes(record, BW_NAME("ask_vols"), BW_NAME("ask_vol"));
        copy_quotes(record, BW_NAME("bid_vols"), BW_NAME("bid_vol"));
        PyObject *args[] = {instrument.ptr(), record};
        PyList_SET_ITEM(ticks.ptr(), static_cast<Py_ssize_t>(i),
                        steal(PyObject_Vectorcall(tick_object.ptr(), args, 2, nullptr)).release().ptr());
    }
    return ticks;
}

// ---------------------------------------------------------------- daily bars from the snapshot

py::object get_item(py::handle obj, py::handle key, py::handle fallback) {
    try {
        if (bw::equals(key, BW_NAME("close"))) return item(obj, BW_NAME("last"));
        if (bw::equals(key, BW_NAME("datetime"))) {
            py::object text = steal(PyObject_Str(item(obj, BW_NAME("datetime")).ptr()));
            py::object head = steal(PyUnicode_Substring(text.ptr(), 0, 14));
            return steal(PyLong_FromUnicodeObject(head.ptr(), 10));
        }
        return item(obj, key);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::reinterpret_borrow<py::object>(fallback);
    }
}

py::object append_snapshot(py::handle self, py::handle bars, py::handle fields, py::handle snapshot) {
    if (!bw::truthy(snapshot)) return py::reinterpret_borrow<py::object>(bars);
    const Py_ssize_t n = py::len(bars);
    py::object result = st().np_empty(n, attr(bars, BW_NAME("dtype")));
    // the window moves one day forward: the oldest bar falls out
    py::object head = steal(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
    py::object tail = steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    if (PyObject_SetItem(result.ptr(), head.ptr(), item(bars, tail).ptr()) < 0) throw py::error_already_set();
    py::object record = attr(snapshot, BW_NAME("_tick_dict"));
    py::object get = attr(self, BW_NAME("_get_item"));
    py::float_ missing(nan());
    py::object last;
    if (PyUnicode_Check(fields.ptr())) {
        last = get(record, fields, missing);
    } else {
        py::list values;
        for (py::handle name : attr(attr(bars, BW_NAME("dtype")), BW_NAME("names"))) values.append(get(record, name, missing));
        last = py::tuple(values);
    }
    if (PyObject_SetItem(result.ptr(), py::int_(-1).ptr(), last.ptr()) < 0) throw py::error_already_set();
    return result;
}

// ---------------------------------------------------------------- bar history

py::object wrapped_history(py::handle self, py::handle instrument, py::handle bar_count, py::handle frequency,
                           py::handle fields, py::handle end, py::handle skip_suspended, py::handle include_now,
                           py::handle adjust_type, py::handle adjust_orig) {
    py::dict kw;
    kw["skip_suspended"] = skip_suspended;
    kw["include_now"] = include_now;
    kw["adjust_type"] = adjust_type;
    kw["adjust_orig"] = adjust_orig;
    py::object fn = polmex(self).attr(BW_NAME("history_bars"));
    py::object args = py::make_tuple(instrument, bar_count, frequency, fields, end);
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

// Minutes per bar of a minute frequency; the text must be <digits>"m" with a positive number.
std::int64_t minutes_of(py::handle frequency) {
    if (is_text(frequency, "1w")) {
        // weekly bars are not served at all: refused before anything is read
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }
    std::int64_t minutes = 0;
    bool ok = PyUnicode_Check(frequency.ptr());
    if (ok) {
        const std::string_view text = bw::utf8_view(frequency);
        ok = text.size() >= 2 && text.size() <= 10 && text.back() == 'm';
        for (std::size_t i = 0; ok && i + 1 < text.size(); ++i) {
            ok = text[i] >= '0' && text[i] <= '9';
            minutes = minutes * 10 + (text[i] - '0');
        }
        ok = ok && minutes > 0;
    }
    if (!ok)
        throw py::value_error("unsupported frequency " + py::repr(frequency).cast<std::string>() +
                              ": expected \"1d\" or a number of minutes such as \"1m\" or \"5m\"");
    return minutes;
}

std::int64_t checked_bar_count(py::handle bar_count) {
    py::object n = steal(PyNumber_Index(bar_count.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // a count of 0 would read the whole Redis list and keep every bar
    if (overflow < 0 || (overflow == 0 && v < 1))
        throw py::value_error("bar_count must be at least 1, got " + py::repr(bar_count).cast<std::string>());
    return overflow > 0 ? LLONG_MAX : v;
}

void check_fields(py::handle fields) {
    if (fields.is_none())
        throw py::value_error("fields must name the columns at minute frequencies; None is only taken at \"1d\"");
}

// The current day's columns: the names of `fields` in order, then "datetime" when it is not among them.
py::list column_names(py::handle fields) {
    py::list names;
    if (PyUnicode_Check(fields.ptr())) names.append(fields);
    else names = steal(PySequence_List(fields.ptr()));
    const int has = PySequence_Contains(names.ptr(), BW_NAME("datetime").ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) names.append(BW_NAME("datetime"));
    return names;
}

py::object record_type(py::handle names) {
    py::list layout;
    for (py::handle name : names) layout.append(py::make_tuple(name, is_text(name, "datetime") ? "<u8" : "<f8"));
    return st().np_dtype(layout);
}

class Buffer {
  public:
    Buffer(py::handle array, bool writable) {
        if (PyObject_GetBuffer(array.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) < 0)
            throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    std::byte *data() const { return static_cast<std::byte *>(view_.buf); }

  private:
    Py_buffer view_{};
};

// u8 `datetime` values: integers in [0, 2^64) only; anything else is refused, never wrapped.
std::uint64_t datetime_value(py::handle v) {
    if (!PyLong_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "a bar's datetime must be an integer, not %.100s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(v.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// A bar field as a float column takes it: null is NaN, numeric text is read as float() reads it.
double field_value(py::handle v) {
    if (v.is_none()) return nan();
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (PyUnicode_Check(v.ptr())) {
        py::object f = steal(PyFloat_FromString(v.ptr()));
        return PyFloat_AS_DOUBLE(f.ptr());
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The kept records of the day as rows: the dates first (a date may be dropped as suspended), the cells after.
struct DayBars {
    feed::BarRows rows;
    py::list records;       // dict reads: the kept records, dropped days removed
    bool raw = false;       // the rows came from the raw records
};

void dict_dates(DayBars &day) {
    for (py::handle record : day.records) day.rows.dates.push_back(datetime_value(item(record, BW_NAME("datetime"))) / 1000000u);
}

void dict_cells(DayBars &day, py::handle names) {
    const std::size_t w = static_cast<std::size_t>(py::len(names));
    day.rows.ncols = w;
    day.rows.cells.resize(w * static_cast<std::size_t>(py::len(day.records)));
    std::uint64_t *cell = day.rows.cells.data();
    std::vector<py::object> columns;  // the names, held: a record's item lookup may run Python code
    std::vector<bool> is_datetime;
    for (py::handle name : names) {
        columns.push_back(py::reinterpret_borrow<py::object>(name));
        is_datetime.push_back(is_text(name, "datetime"));
    }
    for (py::handle record : day.records) {
        for (std::size_t j = 0; j < w; ++j) {
            py::object v = item(record, columns[j]);
            if (is_datetime[j]) {
                *cell++ = datetime_value(v);
            } else {
                const double d = field_value(v);
                std::memcpy(cell++, &d, sizeof d);
            }
        }
    }
}

// True when a read of the current day's bars may skip the dicts: the store and the reading steps are the
// classes' own, so the raw records mean exactly what the dicts would.
bool raw_read_allowed(py::handle self, py::handle store) {
    const State &s = st();
    // a backtest never loads the store's module: no store of it can be here then
    py::handle reader_module = PyImport_GetModule(BW_NAME("orvanta_mod_bellwarth_data.redis_reader").ptr());
    if (reader_module.ptr() == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object store_class = attr(py::reinterpret_steal<py::object>(reader_module), BW_NAME("RedisStore"));
    if (reinterpret_cast<PyObject *>(Py_TYPE(store.ptr())) != store_class.ptr()) return false;
    // the class's own method is a C method descriptor of RedisStore; anything put in its place is not
    py::object history = attr(store_class, BW_NAME("history"));
    if (!Py_IS_TYPE(history.ptr(), &PyMethodDescr_Type) ||
        !attr(history, BW_NAME("__objclass__")).is(store_class) ||
        !is_text(attr(history, BW_NAME("__name__")), "history"))
        return false;
    // as Python finds them: a subclass or an instance attribute in their place turns the raw read off
    return bw::is_own_method(self, BW_NAME("_redis_history"), s.own_redis_history) &&
           bw::is_own_method(self, BW_NAME("_filter_out"), s.own_filter_out) &&
           bw::is_own_method(store, BW_NAME("history"), history);
}

// The same LRANGE as the store's, its records parsed straight into rows. False: read through the dicts.
bool read_raw(py::handle self, py::handle instrument, py::handle bars_needed, py::handle dt,
              py::handle names, DayBars &day) {
    py::object store = reader(self);
    if (!raw_read_allowed(self, store)) return false;
    py::object id = redis_id(self, instrument, dt);
    py::object reply = py::none();  // no dominant contract: no Redis read
    if (!id.is_none())
        reply = attr(store, BW_NAME("_redis")).attr(BW_NAME("lrange"))(id, bw::negated_count(bars_needed), -1);
    if (!reply.is_none() && !PyList_CheckExact(reply.ptr())) return false;
    // the filter's day is asked for as the dict read asks for it, records or not
    DayFilter f = day_filter(self, instrument, dt);
    day.raw = true;
    if (reply.is_none()) return true;
    feed::BarQuery q;
    q.by_trading_date = f.by_trading_date;
    int overflow = 0;
    q.bound = PyLong_AsLongLongAndOverflow(f.bound.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return false;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) return false;
        if (is_text(name, "datetime")) q.datetime_column = q.columns.size();
        q.columns.emplace_back(bw::utf8_view(name));
    }
    // the read runs without the GIL: a copy of the list holds the bytes, whatever another thread does
    // to a list that the client shares
    py::list held = steal(PyList_GetSlice(reply.ptr(), 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_GET_SIZE(held.ptr());
    std::vector<std::string_view> texts;
    texts.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *raw = PyList_GET_ITEM(held.ptr(), i);
        if (!PyBytes_CheckExact(raw)) return false;
        texts.emplace_back(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
    }
    feed::ReadStatus status;
    {
        py::gil_scoped_release unlocked;
        status = feed::read_bar_records(texts, q, day.rows);
    }
    return status == feed::ReadStatus::ok;
}

// The raw bar read on its own, for the fuzz target that holds it against json.loads: the rows of
// `records` (bytes, as LRANGE answers them) for `columns`, each (values, trading_date, date number), or
// None where the read hands the list to the dict read.
py::object read_bar_rows(py::handle records, py::handle columns, py::handle by_trading_date, py::handle bound) {
    feed::BarQuery q;
    q.by_trading_date = bw::truthy(by_trading_date);
    q.bound = py::cast<std::int64_t>(bound);
    bool has_datetime = false;
    for (py::handle name : columns) {
        if (is_text(name, "datetime")) {
            q.datetime_column = q.columns.size();
            has_datetime = true;
        }
        q.columns.emplace_back(bw::utf8_view(name));
    }
    if (!has_datetime) throw py::value_error("the columns must name \"datetime\"");
    std::vector<std::string_view> texts;
    py::list held = steal(PySequence_List(records.ptr()));
    for (py::handle raw : held) {
        if (!PyBytes_CheckExact(raw.ptr())) throw py::type_error("records must be bytes");
        texts.emplace_back(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    }
    feed::BarRows rows;
    feed::ReadStatus status;
    {
        py::gil_scoped_release unlocked;
        status = feed::read_bar_records(texts, q, rows);
    }
    if (status != feed::ReadStatus::ok) return py::none();
    py::list out;
    for (std::size_t r = 0; r < rows.rows(); ++r) {
        py::tuple values(q.columns.size());
        for (std::size_t j = 0; j < q.columns.size(); ++j) {
            const std::uint64_t cell = rows.cells[r * rows.ncols + j];
            if (j == q.datetime_column) {
                values[j] = py::int_(cell);
            } else {
                double v;
                std::memcpy(&v, &cell, sizeof v);
                values[j] = py::float_(v);
            }
        }
        out.append(py::make_tuple(values, rows.trading_dates[r], rows.dates[r]));
    }
    return out;
}

py::object history_bars_impl(py::handle self, py::handle instrument, py::handle bar_count, py::handle frequency,
                             py::handle fields, py::handle dt, py::handle skip_suspended, py::handle include_now,
                             py::handle adjust_type, py::handle adjust_orig) {
    const std::int64_t count = checked_bar_count(bar_count);
    check_fields(fields);
    const std::int64_t resample = minutes_of(frequency);
    auto whole_from_wrapped = [&]() {
        return wrapped_history(self, instrument, bar_count, frequency, fields, dt, skip_suspended, include_now,
                               adjust_type, adjust_orig);
    };
    py::object source = polmex(self);
    py::object order_book_id = attr(instrument, BW_NAME("order_book_id"));
    if (bw::truthy(skip_suspended)) {
        py::list today;
        today.append(attr(dt, BW_NAME("date"))());
        if (bw::truthy(item(source.attr(BW_NAME("is_suspended"))(order_book_id, today), py::int_(0))))
            return whole_from_wrapped();
    }
    py::object bars_needed = resample == 1 ? py::reinterpret_borrow<py::object>(bar_count) : py::int_(1000);
    py::list names = column_names(fields);

    DayBars day;
    if (!read_raw(self, instrument, bars_needed, dt, names, day)) {
        day.rows.clear();
        day.raw = false;
        py::object records = attr(self, BW_NAME("_redis_history"))(instrument, bars_needed, dt);
        day.records = steal(PySequence_List(attr(self, BW_NAME("_filter_out"))(instrument, dt, records).ptr()));
        dict_dates(day);
    }

    // days the service reports suspended are dropped, one lookup per distinct date
    std::vector<std::uint64_t> suspended;
    for (std::uint64_t d : feed::distinct(day.rows.dates)) {
        py::list one;
        one.append(py::int_(d));
        if (bw::truthy(item(source.attr(BW_NAME("is_suspended"))(order_book_id, one), py::int_(0)))) suspended.push_back(d);
    }
    if (!day.raw && !suspended.empty()) {
        py::list kept;
        std::size_t i = 0;
        for (py::handle record : day.records) {
            if (!std::binary_search(suspended.begin(), suspended.end(), day.rows.dates[i++])) kept.append(record);
        }
        day.records = kept;
    }
    feed::drop_dates(day.rows, suspended);
    if (day.rows.rows() == 0) return whole_from_wrapped();

    py::object first_trading_date =
        day.raw ? py::object(py::int_(day.rows.trading_dates[0])) : item(day.records[0], BW_NAME("trading_date"));
    py::object start_dt = source.attr(BW_NAME("get_previous_trading_date"))(steal(PyObject_Str(first_trading_date.ptr())));

    if (!day.raw) dict_cells(day, names);
    const std::size_t n = day.rows.rows();
    py::object bars = st().np_empty(n, record_type(names));
    {
        Buffer out(bars, true);
        if (n > 0) std::memcpy(out.data(), day.rows.cells.data(), day.rows.cells.size() * 8);
    }
    if (resample != 1) {
        py::object resample_bars = global(BW_NAME("bar_resampler")).attr(BW_NAME("resample_bars"));
        py::dict kw;
        kw["include_last"] = include_now;
        py::object args = py::make_tuple(instrument, bars, names, py::int_(resample));
        bars = steal(PyObject_Call(resample_bars.ptr(), args.ptr(), kw.ptr()));
    }

    // the columns named by `fields`, in the caller's order, of the newest bar_count bars; packed
    const std::size_t have = static_cast<std::size_t>(py::len(bars));
    const std::size_t take = static_cast<std::uint64_t>(count) < have ? static_cast<std::size_t>(count) : have;
    bars = st().np_ascontiguousarray(bars);
    py::object src_type = attr(bars, BW_NAME("dtype"));
    py::object src_fields = attr(src_type, BW_NAME("fields"));
    const bool single = PyUnicode_Check(fields.ptr());
    py::list wanted;
    if (single) wanted.append(fields);
    else wanted = steal(PySequence_List(fields.ptr()));
    std::vector<feed::ColumnCopy> copies;
    py::list layout;
    std::size_t offset = 0;
    py::object out_type;
    for (py::handle name : wanted) {
        py::object entry = item(src_fields, name);
        py::object column_type = item(entry, py::int_(0));
        const std::size_t size = attr(column_type, BW_NAME("itemsize")).cast<std::size_t>();
        copies.push_back({item(entry, py::int_(1)).cast<std::size_t>(), offset, size});
        offset += size;
        layout.append(py::make_tuple(name, column_type));
        out_type = column_type;
    }
    if (!single) out_type = st().np_dtype(layout);
    py::object result = st().np_empty(take, out_type);
    if (take > 0) {
        Buffer src(bars, false);
        Buffer dst(result, true);
        feed::copy_columns(src.data(), attr(src_type, BW_NAME("itemsize")).cast<std::size_t>(), have - take, take,
                           copies, dst.data(), offset);
    }
    if (take >= static_cast<std::size_t>(count)) return result;
    py::object older = wrapped_history(self, instrument, py::int_(static_cast<std::int64_t>(count - take)), frequency,
                                       fields, start_dt, skip_suspended, include_now, adjust_type, adjust_orig);
    if (older.is_none()) return result;
    return st().np_concatenate(py::make_tuple(older, result));
}

bool names_limit(py::handle fields) {
    if (PyUnicode_Check(fields.ptr())) return is_text(fields, "limit_up") || is_text(fields, "limit_down");
    for (const char *name : {"limit_up", "limit_down"}) {
        const int has = PySequence_Contains(fields.ptr(), py::str(name).ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return true;
    }
    return false;
}

py::object history_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle frequency,
                        py::handle fields, py::handle dt, py::handle skip_suspended, py::handle include_now,
                        py::handle adjust_type, py::handle adjust_orig) {
    if (bw::equals(frequency, BW_NAME("1d"))) {
        checked_bar_count(bar_count);
        py::object trading_day = global(BW_NAME("Environment")).attr(BW_NAME("get_instance"))().attr(BW_NAME("trading_dt"));
        py::object end = polmex(self).attr(BW_NAME("get_previous_trading_date"))(trading_day);
        py::object bars = wrapped_history(self, instrument, bar_count, frequency, fields, end, skip_suspended,
                                          include_now, adjust_type, adjust_orig);
        // the snapshot only moves a window forward: no window, nothing to move
        if (!bw::truthy(include_now) || bars.is_none()) return bars;
        py::object snapshot = attr(self, BW_NAME("current_snapshot"))(instrument, "1m", dt);
        return attr(self, BW_NAME("_append_snapshot"))(bars, fields, snapshot);
    }
    checked_bar_count(bar_count);
    check_fields(fields);
    minutes_of(frequency);
    py::object history = attr(self, BW_NAME("_history_bars"));
    if (is_text(frequency, "1m") && names_limit(fields)) {
        // the limit records always carry these six, whatever the caller named
        py::list six;
        for (const char *name : {"datetime", "low", "open", "high", "volume", "close"}) six.append(py::str(name));
        py::object bars = history(instrument, bar_count, frequency, six, dt, skip_suspended, include_now,
                                  adjust_type, adjust_orig);
        py::object with_limits = attr(self, BW_NAME("add_limit_fields"))(instrument, dt, adjust_type, bars);
        if (PyUnicode_Check(fields.ptr()) && !with_limits.is_none())
            return st().np_ascontiguousarray(item(with_limits, fields));
        return with_limits;
    }
    return history(instrument, bar_count, frequency, fields, dt, skip_suspended, include_now, adjust_type,
                   adjust_orig);
}

// ---------------------------------------------------------------- limit prices of 1-minute bars

std::int64_t date_number(py::handle d) {
    return to_int64(attr(d, BW_NAME("year"))) * 10000 + to_int64(attr(d, BW_NAME("month"))) * 100 +
           to_int64(attr(d, BW_NAME("day")));
}

py::object date_of_number(std::int64_t n) {
    return steal(PyDate_FromDate(static_cast<int>(n / 10000), static_cast<int>(n / 100 % 100), static_cast<int>(n % 100)));
}

// A column of the input bars as a contiguous, aligned array of the given type (its values are read as
// numbers of that type: a field of packed records, or a single value, may be contiguous yet unaligned).
py::object column(py::handle bars, const char *name, const char *type) {
    return st().np_require(item(bars, py::str(name)), type, "CA");
}

py::object add_limit_fields(py::handle self, py::handle instrument, py::handle day, py::handle adjust_type,
                            py::handle bars) {
    // no bars asked for: nothing to add limits to, and no day bars are requested
    if (bars.is_none()) return py::none();
    py::object env = global(BW_NAME("Environment")).attr(BW_NAME("get_instance"))();
    const std::int64_t current = date_number(attr(env, BW_NAME("trading_dt")));
    py::object source = polmex(self);

    py::object datetimes = column(bars, "datetime", "<u8");
    py::object lows = column(bars, "low", "<f8"), opens = column(bars, "open", "<f8"),
               highs = column(bars, "high", "<f8"), volumes = column(bars, "volume", "<f8"),
               closes = column(bars, "close", "<f8");
    const std::size_t n = static_cast<std::size_t>(py::len(datetimes));
    Buffer dt_buf(datetimes, false);
    const auto *stamps = reinterpret_cast<const std::uint64_t *>(dt_buf.data());

    // Futures bars belong to the trading date of their date-time (a night session to the next one), so they
    // are mapped per distinct (date, hour); other bars per calendar date.
    const bool future = bw::equals(attr(instrument, BW_NAME("type")), BW_NAME("Future"));
    const feed::KeyIndex keys = feed::index_keys(stamps, n, future ? 10000u : 1000000u);
    const std::size_t distinct_dates = future ? feed::index_keys(stamps, n, 1000000u).keys.size() : keys.keys.size();
    std::vector<std::int64_t> trading(keys.keys.size());
    py::object oldest;
    std::int64_t oldest_number = 0;
    py::object proxy_previous = attr(env, BW_NAME("data_proxy")).attr(BW_NAME("get_previous_trading_date"));
    py::object future_date = source.attr(BW_NAME("get_future_trading_date"));
    for (std::size_t k = 0; k < keys.keys.size(); ++k) {
        const std::uint64_t key = keys.keys[k];
        py::object answer;
        if (future) {
            const auto d = static_cast<std::int64_t>(key / 100), hour = static_cast<std::int64_t>(key % 100);
            answer = future_date(date_time_of({d / 10000, d / 100 % 100, d % 100, hour, 0, 0, 0}));
        } else {
            py::dict kw;
            kw["n"] = 0;
            py::object args = py::make_tuple(py::str(std::to_string(key * 1000000u)));
            answer = steal(PyObject_Call(proxy_previous.ptr(), args.ptr(), kw.ptr()));
        }
        trading[k] = date_number(answer);
        if (!oldest || trading[k] < oldest_number) {
            oldest = answer;
            oldest_number = trading[k];
        }
    }
    // A stock's history skips its suspended days, so its dates may reach further back than as many trading
    // days: ask for every trading day from the oldest one on.
    std::size_t count = distinct_dates;
    if (oldest) {
        const std::size_t span = static_cast<std::size_t>(py::len(source.attr(BW_NAME("get_trading_dates"))(oldest, day)));
        if (span > count) count = span;
    }
    py::object table = source.attr(BW_NAME("_get_day_bars"))(instrument, py::int_(count), day, adjust_type);

    std::vector<std::pair<std::int64_t, std::pair<double, double>>> limits;  // by trading date, later rows win
    if (!table.is_none() && py::len(table) > 0) {
        // the rows' dates as days since the epoch: one conversion for the whole index, of the calendar
        // dates the rows show (NumPy would take a zoned index's dates in UTC, the day before in Shanghai)
        py::object index = attr(table, BW_NAME("index"));
        if (py::hasattr(index, BW_NAME("tz")) && !index.attr(BW_NAME("tz")).is_none()) index = index.attr(BW_NAME("tz_localize"))(py::none());
        py::object days = st().np_ascontiguousarray(
            st().np_ascontiguousarray(index, py::arg("dtype") = "datetime64[D]").attr(BW_NAME("view"))("<i8"));
        py::object ups = column(table, "limit_up", "<f8"), downs = column(table, "limit_down", "<f8");
        const std::size_t rows = static_cast<std::size_t>(py::len(days));
        for (const py::object &limit : {ups, downs}) {
            // a label the frame holds twice selects a table: its values are not one per row
            if (py::cast<int>(attr(limit, BW_NAME("ndim"))) != 1 || static_cast<std::size_t>(py::len(limit)) != rows)
                throw py::value_error("the day bars must hold one \"limit_up\" and one \"limit_down\" value a row");
        }
        Buffer db(days, false), ub(ups, false), lb(downs, false);
        const auto *d = reinterpret_cast<const std::int64_t *>(db.data());
        const auto *up = reinterpret_cast<const double *>(ub.data());
        const auto *down = reinterpret_cast<const double *>(lb.data());
        for (std::size_t i = 0; i < rows; ++i) limits.push_back({feed::date_number_of_days(d[i]), {up[i], down[i]}});
        std::stable_sort(limits.begin(), limits.end(), [](auto &a, auto &b) { return a.first < b.first; });
    }
    auto find = [&](std::int64_t date) -> const std::pair<double, double> * {
        auto it = std::upper_bound(limits.begin(), limits.end(), date,
                                   [](std::int64_t v, const auto &e) { return v < e.first; });
        if (it == limits.begin() || (it - 1)->first != date) return nullptr;
        return &(it - 1)->second;
    };

    std::pair<double, double> today{nan(), nan()};
    bool has_today = false;
    for (std::int64_t t : trading) has_today = has_today || t == current;
    if (has_today) {
        // the current day's limits are the snapshot's; without a snapshot they are missing (NaN)
        py::object snapshot = attr(self, BW_NAME("current_snapshot"))(instrument, "1m", day);
        if (!snapshot.is_none())
            today = {field_value(item(snapshot, BW_NAME("limit_up"))), field_value(item(snapshot, BW_NAME("limit_down")))};
    }
    std::vector<double> key_up(keys.keys.size()), key_down(keys.keys.size());
    for (std::size_t k = 0; k < keys.keys.size(); ++k) {
        const std::pair<double, double> *entry = trading[k] == current ? &today : find(trading[k]);
        if (entry == nullptr) {
            PyErr_SetObject(PyExc_KeyError, date_of_number(trading[k]).ptr());
            throw py::error_already_set();
        }
        key_up[k] = entry->first;
        key_down[k] = entry->second;
    }

    py::object result = st().np_empty(n, st().limit_type);
    if (n > 0) {
        Buffer lo(lows, false), op(opens, false), hi(highs, false), vo(volumes, false), cl(closes, false);
        Buffer out(result, true);
        auto f64 = [](const Buffer &b) { return reinterpret_cast<const double *>(b.data()); };
        feed::fill_limit_records({stamps, f64(lo), f64(op), f64(hi), f64(vo), f64(cl)}, n, keys.index.data(),
                                 key_up.data(), key_down.data(), out.data());
    }
    return result;
}

}  // namespace

BW_MODULE(paper_source, m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    py::module_ np = py::module_::import("numpy");
    py::object series = bw::import_name("pandas", "Series");
    m.doc() = "PTDataSource: data-service history joined with the current day from the Redis feed.";
    m.attr("AbstractDataSource") = bw::import_name("orvanta.interface", "AbstractDataSource");
    m.attr("PolmexDataSource") =
        bw::import_name("orvanta_mod_bellwarth_data.data_sources.polmex_source", "PolmexDataSource");
    m.attr("bar_resampler") = py::module_::import("orvanta_mod_bellwarth_data.data_sources.bar_resampler");
    m.attr("polmexc") = py::module_::import("polmexc");
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("TickObject") = bw::import_name("orvanta.model.tick", "TickObject");
    m.attr("BaseDataSource") = bw::import_name("orvanta.data.base_data_source", "BaseDataSource");
    for (const char *name : {"convert_dt_to_int", "convert_int_to_datetime", "convert_ms_int_to_datetime"})
        m.attr(name) = bw::import_name("orvanta.utils.datetime_func", name);
    bw::init_state<State>(State{m, np.attr("empty"), np.attr("dtype"), np.attr("concatenate"),
                                np.attr("ascontiguousarray"), np.attr("require"), series, py::none(), py::none(),
                                py::none()});

    bw::def<&read_bar_rows>(m, "_read_bar_rows", "(records, columns, by_trading_date, bound)",
                            "The current day's rows of raw bar records (bytes) as the raw read makes them: "
                            "(values, trading_date, date number) each; None where it leaves them to the dict read.");

    py::list min_fields;
    for (const char *name : {"datetime", "low", "open", "high", "volume", "close", "limit_up", "limit_down"})
        min_fields.append(py::make_tuple(name, std::string_view(name) == "datetime" ? "<u8" : "<f8"));
    st().limit_type = st().np_dtype(min_fields);
    // a new list: the engine's own stays as it is
    py::list auction_fields = steal(PySequence_List(m.attr("BaseDataSource").attr("OPEN_AUCTION_BAR_FIELDS").ptr()));
    auction_fields.append("last");

    py::object cls =
        bw::ClassBuilder(m, "PTDataSource", py::make_tuple(m.attr("AbstractDataSource")),
                         "The data source of paper and live trading: history from the data service, the current "
                         "trading day from the Redis feed.")
            .attr("future_min_field_type_list", min_fields)
            .init<&source_init>("(self, redis_reader, future_info)",
                                "redis_reader: the run's RedisStore; future_info: the custom futures commission and "
                                "margin settings, by underlying symbol.")
            .def<&get_dividend>("get_dividend", "(self, instrument)", "The data service's dividends of the instrument.")
            .def<&get_trading_minutes_for>("get_trading_minutes_for", "(self, instrument, trading_dt)",
                                           "Not served: raises NotImplementedError.")
            .def<&get_yield_curve>("get_yield_curve", "(self, start_date, end_date, tenor=None)",
                                   "The data service's yield curve of the span.")
            .def<&get_bar>("get_bar", "(self, instrument, dt, frequency='1d')",
                           "The newest 1-minute bar record of the Redis feed when it is stamped at or after dt, else "
                           "None. \"1d\" raises RuntimeError: the current day bar is not served in paper trading.")
            .attr("OPEN_AUCTION_BAR_FIELDS", auction_fields)
            .def<&get_open_auction_bar>("get_open_auction_bar", "(self, instrument, dt)",
                                        "The open-auction fields and \"last\" of the current snapshot as a dict; NaN "
                                        "values when there is no snapshot.")
            .def<&get_settle_price>("get_settle_price", "(self, instrument, date)",
                                    "The settlement price of the Redis feed; NaN when there is none.")
            .def<&filter_out>("_filter_out", "(self, instrument, dt, bars)",
                              "The records of the current trading day, in order: futures by trading_date, others "
                              "stamped from the start of dt's day on.")
            .def_static<&get_item>("_get_item", "(obj, key, default)",
                                   "One field of a snapshot record for a daily bar (\"close\" is \"last\", "
                                   "\"datetime\" its first 14 digits); default when missing.")
            .def<&append_snapshot>("_append_snapshot", "(self, bars, fields, snapshot)",
                                   "The daily bars moved one day forward, the newest built from the snapshot; bars "
                                   "unchanged without a snapshot.")
            .def<&redis_history>("_redis_history", "(self, instrument, bars_needed, dt)",
                                 "The newest bars_needed bar records of the Redis feed (of the dominant contract for "
                                 "a continuous one); [] without a dominant contract.")
            .def<&redis_ticks_history>("_redis_ticks_history", "(self, instrument, ticks_needed, dt)",
                                       "The newest ticks_needed tick records of the Redis feed (of the dominant "
                                       "contract for a continuous one); [] without a dominant contract.")
            .def_static<&convert_tick_datetime>("_convert_tick_datetime", "(date, time)",
                                                "The date-time of a date number and a time number (HHMMSSmmm).")
            .def<&history_ticks>("history_ticks", "(self, instrument, count, dt)",
                                 "The current trading day's ticks among the newest count records of the Redis "
                                 "feed, as TickObjects, oldest first; [] when there is none.")
            .def<&history_bars>("history_bars",
                                "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                                "include_now=False, adjust_type='pre', adjust_orig=None)",
                                "The last bar_count bars: the data service's history joined with the current day's "
                                "Redis bars; None when no source has a bar.")
            .def<&history_bars_impl>("_history_bars",
                                     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended, "
                                     "include_now, adjust_type, adjust_orig)",
                                     "Bar history at a minute frequency.")
            .def_memo<&dominant_future>("_dominant_future", py::int_(512), "(self, underlying_symbol, date)",
                                        "The dominant contract of the underlying symbol on date, or None.")
            .def<&current_snapshot>("current_snapshot", "(self, instrument, frequency, dt)",
                                    "A TickObject of the current Redis snapshot, or None.")
            .def<&get_split>("get_split", "(self, instrument)", "The data service's splits of the instrument.")
            .def<&available_data_range>("available_data_range", "(self, frequency)",
                                        "(2005-01-04, 9999-12-31) for every frequency.")
            .def<&get_commission_info>("get_commission_info", "(self, instrument)",
                                       "The custom futures info of the underlying symbol, else the data service's.")
            .def<&get_share_transformation>("get_share_transformation", "(self, order_book_id)",
                                            "The data service's share transformation of the id.")
            .def<&add_limit_fields>("add_limit_fields", "(self, instrument, day, adjust_type, bars)",
                                    "1-minute bars in the layout future_min_field_type_list, with the limit prices "
                                    "of each bar's trading date (the current one's from the snapshot).")
            .def<&get_futures_trading_parameters>("get_futures_trading_parameters", "(self, instrument, dt)",
                                                  "The data service's futures trading parameters.")
            .finish();
    st().own_redis_history = cls.attr("_redis_history");
    st().own_filter_out = cls.attr("_filter_out");
}
