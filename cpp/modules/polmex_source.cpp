// PolmexDataSource: the engine data source that answers from the market-data service through polmexc.
//
// Construction loads every instrument and the trading calendar once; they are never refreshed during
// the run. Tick sizes are fetched lazily, per id, through a process-wide memo.
//
// Bar arrays are built from the service's price frames column by column: the frame gives each needed
// column once, and the loops over rows (date-time numbers, copies, the split of a span into days, the
// join of day pieces) run in the core without the GIL on large arrays. Calendar questions that the
// engine's mixin answers by binary search over the same calendar are answered here the same way.
#include <pybind11/numpy.h>

#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "bind/sequence.hpp"
#include "core/bar_history.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace core = bw::core;

namespace {

// The groups of one get_instruments answer: (type, ids or None), walked lazily store by store.
struct InstrumentWalk {
    // Maps an instrument type to its store; step() reads a store only when the walk reaches a
    // group of that type.
    py::object stores;        // _instruments_stores
    // Maps an order book id or a symbol to the instrument type whose store holds it. source_init
    // fills it, and plan() uses it both to drop unknown entries and to sort the known ones.
    py::object type_map;      // _ins_id_or_sym_type_map
    py::object id_or_syms;    // None or a collection
    py::object types;         // None or a collection
    // Set by the first step(), so that building the walk touches neither the map nor the stores.
    // The dicts are therefore read as they stand when the answer is first advanced.
    bool planned = false;
    // (type, list of ids) when ids were given, (type, None) when a whole store is wanted. The
    // second member goes to the store's get_instruments unchanged.
    std::vector<std::pair<py::object, py::object>> groups;
    std::size_t next_group = 0;
    py::object current;       // iterator of the current group's store answer, or None

    // Turns the request into groups, one store call each. Without ids there is one group per
    // requested type; with ids the requested types are not looked at, because the map already
    // gives each entry its type.
    void plan() {
        planned = true;
        if (id_or_syms.is_none()) {
            // An empty collection of types counts the same as None and stands for the types of all
            // stores.
            py::object type_list = (!types.is_none() && py::len(types) > 0) ? types : stores.attr(BW_NAME("keys"))();
            for (auto t : type_list) groups.emplace_back(py::reinterpret_borrow<py::object>(t), py::none());
            return;
        }
        // entries the map holds, ordered by type; the sort is stable so one type keeps the given order
        py::list known;
        // An id or symbol that the map does not hold is left out silently, so unknown entries
        // shorten the answer and raise nothing.
        for (auto entry : id_or_syms)
            if (bw::contains(type_map, entry)) known.append(entry);
        // The map's own bound lookup serves as the sort key. It cannot miss, since `known` was
        // filtered through the same map. The types themselves must be orderable, as sorted()
        // compares them.
        py::object by_type = type_map.attr(BW_NAME("__getitem__"));
        py::list ordered = py::module_::import("builtins").attr(BW_NAME("sorted"))(known, py::arg("key") = by_type);
        for (auto entry : ordered) {
            py::object t = type_map[entry];
            // Comparing with the last group alone is enough because the sort has put equal types
            // next to each other. Entries a, b, c of types X, Y, X arrive as a, c, b and give the
            // groups X: [a, c] and Y: [b].
            if (groups.empty() || !bw::equals(groups.back().first, t))
                groups.emplace_back(t, py::list());
            // The cast yields another reference to the same Python list, so the append lands in
            // the list stored in the group and not in a copy.
            groups.back().second.cast<py::list>().append(entry);
        }
    }

    // Gives the next instrument, or nothing at the end. It drains the open iterator first and
    // opens the next group's store answer when that one is used up; groups without a store or with
    // an empty answer are passed over inside the loop.
    std::optional<py::object> step() {
        if (!planned) plan();
        for (;;) {
            if (current) {
                py::handle item = PyIter_Next(current.ptr());
                if (item) return py::reinterpret_steal<py::object>(item);
                // PyIter_Next returns null both at the end of the iterator and on failure; the
                // error indicator tells them apart. Without this test a failing store would look
                // like a short answer.
                if (PyErr_Occurred()) throw py::error_already_set();
                current = py::object();
            }
            if (next_group >= groups.size()) return std::nullopt;
            auto &[type, ids] = groups[next_group++];
            // A requested type may be None or have no store; it then contributes nothing instead
            // of raising a KeyError.
            if (type.is_none() || !bw::contains(stores, type)) continue;
            current = py::iter(stores[type].attr(BW_NAME("get_instruments"))(ids));
        }
    }
};

// What the functions of this module share for the life of the process. The classes and dtypes are
// looked up once at module initialisation; the calendar numbers and day stamps are filled in by
// use. It is reached through st(), which works only after init_state has taken the value over.
struct State {
    py::module_ module;
    py::object pandas;
    py::object tick_size_getter;  // handed to every Instrument
    py::object clear_history;     // the PRE_BEFORE_TRADING listener, bound to its source
    py::object Timestamp, DatetimeIndex, MultiIndex, Series, DataFrame;
    py::object np_dtype, np_hstack;
    py::object COMMISSION_TYPE, FuturesTradingParameters;
    py::object dividend_dtype, split_dtype;
    py::object first_date;        // 2005-01-04, the start of every data range
    // the calendar last asked for, held so that its identity stays meaningful, and its microseconds (shared:
    // a reader keeps the ones it walks while code it calls may convert another source's calendar)
    py::object calendar;
    std::shared_ptr<const std::vector<std::int64_t>> calendar_us;
    // one Timestamp per day key: cache keys then match by identity, without building and comparing stamps
    std::unordered_map<std::int64_t, py::object> day_stamps;
};

State &st() { return bw::state<State>(); }

// Reads a name that the module initialisation has put on the module object. The engine classes,
// the client and the memoised helpers are reached this way, while State holds the pandas and NumPy
// objects.
py::object global(py::handle name) { return bw::global(st().module, name); }

// ---- small helpers --------------------------------------------------------------------------------------

py::object steal(PyObject *p) {
    // Takes over a new reference from the C API. Null means that the call has set a Python error,
    // which is rethrown as a C++ exception, so callers need no null tests of their own. It must
    // not be given a borrowed reference.
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object attr_of(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

py::object item_of(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Calls with positional arguments and an optional dict of keyword arguments. The default empty
// handle passes a null pointer, which PyObject_Call reads as no keywords. The tuple takes its own
// reference to each argument.
py::object call(py::handle fn, std::initializer_list<py::handle> args, py::handle kwargs = py::handle()) {
    py::tuple t(args.size());
    std::size_t i = 0;
    for (py::handle a : args) t[i++] = a;
    return steal(PyObject_Call(fn.ptr(), t.ptr(), kwargs.ptr()));
}

std::size_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// Accepts what has __index__, such as Python and NumPy integers, and raises a TypeError for floats
// instead of cutting them. A value beyond 64 bits raises an OverflowError.
std::int64_t as_int(py::handle o) {
    py::object i = steal(PyNumber_Index(o.ptr()));
    const long long v = PyLong_AsLongLong(i.ptr());
    // -1 is both a legal value and the error return, so the error indicator has to be asked as
    // well.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `o == text` as the Python code compares it; a plain str is compared without a round trip.
bool is_text(py::handle o, const char *text) {
    // Only an exact str takes the short way. A subclass may define its own equality, so it goes
    // through the general comparison like other objects.
    if (PyUnicode_CheckExact(o.ptr())) return PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
    return bw::equals(o, py::str(text));
}

// `not value` / the empty test of a service answer: None, or a table without rows.
bool no_rows(py::handle table) { return table.is_none() || length(table) == 0; }

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Midnight of the day that holds the moment. Floor division matters before 1970: -1 microsecond
// belongs to the day that starts at -86400000000, while plain C++ division would move it to day 0.
std::int64_t floor_day_us(std::int64_t us) { return core::floor_div(us, core::kMicrosPerDay) * core::kMicrosPerDay; }

// ---- date-times as microseconds -------------------------------------------------------------------------

std::int64_t micros_of_fields(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h, std::int64_t mi,
                              std::int64_t s, std::int64_t us) {
    // The fields are folded from hours down. 09:31:00 gives (9 * 60 + 31) * 60 = 34260 seconds, so
    // 34260000000 microseconds are added to the midnight of the day.
    return core::days_from_civil(y, m, d) * core::kMicrosPerDay + ((h * 60 + mi) * 60 + s) * 1000000 + us;
}

// A date or date-time as pandas compares it (a date counts as its midnight); anything else goes through
// pd.Timestamp, as the comparisons of the Python code would.
std::int64_t micros_of_value(py::handle v) {
    PyObject *o = v.ptr();
    // Timestamp has to be tested before datetime: it is a subclass of datetime and would otherwise
    // take the field branch below instead of being read through its nanosecond value.
    const int is_ts = PyObject_IsInstance(o, st().Timestamp.ptr());
    if (is_ts < 0) throw py::error_already_set();
    if (is_ts == 0) {
        // datetime comes before date because each datetime is also a date; in the other order the
        // time of day would be lost. The fields are taken as shown and a time zone on the object
        // is not applied.
        if (PyDateTime_Check(o))
            return micros_of_fields(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                                    PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                                    PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o));
        if (PyDate_Check(o))
            return micros_of_fields(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), 0, 0, 0, 0);
    }
    py::object ts = is_ts ? py::reinterpret_borrow<py::object>(v) : call(st().Timestamp, {v});
    // Timestamp.value counts nanoseconds since 1970.
    const std::int64_t ns = as_int(attr_of(ts, BW_NAME("value")));
    // The missing-time marker is passed on as it is, since dividing it would turn it into an
    // ordinary moment. Other values are floored, so 1500 ns becomes 1 microsecond.
    return ns == core::kNaT ? core::kNaT : core::floor_div(ns, 1000);
}

// The reverse of micros_of_fields. `rest` is never negative because the day is floored, so the
// time of day also comes out right before 1970.
py::object datetime_of_micros(std::int64_t us) {
    const std::int64_t day = core::floor_div(us, core::kMicrosPerDay);
    const std::int64_t rest = us - day * core::kMicrosPerDay;
    const std::int64_t date = core::date_number_of_days(day);
    const std::int64_t sec = rest / 1000000;
    // The date number carries the digits of the date: 20050104 gives 20050104 / 10000 = 2005,
    // 20050104 / 100 % 100 = 1 and 20050104 % 100 = 4.
    return steal(PyDateTime_FromDateAndTime(static_cast<int>(date / 10000), static_cast<int>(date / 100 % 100),
                                            static_cast<int>(date % 100), static_cast<int>(sec / 3600),
                                            static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60),
                                            static_cast<int>(rest % 1000000)));
}

// The date value at midnight that the caches are keyed by (hashes and compares like the datetime).
py::object timestamp_of_micros(std::int64_t us) { return call(st().Timestamp, {datetime_of_micros(us)}); }

// The same, one object per day for the life of the process (a few thousand trading days at most).
py::object day_stamp(std::int64_t us) {
    // The key is the microsecond value as given, without flooring. Callers pass the midnight of a
    // day, otherwise one day would get several stamps.
    auto &stamps = st().day_stamps;
    auto it = stamps.find(us);
    if (it != stamps.end()) return it->second;
    // Bounds the memo. Emptying it costs rebuilt stamps and no correctness: a new stamp of the
    // same day still hashes and compares equal to the one inside an existing cache key.
    if (stamps.size() >= 65536) stamps.clear();
    py::object stamp = timestamp_of_micros(us);
    stamps.emplace(us, stamp);
    return stamp;
}

// A one-dimensional array of n entries. For plain types NumPy leaves the memory uninitialised, so
// the caller has to write each field of each row before handing the array out.
py::array new_array(py::handle dtype, std::size_t n) {
    return py::array(py::reinterpret_borrow<py::dtype>(dtype), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// Borrows the same array without a copy; a non-array raises a TypeError here instead of being
// misread through raw pointers later.
py::array as_array(py::handle o) {
    if (!py::isinstance<py::array>(o)) throw py::type_error("expected a NumPy array");
    return py::reinterpret_borrow<py::array>(o);
}

// The unit of a datetime64 dtype ("<M8[ns]"); false for any other dtype.
bool datetime_unit(const py::dtype &dt, core::TimeUnit &unit) {
    // 'M' is NumPy's kind code for datetime64. Structured, numeric and object types end here.
    if (dt.kind() != 'M') return false;
    const std::string text = py::str(dt.attr(BW_NAME("str")));
    // In "<M8[ns]" the brackets stand at 3 and 6, so the unit is the 6 - 3 - 1 = 2 characters from
    // position 4, "ns". A datetime64 without a unit has no brackets and is refused.
    const auto open = text.find('['), close = text.find(']');
    if (open == std::string::npos || close == std::string::npos) return false;
    return core::time_unit_of(text.data() + open + 1, close - open - 1, unit);
}

// Microseconds of the values of a datetime64 array, or of anything pandas reads as date-times.
std::vector<std::int64_t> micros_of_array(py::handle values);

std::vector<std::int64_t> micros_of_index(py::handle index) {
    auto &s = st();
    py::object idx = py::reinterpret_borrow<py::object>(index);
    const int is_dti = PyObject_IsInstance(idx.ptr(), s.DatetimeIndex.ptr());
    if (is_dti < 0) throw py::error_already_set();
    // Lists, object arrays and other kinds of index are parsed by pandas here; values it cannot
    // read as date-times raise its own error.
    if (!is_dti) idx = call(s.DatetimeIndex, {idx});
    // the wall-clock time is what a datetime number shows
    if (!attr_of(idx, BW_NAME("tz")).is_none()) idx = idx.attr(BW_NAME("tz_localize"))(py::none());
    // asi8 holds the raw integers in the index's own unit. That unit must be read along with them:
    // the same integer means different moments in an index of seconds and in one of nanoseconds.
    py::array i8 = as_array(attr_of(idx, BW_NAME("asi8")));
    core::TimeUnit unit;
    const std::string code = py::str(attr_of(idx, BW_NAME("unit")));
    if (!core::time_unit_of(code.data(), code.size(), unit)) throw py::value_error("unsupported time unit " + code);
    const std::size_t n = static_cast<std::size_t>(i8.size());
    std::vector<std::int64_t> out(n);
    const core::Column col{static_cast<const char *>(i8.data()), i8.ndim() ? i8.strides(0) : 8};
    // Declared last so that it is destroyed first: the GIL is taken back before `i8` and `idx`
    // drop their Python references. Below 1000 values the GIL is kept throughout.
    std::optional<py::gil_scoped_release> nogil;
    if (n >= 1000) nogil.emplace();
    core::micros_of(col, n, unit, out.data());
    return out;
}

// A one-dimensional datetime64 array is read straight from its memory. Other input, including
// arrays of objects or of more dimensions, takes the longer way through a DatetimeIndex.
std::vector<std::int64_t> micros_of_array(py::handle values) {
    core::TimeUnit unit;
    if (py::isinstance<py::array>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() == 1 && datetime_unit(a.dtype(), unit)) {
            const std::size_t n = static_cast<std::size_t>(a.size());
            std::vector<std::int64_t> out(n);
            const core::Column col{static_cast<const char *>(a.data()), a.strides(0)};
            // As in micros_of_index, this comes after the array handle so that the GIL is held
            // again when the handle is released.
            std::optional<py::gil_scoped_release> nogil;
            if (n >= 1000) nogil.emplace();
            core::micros_of(col, n, unit, out.data());
            return out;
        }
    }
    return micros_of_index(values);
}

// Per-row microseconds of the date-time level of a price frame's index (the outer level dropped), read
// from the level's values and codes rather than through a new index.
std::vector<std::int64_t> micros_of_bar_times(py::handle frame) {
    auto &s = st();
    py::object index = attr_of(frame, BW_NAME("index"));
    const int multi = PyObject_IsInstance(index.ptr(), s.MultiIndex.ptr());
    if (multi < 0) throw py::error_already_set();
    if (!multi) return micros_of_index(attr_of(frame.attr(BW_NAME("droplevel"))(0), BW_NAME("index")));
    // The direct reading below fits exactly two levels, id and date-time. Other depths are left to
    // pandas, which drops the first level and converts what remains.
    if (as_int(attr_of(index, BW_NAME("nlevels"))) != 2)
        return micros_of_index(attr_of(frame.attr(BW_NAME("droplevel"))(0), BW_NAME("index")));
    // The level holds the date-times that the codes refer to, so repeated stamps are converted
    // once and then looked up per row.
    const std::vector<std::int64_t> level = micros_of_index(item_of(attr_of(index, BW_NAME("levels")), py::int_(1)));
    // pandas keeps codes in an integer type chosen by the size of the level, so they are brought
    // to contiguous int64 here before being read through a raw pointer.
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        item_of(attr_of(index, BW_NAME("codes")), py::int_(1)));
    if (!codes) throw py::error_already_set();
    const std::size_t n = static_cast<std::size_t>(codes.size());
    std::vector<std::int64_t> out(n);
    const std::int64_t *c = codes.data();
    // A code is a position in the level and a negative one marks a missing value. With the level
    // [t0, t1] the codes [1, 0, -1] give [t1, t0, kNaT].
    for (std::size_t i = 0; i < n; ++i) out[i] = c[i] < 0 ? core::kNaT : level[static_cast<std::size_t>(c[i])];
    return out;
}

// The trading calendar of the source in microseconds; the calendar is fixed at construction, so it is
// converted once per calendar object.
std::shared_ptr<const std::vector<std::int64_t>> calendar_us(py::handle self) {
    auto &s = st();
    py::object cal = attr_of(self, BW_NAME("_trading_dates"));
    // Comparing addresses is enough because State holds a reference to the calendar last
    // converted, so its address cannot be reused by another object meanwhile.
    if (!s.calendar || s.calendar.ptr() != cal.ptr()) {
        // Converted before `calendar` is replaced: if the conversion throws, the old calendar and
        // its numbers still belong together. A new vector is made instead of refilling the old
        // one, so readers that hold the previous pointer keep walking unchanged data.
        s.calendar_us = std::make_shared<const std::vector<std::int64_t>>(micros_of_index(cal));
        s.calendar = cal;
    }
    return s.calendar_us;
}

// Positions [left, right) of the calendar's dates from the day of `start` to the day of `end`, both
// included: what the mixin's get_trading_dates slices.
std::pair<std::size_t, std::size_t> calendar_span(const std::vector<std::int64_t> &cal, std::int64_t start_us,
                                                  std::int64_t end_us) {
    // Both ends are floored to their day, so times of day do not matter. In a calendar of days 0
    // to 4, a start on day 1 at 10:00 and an end on day 2 at 15:00 give left = 1 and right = 3,
    // that is days 1 and 2. The calendar must be ascending and at midnights.
    const auto left = std::lower_bound(cal.begin(), cal.end(), floor_day_us(start_us)) - cal.begin();
    const auto right = std::upper_bound(cal.begin(), cal.end(), floor_day_us(end_us)) - cal.begin();
    // When the end lies before the start, right would fall below left; lifting it to left gives an
    // empty span, so right - left cannot wrap around as an unsigned number.
    return {static_cast<std::size_t>(left), static_cast<std::size_t>(std::max(left, right))};
}

// ---- bar arrays ---------------------------------------------------------------------------------------

bool has_time_zone(py::handle series) {
    py::object dtype = attr_of(series, BW_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype)) return false;  // NumPy's own: no zone
    return py::hasattr(dtype, BW_NAME("tz")) && !dtype.attr(BW_NAME("tz")).is_none();
}

// A column of a frame as a NumPy array (pandas' own array where it is one). Date-times with a time zone
// come as the wall-clock times they show, as everywhere in the source.
py::array column_values(py::handle frame, py::handle name) {
    py::object series = item_of(frame, name);
    // Removing the zone must come before `values` is read: pandas gives zoned date-times out as
    // UTC there, which would shift the times away from the ones shown.
    if (has_time_zone(series)) series = series.attr(BW_NAME("dt")).attr(BW_NAME("tz_localize"))(py::none());
    py::object values = attr_of(series, BW_NAME("values"));
    // `values` of a pandas extension type is not a NumPy array; to_numpy() converts it, with the
    // dtype that pandas chooses.
    if (!py::isinstance<py::array>(values)) values = series.attr(BW_NAME("to_numpy"))();
    return as_array(values);
}

// "datetime" is a reserved field name: it stands for the row's time from the index and is not
// looked up as a column.
bool is_datetime_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "datetime") == 0;
}

// True when the type, or a field inside it, holds Python objects. Such memory must not be copied
// as bytes, because the copied pointers would bypass reference counting.
bool holds_references(const py::dtype &dt) { return py::bool_(dt.attr(BW_NAME("hasobject"))); }

bool same_object_or_equal(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The columns of a frame, read once each. Taking a column out of a frame costs tens of microseconds in
// pandas, far more than copying it; a frame whose columns all share one plain type gives all of them at
// once as one two-dimensional array instead, which pays off from three columns on.
class FrameColumns {
  public:
    // A raw view of one column: row i starts at data + i * stride. It is valid as long as `holder`
    // lives.
    struct Col {
        py::object holder;  // keeps the memory alive
        const char *data;
        std::ptrdiff_t stride;
        py::dtype dtype;
        // Set for columns of Python objects; build_bars then lets NumPy assign the values through
        // `holder` instead of reading `data`.
        bool refs;
    };

    FrameColumns(py::handle frame, std::size_t wanted) : frame_(frame), wanted_(wanted) {}

    // Finds a column by name, first in the shared block if the probe accepted the frame, otherwise
    // by taking the column out of the frame. A name the frame lacks raises pandas' own KeyError on
    // that second way.
    Col get(py::handle name) {
        if (!probed_) probe();
        if (block_) {
            for (std::size_t j = 0; j < names_.size(); ++j) {
                if (!same_object_or_equal(names_[j], name)) continue;
                const char *base = static_cast<const char *>(block_.data());
                // Column j starts j column strides into the block and its rows are one row stride
                // apart. With 100 rows of 8-byte values stored column after column the strides are
                // (8, 800), so column 2 starts at byte 1600.
                return {block_, base + static_cast<std::ptrdiff_t>(j) * block_.strides(1), block_.strides(0),
                        block_.dtype(), false};
            }
        }
        py::array v = column_values(frame_, name);
        py::dtype dt = v.dtype();
        return {v, static_cast<const char *>(v.data()), v.ndim() ? v.strides(0) : 0, dt, holds_references(dt)};
    }

  private:
    void probe() {
        probed_ = true;
        // Below three wanted columns the two conversions cost more than they save, so the columns
        // are read one by one.
        if (wanted_ < 3) return;
        // A frame of one numpy type keeps its columns in one block, which to_numpy() answers as a view: two
        // calls then see the same memory, while a frame of several blocks is copied afresh by each call.
        // (Reading the frame's dtypes instead builds a Series, which costs more than the rest of a small frame.)
        py::object values = frame_.attr(BW_NAME("to_numpy"))();
        if (!py::isinstance<py::array>(values)) return;
        py::array a = py::reinterpret_borrow<py::array>(values);
        // Columns of unlike kinds are merged into an object array by to_numpy(), which is of no
        // use as a plain block.
        if (a.ndim() != 2 || holds_references(a.dtype())) return;
        py::object again = frame_.attr(BW_NAME("to_numpy"))();
        // Equal roots show that both calls looked into the frame's own memory. This also rejects
        // frames of mixed numbers, where the array is a converted copy and would give an integer
        // column the wrong type. Both arrays are alive here, so two separate copies cannot share
        // an address.
        if (!py::isinstance<py::array>(again) || root_of(a).ptr() != root_of(again).ptr()) return;
        for (auto c : attr_of(frame_, BW_NAME("columns"))) names_.push_back(py::reinterpret_borrow<py::object>(c));
        if (static_cast<py::ssize_t>(names_.size()) != a.shape(1)) return;
        // a name given twice would be a frame, not a column
        for (std::size_t i = 0; i < names_.size(); ++i)
            for (std::size_t j = i + 1; j < names_.size(); ++j)
                if (same_object_or_equal(names_[i], names_[j])) return;
        block_ = a;
    }

    // The array that owns the memory a view looks into.
    static py::object root_of(py::handle array) {
        // Follows the chain of views down to the last array, or to the foreign object that owns
        // the buffer.
        py::object at = py::reinterpret_borrow<py::object>(array);
        while (py::isinstance<py::array>(at)) {
            py::object base = at.attr(BW_NAME("base"));
            if (base.is_none()) break;
            at = base;
        }
        return at;
    }

    // A borrowed handle: the frame must outlive this object, which holds in build_bars, where both
    // last for the call.
    py::handle frame_;
    std::size_t wanted_;
    bool probed_ = false;
    py::array block_;  // empty unless the frame is of one type
    std::vector<py::object> names_;
};

// Records of `names` (in that order) for the rows `rows` (nullptr: all n) of a frame: `datetime` as the
// datetime number (uint64) of `times`, every other name the frame's column with its own type. With
// `plain`, the one name's values as a one-dimensional array.
py::object build_bars(py::handle frame, const std::vector<std::int64_t> &times, const std::vector<py::object> &names,
                      const std::int64_t *rows, std::size_t n, bool plain) {
    // Works in two passes. The first lays out the record and finds the source memory of each
    // field; the second fills the fields, plain ones as raw copies without the GIL and object
    // columns through NumPy afterwards. `times` must cover all rows of the frame when "datetime"
    // is among the names, and `rows` holds positions inside the frame.
    auto &s = st();
    // One output field: where its values come from and where they go within a record.
    struct Job {
        bool datetime;
        FrameColumns::Col col;
        std::size_t offset, itemsize;
        py::object name;
    };
    // Counts the real columns, since the datetime field does not touch the frame. The number
    // decides whether FrameColumns tries the shared block.
    std::size_t wanted = 0;
    for (const py::object &name : names) wanted += is_datetime_name(name) ? 0 : 1;
    FrameColumns columns(frame, wanted);
    std::vector<Job> jobs;
    py::list layout;
    std::size_t offset = 0;
    for (const py::object &name : names) {
        // The 8 bytes are those of a uint64 datetime number; for a column they are replaced by the
        // size of its type below.
        Job job{is_datetime_name(name), {py::object(), nullptr, 0, py::dtype(), false}, offset, 8, name};
        py::object dt;
        if (job.datetime) {
            dt = py::str("<u8");
        } else {
            job.col = columns.get(name);
            job.itemsize = static_cast<std::size_t>(job.col.dtype.itemsize());
            dt = job.col.dtype;
        }
        layout.append(py::make_tuple(name, dt));
        // Fields follow each other without gaps, which matches the packed dtype NumPy builds from
        // a list of (name, type). "datetime", an 8-byte and a 4-byte column get the offsets 0, 8
        // and 16, in records of 20 bytes.
        offset += job.itemsize;
        jobs.push_back(std::move(job));
    }
    // The plain form reads jobs[0] and so needs exactly one name; it yields that column's own type
    // instead of a record with one field.
    py::object dtype = plain ? (jobs[0].datetime ? call(s.np_dtype, {py::str("<u8")}) : py::object(jobs[0].col.dtype))
                             : call(s.np_dtype, {layout});
    py::array out = new_array(dtype, n);
    char *base = static_cast<char *>(out.mutable_data());
    const std::ptrdiff_t stride = plain ? static_cast<std::ptrdiff_t>(jobs[0].itemsize)
                                        : static_cast<std::ptrdiff_t>(offset);
    {
        // The GIL is released for the raw copies alone. Everything that needs Python, such as the
        // column lookups and the allocation, has happened above, and the end of this scope takes
        // the GIL back before object columns are assigned.
        std::optional<py::gil_scoped_release> nogil;
        if (n >= 1000) nogil.emplace();
        for (const Job &job : jobs) {
            if (job.col.refs) continue;
            const core::OutColumn dst{base + (plain ? 0 : job.offset), stride};
            // The row selection is applied during the copy, so picking the last rows of a long
            // frame creates no intermediate array. A null `rows` stands for rows 0 to n - 1.
            if (job.datetime) core::datetime_numbers(times.data(), rows, n, dst);
            else core::gather(core::Column{job.col.data, job.col.stride}, rows, n, job.itemsize, dst);
        }
    }
    for (const Job &job : jobs) {
        if (!job.col.refs) continue;
        // references are set by NumPy itself
        py::object values = job.col.holder;
        // The same selection as in the raw copies, made through NumPy's take, so the object fields
        // stay aligned with the plain ones.
        if (rows) {
            py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(n));
            std::memcpy(pos.mutable_data(), rows, n * sizeof(std::int64_t));
            values = values.attr("take")(pos);
        }
        // out[:] = values for a single column, out[name] = values for a field of a record array.
        if (plain) set_item(out, steal(PySlice_New(nullptr, nullptr, nullptr)), values);
        else set_item(out, job.name, values);
    }
    return out;
}

std::vector<py::object> names_of(py::handle seq) {
    std::vector<py::object> names;
    for (auto name : py::reinterpret_borrow<py::iterable>(seq)) names.push_back(py::reinterpret_borrow<py::object>(name));
    return names;
}

// "datetime" first when the list holds it, then the other names in list order.
std::vector<py::object> datetime_first(const std::vector<py::object> &names, bool &has_datetime) {
    // ["close", "datetime", "open"] becomes ["datetime", "close", "open"]. Several "datetime"
    // entries melt into one; other names keep their order and repetitions.
    std::vector<py::object> out;
    has_datetime = false;
    for (const auto &name : names)
        if (is_datetime_name(name)) has_datetime = true;
        else out.push_back(name);
    if (has_datetime) out.insert(out.begin(), py::str("datetime"));
    return out;
}

// The times come from the index, so "datetime" is put in front of the frame's own columns.
std::vector<py::object> all_fields(py::handle frame) {
    std::vector<py::object> names{py::str("datetime")};
    for (auto c : attr_of(frame, BW_NAME("columns"))) names.push_back(py::reinterpret_borrow<py::object>(c));
    return names;
}

// The bar array of a price frame with every field (datetime first), the outer index level dropped.
py::object bars_of_price_frame(py::handle frame) {
    // The frame itself is passed on with its id level still in place: the times are read without
    // that level, and columns do not depend on the index.
    const std::vector<std::int64_t> times = micros_of_bar_times(frame);
    return build_bars(frame, times, all_fields(frame), nullptr, times.size(), false);
}

// Builds a bar array from a frame indexed by date-time alone. With None all columns are taken; a
// given list is reordered by datetime_first, so here, unlike in history_day_bars, the time leads
// wherever the caller put it.
py::object ndarray_from_df(py::handle df, py::handle fields) {
    bool has_datetime = false;
    const std::vector<py::object> names =
        fields.is_none() ? all_fields(df) : datetime_first(names_of(fields), has_datetime);
    if (fields.is_none()) has_datetime = true;
    std::vector<std::int64_t> times;
    std::size_t n;
    if (has_datetime) {
        // The index is converted only when the time is asked for, so a frame without a date-time
        // index still works for plain columns.
        times = micros_of_index(attr_of(df, BW_NAME("index")));
        n = times.size();
    } else {
        n = length(df);
    }
    return build_bars(df, times, names, nullptr, n, false);
}

// ---- flags ---------------------------------------------------------------------------------------------

py::list all_false(py::handle dates) {
    // The list starts with empty slots, which must be filled before Python sees it. One flag per
    // date keeps the answer as long as the question.
    const std::size_t n = length(dates);
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = py::bool_(false);
    return out;
}

py::object last_of(py::handle seq) { return item_of(seq, py::int_(-1)); }

// Special-treatment flags. One date goes to the client's single-day call and comes back as a list
// of one; several dates are asked as a span, of which the service sees the two ends, so the dates
// between them are not passed on.
py::object is_st_stock(py::handle /*self*/, py::handle order_book_id, py::handle dates) {
    py::object client = global(BW_NAME("polmexc"));
    if (length(dates) == 1) {
        py::list one(1);
        one[0] = call(attr_of(client, BW_NAME("_is_st_stock")), {order_book_id, item_of(dates, py::int_(0))});
        return one;
    }
    py::object first = item_of(dates, py::int_(0));
    py::object table = call(attr_of(client, BW_NAME("is_st_stock")), {order_book_id, first, last_of(dates)});
    // No answer and an empty table both mean that nothing is flagged, and give one False per date.
    if (table.is_none() || bw::truthy(attr_of(table, BW_NAME("empty")))) return all_false(dates);
    return attr_of(table, BW_NAME("values"));
}

py::object is_suspended(py::handle /*self*/, py::handle order_book_id, py::handle dates) {
    py::object ins = global(BW_NAME("Environment")).attr(BW_NAME("get_instance"))().attr(BW_NAME("get_instrument"))(order_book_id);
    // Suspension is asked for type "CS"; other types are answered with False without a request.
    if (!is_text(attr_of(ins, BW_NAME("type")), "CS")) return all_false(dates);
    // This call receives its dates as text, unlike is_st_stock, which passes the date objects
    // through.
    py::object first = py::str(item_of(dates, py::int_(0)));
    py::object last = py::str(last_of(dates));
    py::object table;
    try {
        table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("is_suspended")), {order_book_id, first, last});
    } catch (py::error_already_set &e) {
        // The client's ValueError is taken as a refused span and treated like no data. Other
        // errors, such as a lost connection, go on to the caller and are not reported as "not
        // suspended".
        if (!e.matches(PyExc_ValueError)) throw;
        table = py::none();
    }
    if (table.is_none() || bw::truthy(attr_of(table, BW_NAME("empty")))) return all_false(dates);
    return attr_of(item_of(table, order_book_id), BW_NAME("values"));
}

// The suspension flags of an id over the client's default span. A service without an answer, or with an
// empty table, gives no flags (an empty series), so that a history that skips suspended days answers None
// instead of failing.
py::object suspension_series(py::handle order_book_id) {
    py::object table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("is_suspended")), {order_book_id});
    if (table.is_none() || bw::truthy(attr_of(table, BW_NAME("empty")))) {
        auto &s = st();
        py::dict kw;
        // The empty series needs a date-time index and the boolean type: read_flags converts the
        // index to microseconds and insists on boolean flags, so an untyped empty series could
        // fail there.
        kw["index"] = call(s.DatetimeIndex, {py::list()});
        kw["dtype"] = py::str("bool");
        return call(s.Series, {py::list()}, kw);
    }
    return item_of(table, order_book_id);
}

// Dates (microseconds) of a suspension series and whether each day traded (its flag equals False).
struct Flags {
    // Ascending dates are assumed by the binary searches that history_bars and history_day_bars
    // run over them.
    std::vector<std::int64_t> dates;
    py::array traded;  // bool, true where the flag equals False
    // Points into the memory of `traded`. Moving a Flags moves the array handle and not its data,
    // so the pointer stays valid.
    const char *traded_data = nullptr;
    std::ptrdiff_t traded_stride = 0;

    bool traded_at(std::size_t i) const { return traded_data[static_cast<std::ptrdiff_t>(i) * traded_stride] != 0; }
};

Flags read_flags(py::handle series) {
    Flags f;
    f.dates = micros_of_index(attr_of(series, BW_NAME("index")));
    py::object values = attr_of(series, BW_NAME("values"));
    // Compares the whole array with False in one step, so that true now means the day traded and
    // the sense of the flag is turned round.
    py::object traded = steal(PyObject_RichCompare(values.ptr(), Py_False, Py_EQ));
    if (!py::isinstance<py::array>(traded) && py::hasattr(traded, "to_numpy")) {
        // pandas' nullable booleans: a missing flag (NA) selects no day, as in a boolean selection
        py::dict kw;
        kw["dtype"] = py::str("bool");
        kw["na_value"] = py::bool_(false);
        traded = traded.attr("to_numpy")(**kw);
    }
    f.traded = as_array(traded);
    // traded_at reads by position without a bounds check, so one flag byte per date has to be
    // guaranteed here.
    if (f.traded.dtype().kind() != 'b' || static_cast<std::size_t>(f.traded.size()) != f.dates.size())
        throw py::value_error("suspension flags must be one boolean per date");
    f.traded_data = static_cast<const char *>(f.traded.data());
    f.traded_stride = f.traded.ndim() ? f.traded.strides(0) : 1;
    return f;
}

// Goes through the module's `_is_suspended`, the memoised form of suspension_series, so repeated
// histories of one id share a service answer.
py::object suspension_flags_of(py::handle order_book_id) {
    return call(global(BW_NAME("_is_suspended")), {order_book_id});
}

// ---- minute-bar day cache ----------------------------------------------------------------------------

py::object key3(py::handle a, py::handle b, py::handle c) { return steal(PyTuple_Pack(3, a.ptr(), b.ptr(), c.ptr())); }

// One-minute bars of an id from `start` to `end`. minute_bars_of_day passes the same day twice,
// prepare_days the ends of a span.
py::object minute_price(py::handle order_book_id, py::handle start, py::handle end, py::handle adjust_type) {
    py::dict kw;
    kw["frequency"] = py::str("1m");
    kw["adjust_type"] = adjust_type;
    return call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_price")), {order_book_id, start, end}, kw);
}

py::object minute_bars_of_day(py::handle self, py::handle order_book_id, py::handle day, py::handle adjust_type) {
    // Shared with prepare_days and history_bars, which use the same key order of id, day and
    // adjust type. A change of the order in one place would make the others miss.
    py::object cache = attr_of(self, BW_NAME("_minute_bar_cache"));
    py::object key = key3(order_book_id, day, adjust_type);
    // A single lookup instead of a test followed by a read. A miss shows as KeyError, which has to
    // be cleared before further Python calls; another error is passed on.
    if (PyObject *hit = PyObject_GetItem(cache.ptr(), key.ptr())) return py::reinterpret_steal<py::object>(hit);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::object frame = minute_price(order_book_id, day, day, adjust_type);
    // A day without data is stored as None, so the absence is remembered and the service is not
    // asked again while the entry lasts.
    py::object bars = no_rows(frame) ? py::none() : bars_of_price_frame(frame);
    set_item(cache, key, bars);
    return bars;
}

// One day offered to the prefetch: its date-time, and the caller's object when it has one.
struct Day {
    std::int64_t us;
    py::object value;  // null: made from `us` when needed

    py::object object() const { return value ? value : day_stamp(us); }
};

// Fills the minute cache for several days with one request, if that looks cheaper than asking day
// by day. It returns nothing and may do nothing: readers still go through the cache and fetch what
// is absent. `dates` should be ascending, since the first and last missing entries are taken as
// the ends of the span.
void prepare_days(py::handle self, py::handle instrument, const std::vector<Day> &dates, py::handle adjust_type) {
    py::object order_book_id = attr_of(instrument, BW_NAME("order_book_id"));
    py::object cache = attr_of(self, BW_NAME("_minute_bar_cache"));
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // membership does not count as a use of the entry
        const int in = PySequence_Contains(cache.ptr(), key3(order_book_id, dates[i].object(), adjust_type).ptr());
        if (in < 0) throw py::error_already_set();
        if (in == 0) missing.push_back(i);
    }
    // One or two missing days are left to the per-day reads. This also keeps the divisions below
    // away from zero.
    if (missing.size() < 3) return;
    // Skips when under a fifth of the days is missing: 3 of 20 is 0.15 and stays with single
    // requests, 3 of 15 is 0.2 and goes on.
    if (static_cast<double>(missing.size()) / static_cast<double>(dates.size()) < 0.2) return;
    const Day &first = dates[missing.front()], &last = dates[missing.back()];
    const auto [left, right] = calendar_span(*calendar_us(self), first.us, last.us);
    // The request covers the whole span, including cached days in between, so the span may hold at
    // most two trading days per missing one. Four missing days within nine trading days give 2.25
    // and are not fetched together.
    if (static_cast<double>(right - left) / static_cast<double>(missing.size()) > 2.0) return;

    py::object frame = minute_price(order_book_id, first.object(), last.object(), adjust_type);
    if (no_rows(frame)) return;  // nothing to split: the per-day reads ask for those days

    const std::vector<std::int64_t> times = micros_of_bar_times(frame);
    const std::size_t n = times.size();
    std::vector<std::int64_t> keys(n);
    // night bars of a future belong to the next trading day
    const std::vector<std::int64_t> trading =
        is_text(attr_of(instrument, BW_NAME("type")), "Future")
            ? micros_of_array(column_values(frame, py::str("trading_date")))
            : std::vector<std::int64_t>();
    // Run g of equal day keys covers the rows bounds[g] up to, but not including, bounds[g + 1].
    std::vector<std::size_t> bounds;
    bool ascending;
    {
        std::optional<py::gil_scoped_release> nogil;
        if (n >= 1000) nogil.emplace();
        // For futures the key is the trading date the service gives, otherwise the calendar day of
        // the bar's own time.
        core::day_keys(trading.empty() ? times.data() : trading.data(), n, keys.data());
        ascending = core::run_bounds(keys.data(), n, bounds);
    }
    py::array full = as_array(build_bars(frame, times, all_fields(frame), nullptr, n, false));
    // When the days are not in order, one day may be split over several runs, and a later run
    // would overwrite the earlier one in the cache. The rows are therefore sorted by day; the sort
    // is stable, so the bars within a day keep their order.
    if (!ascending) {
        std::vector<std::int64_t> order;
        core::stable_order(keys.data(), n, order);
        py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(n));
        std::memcpy(pos.mutable_data(), order.data(), n * sizeof(std::int64_t));
        full = as_array(full.attr("take")(pos));
        std::vector<std::int64_t> sorted(n);
        // The keys must be rearranged in the same way as the records, so that the bounds found
        // next fit both.
        for (std::size_t i = 0; i < n; ++i) sorted[i] = keys[static_cast<std::size_t>(order[i])];
        keys.swap(sorted);
        core::run_bounds(keys.data(), n, bounds);
    }
    // Only days that were asked for and were missing are stored. Cached days inside the span keep
    // their arrays, and other days of the answer are dropped. The match is by exact microseconds,
    // so a day must be given as its midnight.
    std::vector<std::int64_t> wanted;
    for (std::size_t i : missing) wanted.push_back(dates[i].us);
    const bool refs = holds_references(full.dtype());
    const std::size_t itemsize = static_cast<std::size_t>(full.itemsize());
    // A wanted day that has no rows forms no run and gets no entry; the per-day read then asks for
    // it and records the absence.
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
        const std::int64_t day = keys[bounds[g]];
        if (day == core::kNaT) continue;
        const std::int64_t us = day * core::kMicrosPerDay;
        if (std::find(wanted.begin(), wanted.end(), us) == wanted.end()) continue;
        const std::size_t a = bounds[g], len = bounds[g + 1] - bounds[g];
        py::object piece;
        // Object fields need NumPy's copy to count their references. In both branches the piece
        // owns its memory, so a cached day does not keep the array of the whole span alive.
        if (refs) {
            piece = item_of(full, py::slice(static_cast<py::ssize_t>(a), static_cast<py::ssize_t>(a + len), 1)).attr("copy")();
        } else {
            py::array owned = new_array(full.dtype(), len);
            // The byte offset assumes records without gaps between them, which holds for an array
            // from build_bars and for the result of take.
            std::memcpy(owned.mutable_data(), static_cast<const char *>(full.data()) + a * itemsize, len * itemsize);
            piece = std::move(owned);
        }
        // Keyed by the shared day stamp, the same object history_bars puts in its lookups.
        set_item(cache, key3(order_book_id, day_stamp(us), adjust_type), piece);
    }
}

// The Python-facing form of prepare_days. It keeps the caller's date objects for the cache lookups
// and the request, next to their microseconds for the calendar arithmetic.
void prepare_for(py::handle self, py::handle instrument, py::handle dates, py::handle adjust_type) {
    std::vector<Day> days;
    for (auto d : py::reinterpret_borrow<py::iterable>(dates))
        days.push_back(Day{micros_of_value(d), py::reinterpret_borrow<py::object>(d)});
    prepare_days(self, instrument, days, adjust_type);
}

// ---- day-bar history cache ------------------------------------------------------------------------------

py::object n_trading_days_before(py::handle self, py::handle dt, py::handle count) {
    // Holding the shared pointer keeps the numbers alive even if a Python call below makes
    // calendar_us convert another calendar.
    const auto held = calendar_us(self);
    const auto &cal = *held;
    const std::int64_t us = micros_of_value(dt);
    // The search counts the trading dates not after dt, and the subtraction steps back from there.
    // If dt is the date at position 6, the count is 7; with count = 3 the answer is position 4,
    // and 4, 5, 6 are three dates ending at dt. The clamp to 0 stops at the first date.
    std::int64_t pos = std::upper_bound(cal.begin(), cal.end(), us) - cal.begin();
    pos = std::max<std::int64_t>(pos - as_int(count), 0);
    return item_of(attr_of(self, BW_NAME("_trading_dates")), py::int_(pos));
}

py::object fetch_day_bars(py::handle self, py::handle order_book_id, py::handle bar_count, py::handle dt,
                          py::handle adjust_type) {
    // One day more than asked for: bar_count = 5 makes the span start at the first of the six
    // trading days that end at dt.
    py::object count = steal(PyNumber_Add(bar_count.ptr(), py::int_(1).ptr()));
    py::object start_dt = n_trading_days_before(self, dt, count);
    py::dict kw;
    kw["frequency"] = py::str("1d");
    kw["adjust_type"] = adjust_type;
    py::object frame = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_price")), {order_book_id, start_dt, dt}, kw);
    if (frame.is_none() ||
        (length(frame) == 0 && as_int(attr_of(attr_of(frame, BW_NAME("index")), BW_NAME("nlevels"))) < 2)) {
        // no answer is no rows (so is an empty frame without the id level): callers see an empty frame and
        // answer None
        py::dict fkw;
        fkw["index"] = call(st().DatetimeIndex, {py::list()});
        return call(st().DataFrame, {}, fkw);
    }
    // The request names one id, so the outer level carries nothing and the frame becomes indexed
    // by date.
    return frame.attr(BW_NAME("droplevel"))(0);
}

py::object get_day_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle dt,
                        py::handle adjust_type) {
    py::object order_book_id = attr_of(instrument, BW_NAME("order_book_id"));
    // dt is not part of the key: an entry ends at the dt of the request that created it and later
    // calls grow it only backwards. This relies on clear_history_cache emptying the cache on
    // PRE_BEFORE_TRADING, so that a new trading day starts with new entries.
    py::object key = steal(PyTuple_Pack(2, order_book_id.ptr(), adjust_type.ptr()));
    py::object cache = attr_of(self, BW_NAME("_history_cache"));
    // A KeyError stands for a cache miss. One raised by the growing steps inside the block has the
    // same effect: the frame is fetched afresh below and replaces the entry.
    try {
        py::object r = item_of(cache, key);
        const std::size_t rows = length(r);
        const std::int64_t wanted = as_int(bar_count);
        // The frame may hold more rows than asked for, and callers cut the tail they need. An
        // empty frame is a remembered absence and is not requested again.
        if (static_cast<std::int64_t>(rows) >= wanted || rows == 0) return r;
        py::object oldest = item_of(attr_of(r, BW_NAME("index")), py::int_(0));
        // nothing lies before the calendar's first date (the engine cannot name a trading date before it)
        const auto held = calendar_us(self);
        if (!held->empty() && micros_of_value(oldest) <= held->front()) return r;
        // The older part has to end on the trading date before the oldest row, otherwise that row
        // would appear twice after the join.
        py::object end_dt = self.attr(BW_NAME("get_previous_trading_date"))(oldest);
        if (micros_of_value(end_dt) <= micros_of_value(attr_of(instrument, BW_NAME("listed_date")))) return r;
        // Only the shortfall is requested. With 21 rows held and 30 wanted, 9 are asked for, and
        // fetch_day_bars widens that to a span of 10 trading days.
        py::object older = fetch_day_bars(self, order_book_id, py::int_(wanted - static_cast<std::int64_t>(rows)),
                                          end_dt, adjust_type);
        // Nothing older came back, so the shorter frame is the answer and the entry is left as it
        // was.
        if (length(older) == 0) return r;
        py::list parts;
        // Older rows go first, which keeps the index ascending for the tail cuts and binary
        // searches of history_day_bars.
        parts.append(older);
        parts.append(r);
        py::object grown = attr_of(st().pandas, BW_NAME("concat"))(parts);
        set_item(cache, key, grown);
        return grown;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    py::object r = fetch_day_bars(self, order_book_id, bar_count, dt, adjust_type);
    set_item(cache, key, r);
    return r;
}

// ---- bar history ------------------------------------------------------------------------------------

// Joins day pieces (oldest first) into one owned array of the last `count` entries: whole records when
// `fields` is None, else the selection of `fields` (a name gives the plain column), packed.
py::object join_pieces(const std::vector<py::object> &pieces, py::handle fields, std::int64_t count) {
    // Needs at least one piece and a count of 1 or more; history_bars sees to both. Plain record
    // arrays are copied directly, field by field, into an array of the final size. A piece that
    // does not fit that scheme sends the whole join to `literal`.
    auto &s = st();
    std::size_t total = 0;
    for (const auto &p : pieces) total += length(p);
    const std::size_t take = std::min<std::size_t>(total, static_cast<std::size_t>(count));

    // The general way through NumPy: select the fields, join, cut. It serves object fields, nested
    // shapes and unlike record types, and a missing field raises NumPy's own error here.
    auto literal = [&]() {
        py::list parts;
        for (const auto &p : pieces) parts.append(fields.is_none() ? p : item_of(p, fields));
        py::object joined = call(s.np_hstack, {parts});
        // The start is counted from the front because [-0:] would select everything. With 480
        // joined entries and 100 to take it is 380.
        py::object from = py::int_(static_cast<py::ssize_t>(length(joined)) - static_cast<py::ssize_t>(take));
        py::object cut = steal(PySlice_New(from.ptr(), nullptr, nullptr));
        // The copy detaches the tail, so the result does not hold the memory of the whole joined
        // array.
        return item_of(joined, cut).attr("copy")();
    };

    const bool plain = !fields.is_none() && PyUnicode_Check(fields.ptr());
    std::vector<py::object> names;
    if (!fields.is_none()) names = plain ? std::vector<py::object>{py::reinterpret_borrow<py::object>(fields)} : names_of(fields);

    // How the chosen fields lie in one piece: `copies` lists source offset, target offset and size
    // in bytes, `subtypes` the field types in the order of `names`.
    struct Layout {
        py::object dtype;
        std::vector<core::FieldCopy> copies;
        std::vector<py::object> subtypes;
    };
    // Offsets of the fields in a piece's records, or nothing when the piece is not a plain record array
    auto layout_of = [&](const py::array &a, Layout &l) -> bool {
        if (a.ndim() != 1) return false;
        py::dtype dt = a.dtype();
        if (holds_references(dt)) return false;
        l.dtype = dt;
        if (fields.is_none()) {
            // Without a selection the entire record is moved as one block, gaps between its fields
            // included.
            l.copies = {{0, 0, static_cast<std::size_t>(dt.itemsize())}};
            return true;
        }
        // `fields` of a dtype maps a name to (type, offset). It is None when the array does not
        // hold records, and then no name can be selected.
        py::object field_map = attr_of(dt, BW_NAME("fields"));
        if (field_map.is_none()) return false;
        std::size_t dst = 0;
        for (const auto &name : names) {
            PyObject *entry = PyObject_GetItem(field_map.ptr(), name.ptr());
            if (!entry) {
                // A name the records lack is no error yet: the indicator is cleared and the join
                // falls back to `literal`, which reports it.
                PyErr_Clear();
                return false;
            }
            py::object e = py::reinterpret_steal<py::object>(entry);
            py::dtype sub = py::reinterpret_borrow<py::dtype>(py::tuple(e)[0]);
            // A field that is itself a small array would change the shape of the result, so it is
            // left to NumPy.
            if (!py::tuple(sub.attr("shape")).empty()) return false;
            const std::size_t size = static_cast<std::size_t>(sub.itemsize());
            // The offset is read from the piece and the target offset is packed. Taking "close" at
            // byte 8 and "volume" at byte 40, both 8 bytes wide, writes them to 0 and 8.
            l.copies.push_back({static_cast<std::size_t>(as_int(py::tuple(e)[1])), dst, size});
            l.subtypes.push_back(sub);
            dst += size;
        }
        return true;
    };

    std::vector<Layout> layouts(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!py::isinstance<py::array>(pieces[i])) return literal();
        py::array a = py::reinterpret_borrow<py::array>(pieces[i]);
        // Pieces with the type of the first share its layout, so the fields are usually worked out
        // once for a whole history.
        if (i > 0 && a.ndim() == 1 && bw::equals(a.dtype(), layouts[0].dtype)) {
            layouts[i] = layouts[0];
            continue;
        }
        if (!layout_of(a, layouts[i])) return literal();
        if (i > 0) {
            // pieces of other record types join only when the chosen fields agree
            if (fields.is_none() || layouts[i].subtypes.size() != layouts[0].subtypes.size()) return literal();
            for (std::size_t k = 0; k < layouts[i].subtypes.size(); ++k)
                if (!bw::equals(layouts[i].subtypes[k], layouts[0].subtypes[k])) return literal();
        }
    }
    py::object out_dtype;
    if (fields.is_none()) {
        out_dtype = layouts[0].dtype;
    } else if (plain) {
        out_dtype = layouts[0].subtypes[0];
    } else {
        py::list record_fields;
        // The same packed order that layout_of used for the target offsets; an aligned dtype would
        // put the bytes in the wrong places.
        for (std::size_t k = 0; k < names.size(); ++k) record_fields.append(py::make_tuple(names[k], layouts[0].subtypes[k]));
        out_dtype = call(s.np_dtype, {record_fields});
    }
    py::array out = new_array(out_dtype, take);
    char *dst = static_cast<char *>(out.mutable_data());
    const std::ptrdiff_t out_stride = out.itemsize();
    // The part of one piece that goes into the result: n entries starting at `first`.
    struct Run {
        const char *data;
        std::ptrdiff_t stride;
        std::size_t first, n;
        // Points into `layouts`, which is not resized once the runs are built.
        const std::vector<core::FieldCopy> *copies;
    };
    std::vector<Run> runs;
    // The oldest entries are dropped first. Pieces of 240, 240 and 120 with count = 300 give skip
    // = 300: the first is skipped whole, 60 remain for the second, which gives 180 entries, and
    // the third gives 120.
    std::size_t skip = total - take;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        py::array a = py::reinterpret_borrow<py::array>(pieces[i]);
        const std::size_t n = static_cast<std::size_t>(a.size());
        const std::size_t first = std::min(skip, n);
        skip -= first;
        if (first < n)
            runs.push_back({static_cast<const char *>(a.data()), a.strides(0), first, n - first, &layouts[i].copies});
    }
    {
        // Raw memory alone is touched from here on. The caller's `pieces` keep the source arrays
        // alive while the GIL is released.
        std::optional<py::gil_scoped_release> nogil;
        if (take >= 1000) nogil.emplace();
        for (const Run &r : runs) {
            core::copy_records(r.data, r.stride, r.first, r.n, *r.copies, dst, out_stride);
            dst += static_cast<std::ptrdiff_t>(r.n) * out_stride;
        }
    }
    return out;
}

// The days of a minute history, newest first, produced as the walk asks for them.
struct DayWalk {
    // calendar days [left, right) or the traded days of the suspension flags before `end`
    const std::vector<std::int64_t> *dates = nullptr;
    std::shared_ptr<const std::vector<std::int64_t>> calendar;  // keeps `dates` when they are the calendar
    // Null for a walk over the calendar, where each day counts. With flags, a day that did not
    // trade is stepped over.
    const Flags *flags = nullptr;
    std::size_t left = 0, next = 0;  // next: one past the next day to give

    // Goes backwards from `next` and gives one day per call. With traded flags true, true, false
    // and next = 3, the calls give the days at positions 1 and 0 and then nothing.
    std::optional<std::int64_t> step() {
        while (next > left) {
            const std::size_t i = --next;
            if (!flags || flags->traded_at(i)) return (*dates)[i];
        }
        return std::nullopt;
    }
};

py::object history_day_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle fields,
                            py::handle dt, py::handle skip_suspended, py::handle adjust_type);

// Collects a minute history backwards, a day at a time, until enough bars are found, and joins the
// days oldest first. Day bars are handed to history_day_bars and weekly bars are refused. The cut
// is by day: the bars of the day of dt come whole, whatever its time.
py::object history_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle frequency,
                        py::handle fields, py::handle dt, py::handle skip_suspended, py::handle /*include_now*/,
                        py::handle adjust_type, py::handle /*adjust_orig*/) {
    if (is_text(frequency, "1d"))
        return history_day_bars(self, instrument, bar_count, fields, dt, skip_suspended, adjust_type);
    if (is_text(frequency, "1w")) raise_not_implemented();
    // Drops the unit letter and reads the rest as a number, so "5m" gives 5. The Python integer is
    // kept as well because the resampler receives it.
    py::object minutes = steal(PyNumber_Long(steal(PySequence_GetSlice(frequency.ptr(), 0, -1)).ptr()));
    const std::int64_t resample = as_int(minutes);
    const std::int64_t count = as_int(bar_count);
    if (count < 1) return py::none();  // the literal [-0:] would answer every bar

    py::object fields_ = py::reinterpret_borrow<py::object>(fields);
    // The resampler is given a list of names in either case. The original `fields` still goes to
    // join_pieces, where a single name yields a plain column.
    if (PyUnicode_Check(fields.ptr())) {
        py::list one(1);
        one[0] = fields;
        fields_ = std::move(one);
    }
    py::object order_book_id = attr_of(instrument, BW_NAME("order_book_id"));
    const std::int64_t dt_us = micros_of_value(dt);

    DayWalk walk;
    Flags flags;
    // Only for type "CS" do the suspension flags define the days. Other instruments, and calls
    // that keep suspended days, walk the trading calendar.
    if (bw::truthy(skip_suspended) && is_text(attr_of(instrument, BW_NAME("type")), "CS")) {
        flags = read_flags(suspension_flags_of(order_book_id));
        // The walk points into the local `flags`, so both must stay in scope until the last step.
        walk.dates = &flags.dates;
        walk.flags = &flags;
        // One past the last date not after dt, so the walk starts with the newest day at or before
        // dt. `left` stays 0: this walk ends with the oldest flag.
        walk.next = static_cast<std::size_t>(std::upper_bound(flags.dates.begin(), flags.dates.end(), dt_us) -
                                             flags.dates.begin());
    } else {
        walk.calendar = calendar_us(self);
        const auto &cal = *walk.calendar;
        const std::int64_t listed = micros_of_value(attr_of(instrument, BW_NAME("listed_date")));
        // The calendar walk goes back at most 365 days from dt and not past the listing date. A
        // contract with few bars can therefore return fewer than count.
        const std::int64_t start = std::max(listed, dt_us - 365 * core::kMicrosPerDay);
        const auto [left, right] = calendar_span(cal, start, dt_us);
        walk.dates = &cal;
        walk.left = left;
        walk.next = right;
    }

    // the newest n_days days are offered to the prefetch, oldest first
    const std::int64_t n_days = core::floor_div(count * resample, 240) + 1;
    std::vector<std::int64_t> newest;
    for (std::int64_t i = 0; i < n_days; ++i) {
        auto d = walk.step();
        if (!d) break;
        newest.push_back(*d);
    }
    {
        std::vector<Day> offered;
        // The walk gives the newest day first while prepare_days takes its span from first to
        // last, hence the reversed order. No caller's object exists here, so the day stamps are
        // used.
        for (auto it = newest.rbegin(); it != newest.rend(); ++it) offered.push_back(Day{*it, py::object()});
        prepare_days(self, instrument, offered, adjust_type);
    }

    py::object cache = attr_of(self, BW_NAME("_minute_bar_cache"));
    py::object resample_bars;
    if (resample != 1) resample_bars = attr_of(global(BW_NAME("bar_resampler")), BW_NAME("resample_bars"));
    std::vector<py::object> results;  // newest first
    std::int64_t need = count;
    std::size_t used = 0;
    for (;;) {
        std::optional<std::int64_t> day;
        // First the days already taken from the walk, then the walk itself, which continues after
        // them. No day is seen twice or left out.
        if (used < newest.size()) day = newest[used++];
        else day = walk.step();
        if (!day) break;
        py::object stamp = day_stamp(*day);
        py::object key = key3(order_book_id, stamp, adjust_type);
        py::object bars;
        // Read straight from the cache, where the prefetch has just put its days. On a miss,
        // minute_bars_of_day fetches the single day and stores it.
        if (PyObject *hit = PyObject_GetItem(cache.ptr(), key.ptr())) {
            bars = py::reinterpret_steal<py::object>(hit);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            bars = minute_bars_of_day(self, order_book_id, stamp, adjust_type);
        }
        // A day without bars does not count towards the need, so the walk goes one day further
        // back for it.
        if (bars.is_none()) continue;
        // Each day is resampled by itself, before the count, so `need` is measured in bars of the
        // requested frequency and no bar joins two days. The cached array remains the 1-minute
        // one.
        if (resample != 1) bars = call(resample_bars, {instrument, bars, fields_, minutes});
        need -= static_cast<std::int64_t>(length(bars));
        results.push_back(std::move(bars));
        if (need <= 0) break;
    }
    if (results.empty()) return py::none();
    // join_pieces keeps the tail of its input, so the oldest day has to come first; the surplus is
    // then cut from that day.
    std::reverse(results.begin(), results.end());
    return join_pieces(results, fields, count);
}

py::object history_day_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle fields,
                            py::handle dt, py::handle skip_suspended, py::handle adjust_type) {
    // Chooses the rows of the cached day-bar frame and lets build_bars copy them. When suspended
    // days are skipped, the rows are found by date from the suspension flags; otherwise they are
    // the last `count` rows of the frame.
    const std::int64_t count = as_int(bar_count);
    if (count < 1) return py::none();
    py::object df;
    std::vector<std::int64_t> rows;  // rows of df that make the answer, oldest first
    if (bw::truthy(skip_suspended) && is_text(attr_of(instrument, BW_NAME("type")), "CS")) {
        py::object order_book_id = attr_of(instrument, BW_NAME("order_book_id"));
        const Flags flags = read_flags(suspension_flags_of(order_book_id));
        const std::int64_t dt_us = micros_of_value(dt);
        DayWalk walk{&flags.dates, nullptr, &flags, 0,
                     static_cast<std::size_t>(std::upper_bound(flags.dates.begin(), flags.dates.end(), dt_us) -
                                              flags.dates.begin())};
        std::vector<std::int64_t> days;
        // Takes up to count + 1 traded days, one more than is returned; `keep` below drops the
        // extra one. The extra day is looked up as well, so it too must be in the frame.
        for (std::int64_t i = 0; i <= count; ++i) {
            auto d = walk.step();
            if (!d) break;
            days.push_back(*d);
        }
        if (days.empty()) return py::none();
        std::reverse(days.begin(), days.end());
        // Position of the oldest chosen day among all flag dates.
        const auto first = std::lower_bound(flags.dates.begin(), flags.dates.end(), days.front()) - flags.dates.begin();
        // Counts the suspended days too, since the frame is requested by number of trading days.
        // With 100 flag dates and the oldest chosen day at position 70, 30 rows are asked for,
        // which reaches back far enough.
        const auto n_trading = static_cast<std::int64_t>(flags.dates.size()) - first;
        df = get_day_bars(self, instrument, py::int_(n_trading), dt, adjust_type);
        // no day bars from the service (kept as a frame without rows): no bars, not a failed lookup
        if (df.is_none() || length(df) == 0) return py::none();
        std::vector<std::int64_t> index = micros_of_index(attr_of(df, BW_NAME("index")));
        std::vector<std::int64_t> pos(days.size());
        // The binary search needs a strictly ascending index; with unordered or repeated dates it
        // could pick the wrong row.
        bool found = core::strictly_ascending(index.data(), index.size());
        if (found) {
            core::find_sorted(index.data(), index.size(), days.data(), days.size(), pos.data());
            // -1 marks a day that was not found; a single one sends the whole lookup to pandas.
            found = std::find(pos.begin(), pos.end(), -1) == pos.end();
        }
        if (!found) {
            // pandas' own lookup by date: its KeyError for a missing day, its rows otherwise
            py::list stamps;
            for (std::int64_t d : days) stamps.append(timestamp_of_micros(d));
            // The frame is replaced by the selection itself, so the positions start again from 0,
            // and there may be more of them than days if the index repeats a date.
            df = attr_of(df, BW_NAME("loc"))[call(st().DatetimeIndex, {stamps})];
            pos.resize(length(df));
            for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<std::int64_t>(i);
        }
        // The newest `count` positions are kept; they stand at the end because `days` was put in
        // ascending order.
        const std::size_t keep = std::min<std::size_t>(pos.size(), static_cast<std::size_t>(count));
        rows.assign(pos.end() - static_cast<std::ptrdiff_t>(keep), pos.end());
    } else {
        df = get_day_bars(self, instrument, bar_count, dt, adjust_type);
        if (df.is_none()) return py::none();
        const std::size_t n = length(df);
        // The cached frame can be longer than the request, for it starts one day early and may
        // have been grown by another call. With 21 rows and count = 20, rows 1 to 20 are taken.
        const std::size_t keep = std::min<std::size_t>(n, static_cast<std::size_t>(count));
        for (std::size_t i = n - keep; i < n; ++i) rows.push_back(static_cast<std::int64_t>(i));
    }
    if (rows.empty()) return py::none();

    bool plain = false;
    std::vector<py::object> names;
    if (fields.is_none()) {
        names = all_fields(df);
    } else if (PyUnicode_Check(fields.ptr())) {
        // A single name gives a one-dimensional array of that column instead of records.
        names = {py::reinterpret_borrow<py::object>(fields)};
        plain = true;
    } else {
        // the caller's order; every name must still be a column (or datetime)
        names = names_of(fields);
    }
    bool has_datetime = false;
    // The index is converted only if some name needs it. The times then cover the full frame and
    // `rows` selects among them in build_bars.
    for (const auto &name : names) has_datetime = has_datetime || is_datetime_name(name);
    std::vector<std::int64_t> times;
    if (has_datetime) times = micros_of_index(attr_of(df, BW_NAME("index")));
    return build_bars(df, times, names, rows.data(), rows.size(), plain);
}

// ---- corporate actions ----------------------------------------------------------------------------------

py::object local_now() {
    return attr_of(py::module_::import("datetime").attr(BW_NAME("datetime")), BW_NAME("now"))();
}

py::array_t<std::int64_t> positions_array(const std::vector<std::int64_t> &rows) {
    py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(rows.size()));
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!rows.empty()) std::memcpy(pos.mutable_data(), rows.data(), rows.size() * sizeof(std::int64_t));
    return pos;
}

// Date numbers of the rows `rows` of date-times into a field of a record array.
void fill_date_numbers(py::array &out, py::handle field, const std::vector<std::int64_t> &micros,
                       const std::vector<std::int64_t> &rows, std::int64_t factor, bool wide) {
    // Indexing a record array by field gives a view, so writing through `column` fills `out`
    // itself; its stride is the size of a whole record. `wide` has to match the field: false for
    // the 4-byte dates of dividends, true for the 8-byte dates of splits.
    py::array column = as_array(item_of(out, field));
    core::date_numbers(micros.data(), rows.data(), rows.size(), factor, wide,
                       core::OutColumn{static_cast<char *>(column.mutable_data()), column.strides(0)});
}

// Builds the dividend array from the announcements made so far. The announcement date comes from
// the index, the other dates from columns, and the same row selection is applied to each field so
// that the records stay whole.
py::object get_dividend(py::handle /*self*/, py::handle instrument) {
    py::dict kw;
    kw["adjusted"] = py::bool_(false);
    py::object table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_dividend")),
                            {attr_of(instrument, BW_NAME("order_book_id"))}, kw);
    if (no_rows(table)) return py::none();
    const std::vector<std::int64_t> announced = micros_of_index(attr_of(table, BW_NAME("index")));
    // The bound is the clock of the machine at the time of the call, as naive local time.
    const std::int64_t now = micros_of_value(local_now());
    std::vector<std::int64_t> rows;
    // Rows without an announcement date are dropped along with later ones. If none remains the
    // answer is an empty array, while None is kept for a service without rows.
    for (std::size_t i = 0; i < announced.size(); ++i)
        if (announced[i] != core::kNaT && announced[i] <= now) rows.push_back(static_cast<std::int64_t>(i));
    py::array out = new_array(st().dividend_dtype, rows.size());
    fill_date_numbers(out, py::str("announcement_date"), announced, rows, 1, false);
    for (const char *name : {"book_closure_date", "ex_dividend_date", "payable_date"}) {
        py::str field(name);
        fill_date_numbers(out, field, micros_of_array(column_values(table, field)), rows, 1, false);
    }
    py::array_t<std::int64_t> pos = positions_array(rows);
    for (const char *name : {"dividend_cash_before_tax", "round_lot"}) {
        py::str field(name);
        // The assignment converts the column to the field's own type, f8 for the cash amount and
        // u4 for the lot.
        set_item(out, field, column_values(table, field).attr("take")(pos));
    }
    return out;
}

py::object get_split(py::handle /*self*/, py::handle instrument) {
    py::object table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_split")),
                            {attr_of(instrument, BW_NAME("order_book_id"))});
    if (no_rows(table)) return py::none();
    const std::vector<std::int64_t> ex = micros_of_index(attr_of(table, BW_NAME("index")));
    std::vector<std::int64_t> rows(ex.size());
    // Splits are not filtered by date: each row of the service's table is kept, in its order.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(i);
    py::array out = new_array(st().split_dtype, rows.size());
    // The factor of 1000000 appends six zero digits for the time of day to the date number, so
    // 2005-01-04 becomes 20050104000000. That needs the 8-byte field.
    fill_date_numbers(out, py::str("ex_date"), ex, rows, 1000000, true);
    // New shares per old share: 15 to 10 gives 1.5. It is a true division, so integer columns do
    // not lose the fraction.
    py::object factor = steal(PyNumber_TrueDivide(column_values(table, py::str("split_coefficient_to")).ptr(),
                                                  column_values(table, py::str("split_coefficient_from")).ptr()));
    set_item(out, py::str("split_factor"), factor);
    return out;
}

py::object get_share_transformation(py::handle /*self*/, py::handle order_book_id) {
    py::object table;
    try {
        table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_share_transformation")), {order_book_id});
    } catch (py::error_already_set &e) {
        // A client without this call shows as an AttributeError. It is logged at debug level and
        // answered as no transformation; other errors are passed on.
        if (!e.matches(PyExc_AttributeError)) throw;
        py::object text = py::str("polmexc no api get_share_transformation for get {}").attr(BW_NAME("format"))(order_book_id);
        attr_of(global(BW_NAME("system_log")), BW_NAME("debug"))(text);
        return py::none();
    }
    if (no_rows(table)) return py::none();
    // the service numbers the rows from 0; without that label the first row is the one
    const int labelled = PySequence_Contains(attr_of(table, BW_NAME("index")).ptr(), py::int_(0).ptr());
    if (labelled < 0) throw py::error_already_set();
    py::object row = labelled ? item_of(attr_of(table, BW_NAME("loc")), py::int_(0))
                              : item_of(attr_of(table, BW_NAME("iloc")), py::int_(0));
    return py::make_tuple(item_of(row, py::str("successor")), item_of(row, py::str("share_conversion_ratio")));
}

// ---- futures fees, yield curve, data range --------------------------------------------------------------

py::object commission_type_of(py::handle value) {
    py::object types = st().COMMISSION_TYPE;
    // Exactly "by_money" selects BY_MONEY. Other values, including ones that are not text, count
    // as BY_VOLUME.
    const bool by_money = PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), "by_money") == 0;
    return attr_of(types, by_money ? BW_NAME("BY_MONEY") : BW_NAME("BY_VOLUME"));
}

py::object get_yield_curve(py::handle /*self*/, py::handle start_date, py::handle end_date, py::handle tenor) {
    return call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_yield_curve")), {start_date, end_date, tenor});
}

// The methods from here to get_settle_price raise NotImplementedError whatever their arguments
// are. They exist so that the class has the names the engine's interface expects.
void get_trading_minutes_for(py::handle, py::handle, py::handle) { raise_not_implemented(); }
void get_bar(py::handle, py::handle, py::handle, py::handle) { raise_not_implemented(); }
void get_last_price(py::handle, py::handle, py::handle) { raise_not_implemented(); }
void current_snapshot(py::handle, py::handle, py::handle, py::handle) { raise_not_implemented(); }
void get_settle_price(py::handle, py::handle, py::handle) { raise_not_implemented(); }

py::object get_commission_info(py::handle self, py::handle instrument) {
    // Called through the class attribute, so the memoised form is used and repeated questions for
    // a contract do not reach the service.
    return self.attr(BW_NAME("_get_future_info"))(instrument, py::str("speculation"));
}

py::object get_future_info(py::handle /*self*/, py::handle instrument, py::handle hedge_type) {
    py::dict kw;
    kw["hedge_flag"] = hedge_type;
    py::object table = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("future_commission_margin")),
                            {attr_of(instrument, BW_NAME("order_book_id"))}, kw);
    if (no_rows(table)) return py::none();
    // The first row is the answer; further rows are not looked at.
    py::object row = item_of(attr_of(table, BW_NAME("iloc")), py::int_(0));
    py::dict info;
    for (const char *name : {"close_commission_ratio", "close_commission_today_ratio", "open_commission_ratio"})
        info[name] = item_of(row, py::str(name));
    info["commission_type"] = commission_type_of(item_of(row, py::str("commission_type")));
    for (const char *name : {"short_margin_ratio", "long_margin_ratio"}) info[name] = item_of(row, py::str(name));
    return info;
}

py::object get_futures_trading_parameters(py::handle /*self*/, py::handle instrument, py::handle dt) {
    py::object futures = attr_of(global(BW_NAME("polmexc")), BW_NAME("futures"));
    // The same day is passed as start and end, so the table covers that day alone.
    py::object table = call(attr_of(futures, BW_NAME("get_trading_parameters")),
                            {attr_of(instrument, BW_NAME("order_book_id")), dt, dt});
    if (no_rows(table)) return py::none();  // no parameters for the contract on that day
    py::object row = item_of(attr_of(table, BW_NAME("iloc")), py::int_(0));
    py::dict kw;
    // The service's names lack the "_ratio" that the engine's parameter object uses, so the
    // commissions are renamed here. The margins have the same name on both sides.
    kw["close_commission_ratio"] = item_of(row, py::str("close_commission"));
    kw["close_commission_today_ratio"] = item_of(row, py::str("close_commission_today"));
    kw["commission_type"] = commission_type_of(item_of(row, py::str("commission_type")));
    kw["open_commission_ratio"] = item_of(row, py::str("open_commission"));
    kw["long_margin_ratio"] = item_of(row, py::str("long_margin_ratio"));
    kw["short_margin_ratio"] = item_of(row, py::str("short_margin_ratio"));
    return call(st().FuturesTradingParameters, {}, kw);
}

// Finds the last day with data by asking for one reference stock and widening the span until rows
// come back. The start of the range is fixed and not looked up.
py::object available_data_range(py::handle self, py::handle frequency) {
    auto &s = st();
    py::object date_cls = py::module_::import("datetime").attr("date");
    py::object timedelta = py::module_::import("datetime").attr("timedelta");
    py::object start = self.attr("get_previous_trading_date")(date_cls.attr("today")());
    // The first probe starts 7 days before the previous trading date, which is normally enough for
    // a single request.
    start = steal(PyNumber_Subtract(start.ptr(), timedelta(7).ptr()));
    const std::int64_t first_us = micros_of_value(s.first_date);
    for (;;) {
        py::dict kw;
        kw["fields"] = py::str("ClosingPx");
        kw["frequency"] = frequency;
        kw["adjust_type"] = py::str("internal");
        py::object answer = call(attr_of(global(BW_NAME("polmexc")), BW_NAME("get_price")),
                                 {py::str("000001.XSHG"), start, date_cls.attr("today")()}, kw);
        if (!no_rows(answer)) {
            py::object index = attr_of(answer, BW_NAME("index"));
            const int multi = PyObject_IsInstance(index.ptr(), s.MultiIndex.ptr());
            if (multi < 0) throw py::error_already_set();
            // The last level holds the date-times; a plain index holds them itself.
            if (multi) index = index.attr("get_level_values")(-1);
            py::object last = call(s.Timestamp, {item_of(index, py::int_(-1))});
            return py::make_tuple(s.first_date, last.attr("date")());
        }
        // every earlier probe would start before the service's first date as well
        if (micros_of_value(start) < first_us) {
            PyErr_Format(PyExc_RuntimeError, "the data service has no %R data of 000001.XSHG since 2005-01-04",
                         frequency.ptr());
            throw py::error_already_set();
        }
        // Each further probe reaches 30 days deeper: 7, 37, 67 days before the previous trading
        // date.
        start = steal(PyNumber_Subtract(start.ptr(), timedelta(30).ptr()));
    }
}

// ---- construction and calendar (unchanged) ---------------------------------------------------------------
py::object tick_size(py::handle order_book_id) {
    return global(BW_NAME("polmexc")).attr(BW_NAME("instruments"))(order_book_id).attr(BW_NAME("tick_size"))();
}

// The engine asks an instrument's getter with the instrument when it needs its tick size.
py::object tick_size_of(py::handle instrument) {
    // Passes the id and not the instrument to the memo, so several objects for the same id share
    // one entry and one service call.
    return global(BW_NAME("_get_tick_size"))(instrument.attr(BW_NAME("order_book_id")));
}

bool is_valid_order_book_id(py::handle order_book_id) {
    py::object string_types = global(BW_NAME("six")).attr(BW_NAME("string_types"));
    // The type is tested first because the length is defined for text alone; a missing id that
    // arrives as a number is refused without an error.
    return PyObject_IsInstance(order_book_id.ptr(), string_types.ptr()) == 1 && py::len(order_book_id) > 0;
}

// Drops the day bars, whose entries depend on the day they were fetched. The minute cache stays:
// its keys name the day, and its size is bounded.
void clear_history_cache(py::handle self, py::handle /*event*/) { self.attr(BW_NAME("_history_cache")).attr(BW_NAME("clear"))(); }

// Sets up the source in an order that matters: the instruments before the stores built from them,
// the calendar before the mixin that receives it, and the caches before the listener that empties
// one of them.
void source_init(py::handle self) {
    py::object client = global(BW_NAME("polmexc"));
    py::object ids = client.attr("all_instruments")()["order_book_id"].attr("tolist")();
    py::object is_valid = global(BW_NAME("_is_valid_order_book_ie"));
    py::object instrument_cls = global(BW_NAME("Instrument"));
    py::object getter = st().tick_size_getter;
    py::list instruments;
    for (auto obj : client.attr("instruments")(ids)) {
        // Entries without a usable id are dropped before an Instrument is made from them, as the
        // stores and the map are keyed by id.
        if (!py::bool_(is_valid(obj.attr("order_book_id")))) continue;
        // The instrument gets the service object's attribute dict and the getter. Its tick size is
        // not read here, which would cost a request for each instrument.
        instruments.append(instrument_cls(obj.attr("__dict__"), getter));
    }

    py::dict type_map, stores;
    py::setattr(self, "_ins_id_or_sym_type_map", type_map);
    py::setattr(self, "_instruments_stores", stores);
    py::object store_cls = global(BW_NAME("InstrumentStore"));
    for (auto ins_type : global(BW_NAME("BaseDataSource")).attr("DEFAULT_INS_TYPES")) {
        py::object store = store_cls(instruments, ins_type);
        // Ids and symbols share one map. If two types hold the same key, the type that comes later
        // in DEFAULT_INS_TYPES wins.
        for (auto key : store.attr("all_id_and_syms")) type_map[key] = ins_type;
        stores[ins_type] = store;
    }

    py::list stamps;
    py::object timestamp = st().pandas.attr("Timestamp");
    // The same first day as State's first_date. The far end lets the service return as many future
    // trading dates as it knows.
    for (auto d : client.attr("get_trading_dates")("2005-01-04", "2050-01-01")) stamps.append(timestamp(d));
    py::object trading_dates = st().pandas.attr("DatetimeIndex")(stamps);
    py::setattr(self, "_trading_dates", trading_dates);

    py::dict calendars;
    // The mixin and `_trading_dates` share one index object, so the mixin's calendar answers and
    // the ones computed here rest on the same dates.
    calendars[global(BW_NAME("TRADING_CALENDAR_TYPE")).attr("EXCHANGE")] = trading_dates;
    // Called on the mixin explicitly with self, as the class has two bases and its own
    // constructor.
    global(BW_NAME("TradingDatesMixin")).attr("__init__")(self, calendars);

    py::setattr(self, "_history_cache", py::dict());
    // At most 512 day arrays over all instruments and adjust types; the least recently used goes
    // first. A minute history over more days than that evicts its own earlier days while it runs.
    py::setattr(self, "_minute_bar_cache", global(BW_NAME("LRU"))(512));

    // The listener is called with the event alone, so the source is bound in front as the first
    // argument.
    py::object clear = bw::bind_first(st().clear_history, self);
    global(BW_NAME("Environment")).attr("get_instance")().attr("event_bus").attr("add_listener")(
        global(BW_NAME("EVENT")).attr("PRE_BEFORE_TRADING"), clear);
}

py::object get_trading_calendars(py::handle self) { return self.attr(BW_NAME("trading_calendars")); }

py::object get_instruments(py::handle self, py::object id_or_syms, py::object types) {
    // Shared because the lambda is copied into the sequence: the walk and its position then live
    // as long as the answer does.
    auto walk = std::make_shared<InstrumentWalk>();
    walk->stores = self.attr(BW_NAME("_instruments_stores"));
    walk->type_map = self.attr(BW_NAME("_ins_id_or_sym_type_map"));
    walk->id_or_syms = std::move(id_or_syms);
    walk->types = std::move(types);
    return py::cast(bw::LazySequence([walk]() { return walk->step(); }));
}

}  // namespace

BW_MODULE(polmex_source, m) {
    m.doc() = "PolmexDataSource: data-service history and reference data through the polmexc client.";
    // Loads the C table behind the PyDateTime macros. micros_of_value and datetime_of_micros read
    // through it and would use a null pointer without it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    // Collected in a local first and handed over by init_state further down; nothing before that
    // point may call st().
    State init;
    init.module = m;
    init.pandas = pd;
    init.Timestamp = pd.attr("Timestamp");
    init.DatetimeIndex = pd.attr("DatetimeIndex");
    init.MultiIndex = pd.attr("MultiIndex");
    init.Series = pd.attr("Series");
    init.DataFrame = pd.attr("DataFrame");
    init.np_dtype = np.attr("dtype");
    init.np_hstack = np.attr("hstack");
    init.COMMISSION_TYPE = bw::import_name("orvanta.const", "COMMISSION_TYPE");
    init.FuturesTradingParameters = bw::import_name("orvanta.data.storages", "FuturesTradingParameters");
    auto field = [](const char *name, const char *type) { return py::make_tuple(py::str(name), py::str(type)); };
    // Names and types must agree with what get_dividend writes: the dates are 4 bytes wide, which
    // is why it fills them with wide = false.
    py::list dividend;
    for (const char *name : {"announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"})
        dividend.append(field(name, "<u4"));
    dividend.append(field("dividend_cash_before_tax", "<f8"));
    dividend.append(field("round_lot", "<u4"));
    init.dividend_dtype = np.attr("dtype")(dividend);
    py::list split;
    // Eight bytes for the date, as get_split appends a time of day; fill_date_numbers is called
    // with wide = true to match.
    split.append(field("ex_date", "<i8"));
    split.append(field("split_factor", "<f8"));
    init.split_dtype = np.attr("dtype")(split);
    init.first_date = py::module_::import("datetime").attr("date")(2005, 1, 4);

    // The attributes set from here on are what global() finds by name. Since they are imported
    // now, an absent client or engine module fails at import and not in the middle of a run.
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
    m.attr("system_log") = bw::import_name("orvanta.utils.logger", "system_log");
    m.attr("bar_resampler") = py::module_::import("orvanta_mod_bellwarth_data.data_sources.bar_resampler");
    bw::init_state<State>(std::move(init));

    // The memo of 256 ids lies around the plain function and replaces it under the module's name.
    // tick_size_of looks that name up and so gets the memoised form.
    m.attr("_get_tick_size") = bw::engine_lru_cache(py::int_(256))(bw::function<&tick_size>(
        m, "_get_tick_size", "(order_book_id)", "The instrument's price step, from the data service."));
    bw::def<&is_valid_order_book_id>(m, "_is_valid_order_book_ie", "(order_book_id)", "True for a non-empty text.");
    // Keeps the flags of 128 ids. The memo belongs to the module, so it outlives a single source
    // and is not emptied by clear_history_cache.
    m.attr("_is_suspended") = bw::engine_lru_cache(py::int_(128))(bw::function<&suspension_series>(
        m, "_is_suspended", "(order_book_id)",
        "The id's suspension flags over the service's default span, a boolean series by date (empty when the "
        "service has none)."));
    // These two members need the module and are set after init_state, through a reference to the
    // state that is now in place. source_init reads both, so they must be there before a source is
    // made.
    auto &s = bw::state<State>();
    s.tick_size_getter = bw::function<&tick_size_of>(m, "tick_size", "(instrument)",
                                                     "The memoised price step of the instrument's id.");
    s.clear_history = bw::function<&clear_history_cache>(m, "clear_history_cache", "(self, event)",
                                                         "Empties the day-bar cache.");

    // The name Python gives to `__get_day_bars` inside a class called PolmexDataSource. Code in a
    // Python subclass or test has to use this form from outside.
    constexpr const char *kDayBarsName = "_PolmexDataSource__get_day_bars";
    constexpr const char *kDayBarsParams = "(self, order_book_id, bar_count, dt, adjust_type)";
    constexpr const char *kDayBarsDoc =
        "The day-bar frame of the bar_count + 1 trading days that end at dt, indexed by date (empty when the "
        "service has none).";
    // The mixin stands before the abstract interface, so its calendar methods are found first and
    // are not hidden by the interface's placeholders. The entry kDayBarsName is a None placeholder
    // that the code after the builder replaces.
    py::object cls =
        bw::ClassBuilder(m, "PolmexDataSource",
                         py::make_tuple(m.attr("TradingDatesMixin"), m.attr("AbstractDataSource")))
            .init<&source_init>("(self)", "Loads all instruments and the trading calendar from the data service.")
            .def<&get_trading_calendars>("get_trading_calendars", "(self)",
                                         "The exchange trading calendar, fixed at construction.")
            .def<&get_instruments>("get_instruments", "(self, id_or_syms=None, types=None)",
                                   "Instruments by id or symbol, grouped by type; all instruments of the given types "
                                   "(all types) without ids. Nothing is looked up before the answer is advanced.")
            .def<&is_st_stock>("is_st_stock", "(self, order_book_id, dates)",
                               "Special-treatment flags of the stock over the span of dates (first to last).")
            .def<&is_suspended>("is_suspended", "(self, order_book_id, dates)",
                                "Suspension flags of a common stock over the span of dates; all False for other "
                                "instruments, a refused span or no data.")
            .def<&minute_bars_of_day>("_get_minute_bars_of_day", "(self, order_book_id, day, adjust_type)",
                                      "One trading day's 1-minute bar array, or None; cached, absence included.")
            .def<&prepare_for>("_prepare_for", "(self, instrument, dates, adjust_type)",
                               "Fetches the uncached days of dates in one request when enough of them are missing "
                               "and they lie close together.")
            .def<&get_dividend>("get_dividend", "(self, instrument)",
                                "The cash dividends announced up to now as a dividend array, or None.")
            .def<&get_yield_curve>("get_yield_curve", "(self, start_date, end_date, tenor=None)",
                                   "The service's yield curve, unchanged.")
            .def<&n_trading_days_before>("_n_trading_days_before", "(self, dt, count)",
                                         "The trading date count - 1 trading dates before the last one not after dt "
                                         "(never before the calendar's first).")
            .attr(kDayBarsName, py::none())
            .def<&get_day_bars>("_get_day_bars", "(self, instrument, bar_count, dt, adjust_type)",
                                "The cached day-bar frame of the instrument and adjust type, grown towards older "
                                "days when it holds fewer than bar_count rows.")
            .def_static<&ndarray_from_df>("_ndarray_from_df", "(df, fields)",
                                          "The bar array of a frame indexed by date-time: datetime (a datetime "
                                          "number) first, then the fields with their column types.")
            .def<&history_day_bars>("_history_day_bars",
                                    "(self, instrument, bar_count, fields, dt, skip_suspended, adjust_type)",
                                    "The last bar_count day bars, or None.")
            .def<&history_bars>("history_bars",
                                "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                                "include_now=False, adjust_type=\"pre\", adjust_orig=None)",
                                "The last bar_count bars of the frequency up to the day of dt, oldest first, or "
                                "None.")
            .def<&get_trading_minutes_for>("get_trading_minutes_for", "(self, instrument, trading_dt)",
                                           "Not supported.")
            .def<&get_bar>("get_bar", "(self, instrument, dt, frequency)", "Not supported.")
            .def<&get_last_price>("get_last_price", "(self, instrument, dt)", "Not supported.")
            .def<&get_commission_info>("get_commission_info", "(self, instrument)",
                                       "The futures commission info of the contract for speculation, or None.")
            .def_memo<&get_future_info>("_get_future_info", py::int_(128), "(self, instrument, hedge_type)",
                                        "The futures commission info of the contract for the hedge type, or None; "
                                        "memoised.")
            .def<&current_snapshot>("current_snapshot", "(self, instrument, frequency, dt)", "Not supported.")
            .def<&get_settle_price>("get_settle_price", "(self, instrument, date)", "Not supported.")
            .def<&get_split>("get_split", "(self, instrument)", "The share splits as a split array, or None.")
            .def<&available_data_range>("available_data_range", "(self, frequency)",
                                        "(2005-01-04, the last day the service has data of the frequency).")
            .def<&get_share_transformation>("get_share_transformation", "(self, order_book_id)",
                                            "(successor, share_conversion_ratio), or None.")
            .def<&get_futures_trading_parameters>("get_futures_trading_parameters", "(self, instrument, dt)",
                                                  "The contract's trading parameters of the day, or None.")
            .finish();
    // a class statement stores `__get_day_bars` under its mangled name and keeps the plain one as the name
    PyMethodDef *def = bw::detail::Entry<&fetch_day_bars, true>::make_def(
        "__get_day_bars", kDayBarsParams, kDayBarsDoc, "PolmexDataSource.__get_day_bars");
    // A method descriptor binds self on attribute access, as the methods of built-in types do; a
    // plain function object made in C would not.
    PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (!descr) throw py::error_already_set();
    // Takes the place of the None set in the builder; the class must be finished first, because
    // the descriptor needs the type.
    py::setattr(cls, kDayBarsName, py::reinterpret_steal<py::object>(descr));
    bw::LazySequence::bind(m);  // last: see bw::LazySequence::bind
}
