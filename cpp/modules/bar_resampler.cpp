// Resampling of one trading day of 1-minute bars into N-minute bars.
//
// Input: a bar array, one structured record a bar, oldest first (`datetime` a uint64 YYYYMMDDHHMMSS
// number when present). Output: a new array with one record per group of bars, each field aggregated by
// the rule of FIELD_AGG_FUNCTIONS ("first", "last", or the maximum/minimum/sum of the group). Futures of
// exchanges other than CFFEX/CCFX are grouped by windows of clock time anchored at the first bar's minute;
// everything else by runs of `resample` bars.
//
// The aggregation runs in the core over the record buffer, every field of each cache-sized run of records
// at once; NumPy allocates the answer and builds its record type (memoised). Rules the core does not know,
// field types it does not handle natively, and the rare floating groups whose answer depends on NumPy's
// order of operations go through the rule's own `reduceat`: maxima/minima of zeros of both signs or of
// NaNs other than its canonical one, and NaN sums of NaNs that differ or beside infinities of both signs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"
#include "core/resample.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace core = bw::core;

namespace {

struct State {
    py::module_ module;  // FIELD_AGG_FUNCTIONS, to_minutes and the two algorithms are read at call time
    py::object maximum, minimum, add;  // NumPy's ufuncs, the table's reductions
    py::object first_text, last_text;
    py::object np_dtype;
    py::object np_errstate;
    py::object simple_fn, future_fn;  // the module's own algorithms, as published
    // memos of record layouts
    py::dict plans;                   // (dtype, its names, fields key) -> capsule of Plan
    py::object last_key, last_plan;   // the latest hit
    py::object datetime_descr;        // the latest record type read by the clock-based grouping ...
    py::object datetime_names;        // ... its names as they were then ...
    py::ssize_t datetime_offset = 0;  // ... and where its uint64 `datetime` field lies
};

State &st() { return bw::state<State>(); }

constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';

// What a record type's attributes say (read once per layout, from the dtype's Python attributes).
char char_attr(const py::handle &dt, py::handle name) { return py::str(dt.attr(name)).cast<std::string>()[0]; }

core::Num num_of(const py::handle &dt) {
    const char order = char_attr(dt, BW_NAME("byteorder"));
    if (!(order == '=' || order == '|' || order == native_order)) return core::Num::other;
    const auto size = dt.attr(BW_NAME("itemsize")).cast<py::ssize_t>();
    switch (char_attr(dt, BW_NAME("kind"))) {
        case 'f': return size == 8 ? core::Num::f64 : size == 4 ? core::Num::f32 : core::Num::other;
        case 'i':
            return size == 1 ? core::Num::i8 : size == 2 ? core::Num::i16 : size == 4 ? core::Num::i32
                 : size == 8 ? core::Num::i64 : core::Num::other;
        case 'u':
            return size == 1 ? core::Num::u8 : size == 2 ? core::Num::u16 : size == 4 ? core::Num::u32
                 : size == 8 ? core::Num::u64 : core::Num::other;
        default: return core::Num::other;
    }
}

struct PlanField {
    py::object name;
    core::Num num;
    bool has_refs;  // object fields are never copied as bytes
    py::ssize_t itemsize, src_offset, dst_offset;
};

// What a call needs to know of an input record type and a choice of fields.
struct Plan {
    py::object result_dtype;  // the input's own record type when `fields` is None
    bool structured = true;
    std::vector<PlanField> fields;
};

// The `dtype.fields` mapping of a record type, or None for a plain type.
py::object fields_of(const py::object &dtype) { return dtype.attr(BW_NAME("fields")); }

// Offset of `name` in a `dtype.fields` mapping: its entries are (dtype, offset[, title]).
py::ssize_t field_offset(const py::object &fields, const py::object &name) {
    return py::reinterpret_borrow<py::tuple>(fields[name])[1].cast<py::ssize_t>();
}

Plan *build_plan(PyObject *descr, PyObject *fields) {
    auto plan = std::make_unique<Plan>();
    const auto input = py::reinterpret_borrow<py::object>(descr);
    py::list names;
    if (fields == Py_None) {
        py::object own_names = input.attr("names");
        plan->result_dtype = input;
        if (own_names.is_none()) {
            plan->structured = false;
            return plan.release();
        }
        for (auto name : own_names) names.append(name);
    } else if (PyUnicode_Check(fields)) {
        names.append(fields);
    } else {
        for (auto name : py::reinterpret_borrow<py::iterable>(fields)) names.append(name);
    }
    // The record type's own lookup raises for a missing name, as the caller's indexing would.
    py::list layout;
    for (auto name : names) {
        py::object sub = py::reinterpret_steal<py::object>(PyObject_GetItem(descr, name.ptr()));
        if (!sub) throw py::error_already_set();
        layout.append(py::make_tuple(name, sub));
    }
    if (fields != Py_None) plan->result_dtype = st().np_dtype(layout);
    const py::object src_fields = fields_of(input), dst_fields = fields_of(plan->result_dtype);
    for (auto item : layout) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object sub = py::reinterpret_borrow<py::tuple>(item)[1];
        PlanField f;
        f.name = name;
        f.num = num_of(sub);
        f.has_refs = bw::truthy(sub.attr("hasobject"));
        f.itemsize = sub.attr("itemsize").cast<py::ssize_t>();
        f.src_offset = field_offset(src_fields, name);
        f.dst_offset = field_offset(dst_fields, name);
        plan->fields.push_back(std::move(f));
    }
    return plan.release();
}

// Whether `fields` is the fields part of a memo key: the same objects (held by the key, so an equal address
// is the same, unchanged text) in the same order.
bool same_fields(PyObject *fields, PyObject *key_fields) {
    if (fields == key_fields) return true;
    if (!(PyList_CheckExact(fields) || PyTuple_CheckExact(fields)) || !PyTuple_CheckExact(key_fields)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fields);
    if (n != PyTuple_GET_SIZE(key_fields)) return false;
    PyObject **items = PySequence_Fast_ITEMS(fields);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (items[i] != PyTuple_GET_ITEM(key_fields, i)) return false;
    return true;
}

const Plan *plan_in(const py::object &holder) {
    return static_cast<const Plan *>(PyCapsule_GetPointer(holder.ptr(), nullptr));
}

// Result layouts are memoised per (input record type, fields): building a NumPy record type costs more
// than resampling a day of bars. The caller keeps the returned holder alive while it uses the plan (the
// memo may be cleared by another call meanwhile).
// A record type's names object: NumPy renames the fields of a dtype in place (`dtype.names = ...`) by giving
// it a new one, so a layout is known by the dtype and this object together.
py::object names_of(PyObject *descr) {
    PyObject *names = PyObject_GetAttr(descr, BW_NAME("names").ptr());
    if (names == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(names);
}

py::object plan_for(PyObject *descr, PyObject *fields) {
    const py::object names = names_of(descr);
    // the same request as the latest one (day after day of one kind of bars): no key to build and hash
    if (st().last_key && PyTuple_GET_ITEM(st().last_key.ptr(), 0) == descr &&
        PyTuple_GET_ITEM(st().last_key.ptr(), 1) == names.ptr() &&
        same_fields(fields, PyTuple_GET_ITEM(st().last_key.ptr(), 2)))
        return st().last_plan;
    py::object key_fields;
    if (fields == Py_None || PyUnicode_Check(fields)) {
        key_fields = py::reinterpret_borrow<py::object>(fields);
    } else {
        key_fields = py::reinterpret_steal<py::object>(PySequence_Tuple(fields));
        if (!key_fields) throw py::error_already_set();
    }
    py::tuple key = py::make_tuple(py::handle(descr), names, key_fields);
    PyObject *hit = PyDict_GetItemWithError(st().plans.ptr(), key.ptr());
    py::object holder;
    if (hit != nullptr) {
        holder = py::reinterpret_borrow<py::object>(hit);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        // from the names as read once: an iterator of names is spent by then
        Plan *made = build_plan(descr, key_fields.ptr());
        holder = py::capsule(made, [](void *p) { delete static_cast<Plan *>(p); });
        if (PyDict_Size(st().plans.ptr()) >= 256) PyDict_Clear(st().plans.ptr());
        if (PyDict_SetItem(st().plans.ptr(), key.ptr(), holder.ptr()) < 0) throw py::error_already_set();
    }
    st().last_key = std::move(key);
    st().last_plan = holder;
    return holder;
}

// A new, owning, uninitialised array of `length` records of `descr` (through NumPy's allocator, which
// zero-fills only records that hold references).
py::array new_records(const py::object &descr, py::ssize_t length) {
    auto &api = py::detail::npy_api::get();
    Py_INCREF(descr.ptr());  // stolen
    PyObject *arr =
        api.PyArray_NewFromDescr_(api.PyArray_Type_, descr.ptr(), 1, &length, nullptr, nullptr, 0, nullptr);
    if (arr == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(arr);
}

py::array intp_array(const std::int64_t *values, std::size_t n) {
    py::array_t<std::int64_t> arr(static_cast<py::ssize_t>(n));
    if (n != 0) std::memcpy(arr.mutable_data(), values, n * sizeof(std::int64_t));
    return arr;
}

py::array checked_bars(py::handle bars) {
    if (!py::detail::npy_api::get().PyArray_Check_(bars.ptr()))
        throw py::type_error(std::string("bars must be a numpy.ndarray, not ") + Py_TYPE(bars.ptr())->tp_name);
    auto arr = py::reinterpret_borrow<py::array>(bars);
    if (arr.ndim() != 1) throw py::value_error("bars must be a one-dimensional bar array");
    return arr;
}

std::int64_t checked_resample(py::handle resample) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(resample.ptr()));
    if (!index) throw py::error_already_set();
    const long long r = PyLong_AsLongLong(index.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (r < 1) throw py::value_error("resample must be a whole number of minutes, at least 1");
    return r;
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Where the bars' uint64 `datetime` field lies, with the errors of indexing the column and of to_minutes.
py::ssize_t datetime_offset(const py::array &bars) {
    py::dtype descr = bars.dtype();
    const py::object names = names_of(descr.ptr());
    if (descr.ptr() == st().datetime_descr.ptr() && names.ptr() == st().datetime_names.ptr())
        return st().datetime_offset;
    py::object fields = fields_of(descr);
    py::object entry = fields.is_none() ? py::object() : fields.attr(BW_NAME("get"))(BW_NAME("datetime"));
    if (!entry || entry.is_none()) {
        py::object column = bars[BW_NAME("datetime")];  // raises NumPy's own error
        throw py::key_error("datetime");
    }
    if (num_of(py::reinterpret_borrow<py::tuple>(entry)[0]) != core::Num::u64) {
        py::object column = bars[BW_NAME("datetime")];
        bw::global(st().module, BW_NAME("to_minutes"))(column);  // refuses the column
        throw py::value_error("datetime must be a uint64 column");
    }
    st().datetime_offset = py::reinterpret_borrow<py::tuple>(entry)[1].cast<py::ssize_t>();
    st().datetime_descr = descr;
    st().datetime_names = names;
    return st().datetime_offset;
}

enum class Rule { first, last, maximum, minimum, add, other };

Rule classify(PyObject *rule) {
    if (rule == st().first_text.ptr()) return Rule::first;
    if (rule == st().last_text.ptr()) return Rule::last;
    if (rule == st().maximum.ptr()) return Rule::maximum;
    if (rule == st().minimum.ptr()) return Rule::minimum;
    if (rule == st().add.ptr()) return Rule::add;
    if (PyUnicode_Check(rule)) {
        if (PyUnicode_Compare(rule, st().first_text.ptr()) == 0) return Rule::first;
        if (PyUnicode_Compare(rule, st().last_text.ptr()) == 0) return Rule::last;
    }
    return Rule::other;
}

// The groups whose floating reduction the core left open (its bits hang on the order): NumPy's own
// `reduceat` of the rule answers them, over the field's whole column, as the plain formulation calls it.
// One call for all of them: each such group's start followed by its end, so the entries between groups
// reduce stretches that nobody reads.
void settle_with_numpy(const py::array &bars, const PlanField &f, py::handle rule, const core::Int64s &bounds,
                       const core::FieldJob &job) {
    const core::Slots &slots = *job.redo;
    const auto length = static_cast<std::int64_t>(bars.shape(0));
    std::vector<std::int64_t> starts;
    std::vector<std::size_t> at;  // entry of each slot's group
    starts.reserve(2 * slots.size());
    at.reserve(slots.size());
    for (char *slot : slots) {
        const auto k = static_cast<std::size_t>((slot - job.dst) / job.dst_stride);
        const std::int64_t begin = bounds[k], end = bounds[k + 1];
        if (starts.empty() || starts.back() != begin) starts.push_back(begin);
        at.push_back(starts.size() - 1);
        if (end < length) starts.push_back(end);
    }
    // NumPy warns of sums that overflow or add infinities of both signs; the groups the core answers never
    // do, so whether a group is handed over shows in no warning either
    py::object quiet = st().np_errstate(py::arg("all") = "ignore");
    quiet.attr("__enter__")();
    py::object reduced;
    try {
        reduced = rule.attr(BW_NAME("reduceat"))(bars[f.name], intp_array(starts.data(), starts.size()));
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    const py::array answers = std::move(reduced);
    const char *data = static_cast<const char *>(answers.data());
    const std::ptrdiff_t stride = answers.strides(0);
    for (std::size_t i = 0; i < slots.size(); ++i)
        std::memcpy(slots[i], data + static_cast<std::ptrdiff_t>(at[i]) * stride, static_cast<std::size_t>(f.itemsize));
}

// Both algorithms once the groups are known: build the answer and fill it field by field.
py::object aggregate_groups(const py::array &bars, const Plan &plan, PyObject *fields, const core::Int64s &bounds,
                            bool uniform) {
    const std::size_t groups = bounds.size() - 1;
    const auto kept = static_cast<py::ssize_t>(bounds.back());
    py::array result = new_records(plan.result_dtype, static_cast<py::ssize_t>(groups));
    if (groups == 0) return result;
    if (!plan.structured) throw py::type_error("bars must be a structured bar array");

    const py::object table = bw::global(st().module, BW_NAME("FIELD_AGG_FUNCTIONS"));
    const char *src = static_cast<const char *>(bars.data());
    char *dst = static_cast<char *>(result.mutable_data());
    const std::ptrdiff_t src_stride = bars.strides(0);
    const std::ptrdiff_t dst_stride = result.strides(0);
    std::vector<core::FieldJob> jobs;
    jobs.reserve(plan.fields.size());
    std::vector<std::pair<const PlanField *, py::object>> reductions;  // floating reductions and rules, by job
    reductions.reserve(plan.fields.size());
    std::vector<core::Slots> redo(plan.fields.size());            // sized once: jobs point into it
    py::object starts_array;  // made only for a field that goes through NumPy

    for (const PlanField &f : plan.fields) {
        PyObject *rule = PyDict_CheckExact(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), f.name.ptr()) : nullptr;
        py::object rule_holder;
        if (rule == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_CheckExact(table.ptr())) {
                PyErr_SetObject(PyExc_KeyError, f.name.ptr());
                throw py::error_already_set();
            }
            rule_holder = py::reinterpret_steal<py::object>(PyObject_GetItem(table.ptr(), f.name.ptr()));
            if (!rule_holder) throw py::error_already_set();
            rule = rule_holder.ptr();
        }
        const Rule kind = classify(rule);
        const bool copy = kind == Rule::first || kind == Rule::last;
        const bool native = copy ? !f.has_refs : kind != Rule::other && f.num != core::Num::other;
        if (native) {
            core::Agg agg = kind == Rule::first ? core::Agg::first
                          : kind == Rule::last  ? core::Agg::last
                          : kind == Rule::maximum ? core::Agg::maximum
                          : kind == Rule::minimum ? core::Agg::minimum : core::Agg::add;
            core::FieldJob job{agg, f.num, static_cast<std::size_t>(f.itemsize), src + f.src_offset, src_stride,
                               dst + f.dst_offset, dst_stride};
            const bool floating = f.num == core::Num::f64 || f.num == core::Num::f32;
            if (floating && !copy) {
                job.redo = &redo[jobs.size()];
                reductions.emplace_back(&f, py::reinterpret_borrow<py::object>(rule));
            } else {
                reductions.emplace_back(nullptr, py::object());
            }
            jobs.push_back(job);
            continue;
        }
        // Through NumPy: positions for "first"/"last", the rule's own reduceat otherwise.
        if (!starts_array) starts_array = intp_array(bounds.data(), groups);
        py::object column = bars[f.name];
        py::object value;
        if (copy) {
            std::vector<std::int64_t> rows(groups);
            for (std::size_t k = 0; k < groups; ++k) rows[k] = kind == Rule::first ? bounds[k] : bounds[k + 1] - 1;
            value = column[intp_array(rows.data(), rows.size())];
        } else {
            py::object head = column[py::slice(0, kept, 1)];
            value = py::reinterpret_borrow<py::object>(rule).attr(BW_NAME("reduceat"))(head, starts_array);
        }
        result[f.name] = value;
    }

    std::size_t work = 0;
    for (const auto &job : jobs)
        work += job.agg == core::Agg::first || job.agg == core::Agg::last ? groups : static_cast<std::size_t>(kept);
    if (work >= (1u << 15)) {
        py::gil_scoped_release unlocked;
        core::aggregate_all(jobs, bounds.data(), groups, uniform);
    } else {
        core::aggregate_all(jobs, bounds.data(), groups, uniform);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].redo != nullptr && !jobs[i].redo->empty())
            settle_with_numpy(bars, *reductions[i].first, reductions[i].second, bounds, jobs[i]);
    if (PyUnicode_Check(fields)) return result[py::handle(fields)];
    return result;
}

py::object simple_resample_bars(py::handle bars_obj, py::handle fields, py::handle resample, py::handle include_last) {
    py::array bars = checked_bars(bars_obj);
    const std::int64_t r = checked_resample(resample);
    const bool keep_last = truth(include_last);
    const py::object plan = plan_for(bars.dtype().ptr(), fields.ptr());
    core::Int64s bounds;
    core::count_groups(static_cast<std::size_t>(bars.shape(0)), r, keep_last, bounds);
    return aggregate_groups(bars, *plan_in(plan), fields.ptr(), bounds, true);
}

py::object resample_future_bars(py::handle bars_obj, py::handle fields, py::handle resample, py::handle include_last) {
    py::array bars = checked_bars(bars_obj);
    const std::int64_t r = checked_resample(resample);
    const bool keep_last = truth(include_last);
    const py::ssize_t offset = datetime_offset(bars);
    const auto n = static_cast<std::size_t>(bars.shape(0));
    if (n == 0) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
    core::Int64s bounds;
    core::clock_groups(static_cast<const char *>(bars.data()) + offset, bars.strides(0), n, r, keep_last, bounds);
    const py::object plan = plan_for(bars.dtype().ptr(), fields.ptr());
    return aggregate_groups(bars, *plan_in(plan), fields.ptr(), bounds, false);
}

py::object resample_bars(py::handle instrument, py::handle bars, py::handle fields, py::handle resample,
                         py::handle include_last) {
    py::object type = instrument.attr(BW_NAME("type"));
    bool by_clock = false;
    if (bw::equals(type, BW_NAME("Future"))) {
        py::object exchange = instrument.attr(BW_NAME("exchange"));
        by_clock = !bw::equals(exchange, BW_NAME("CFFEX")) && !bw::equals(exchange, BW_NAME("CCFX"));
    }
    // The module's own algorithm unless someone has replaced it.
    const py::object algorithm = bw::global(st().module, by_clock ? BW_NAME("_resample_future_bars")
                                                                  : BW_NAME("_simple_resample_bars"));
    if (algorithm.ptr() == (by_clock ? st().future_fn : st().simple_fn).ptr()) {
        return by_clock ? resample_future_bars(bars, fields, resample, include_last)
                        : simple_resample_bars(bars, fields, resample, include_last);
    }
    return algorithm(bars, fields, resample, include_last);
}

}  // namespace

BW_MODULE(bar_resampler, m) {
    m.doc() =
        "Resampling of one trading day of 1-minute bar arrays into N-minute bars, by count of bars or,\n"
        "for futures of exchanges other than CFFEX and CCFX, by windows of clock time.";
    py::module_ np = py::module_::import("numpy");
    py::module_ kernels = py::module_::import("orvanta_mod_bellwarth_data.data_sources.fast_kernels");
    m.attr("np") = np;
    m.attr("to_minutes") = kernels.attr("to_minutes");
    m.attr("unique_sorted") = kernels.attr("unique_sorted");

    State &s = bw::init_state<State>(State{m, np.attr("maximum"), np.attr("minimum"), np.attr("add"),
                                           py::reinterpret_borrow<py::object>(BW_NAME("first")),
                                           py::reinterpret_borrow<py::object>(BW_NAME("last")), np.attr("dtype"),
                                           np.attr("errstate")});

    // Keys interned, as the field names of callers' code are: their lookups meet the same objects.
    const py::handle first = s.first_text, last = s.last_text;
    py::dict table;
    auto rule = [&table](const char *name, py::handle value) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (key == nullptr || PyDict_SetItem(table.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        Py_DECREF(key);
    };
    rule("datetime", last);
    rule("open", first);
    rule("close", last);
    rule("high", s.maximum);
    rule("low", s.minimum);
    rule("limit_up", first);
    rule("limit_down", first);
    rule("total_turnover", s.add);
    rule("volume", s.add);
    for (const char *name : {"acc_net_value", "unit_net_value", "discount_rate", "settlement", "prev_settlement",
                             "open_interest", "basis_spread", "trading_date"})
        rule(name, last);
    m.attr("FIELD_AGG_FUNCTIONS") = table;

    bw::def<&resample_bars>(
        m, "resample_bars", "(instrument, bars, fields, resample, include_last=True)",
        "Resample one trading day of 1-minute bars into bars of `resample` minutes.\n\n"
        "Futures whose exchange is neither CFFEX nor CCFX are grouped by windows of clock time\n"
        "(_resample_future_bars), every other instrument by count of bars (_simple_resample_bars).\n"
        "`fields`: None (all fields), one name (answers the plain column when a bar results) or a\n"
        "sequence of names (records in that order). `include_last` false drops a short last group.");
    s.simple_fn = bw::def<&simple_resample_bars>(
        m, "_simple_resample_bars", "(bars, fields, resample, include_last=True)",
        "Count-based resampling: a result bar covers `resample` consecutive bars from the first one.");
    s.future_fn = bw::def<&resample_future_bars>(
        m, "_resample_future_bars", "(bars, fields, resample, include_last=True)",
        "Clock-based resampling: a result bar covers a window of `resample` minutes counted from the\n"
        "clock minute of the first bar (wrapping past midnight); windows without bars give nothing.");
}
