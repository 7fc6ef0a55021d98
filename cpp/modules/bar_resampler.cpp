// Resampling of one trading day of 1-minute bars into N-minute bars.
//
// Input: a bar array, one structured record a bar, oldest first (`datetime` a uint64 YYYYMMDDHHMMSS
// number when present). Output: a new array with one record per group of bars, each field aggregated by
// the rule of FIELD_AGG_FUNCTIONS ("first", "last", or the maximum/minimum/sum of the group). Futures of
// exchanges other than CFFEX/CCFX are grouped by windows of clock time anchored at the first bar's minute;
// everything else by runs of `resample` bars.
//
// The aggregation runs in the core over the record buffer, every field of each cache-sized run of records
// at once; NumPy is only asked to allocate the answer and build its record type (memoised). Rules the core
// does not know, and field types it does not handle natively, go through the rule's own `reduceat`.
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

// Module-lifetime state; the references are kept for the life of the process on purpose (no teardown
// order to get wrong at interpreter exit).
struct State {
    PyObject *module_dict = nullptr;
    PyObject *maximum = nullptr, *minimum = nullptr, *add = nullptr;
    PyObject *first_text = nullptr, *last_text = nullptr;
    PyObject *simple_fn = nullptr, *future_fn = nullptr;
    PyObject *plans = nullptr;  // (dtype, fields key) -> capsule of Plan
    PyObject *last_key = nullptr, *last_plan = nullptr;  // the latest hit, held strongly
    PyObject *np_dtype = nullptr;
    core::MinMaxLayout layout;
    bool layout_known = false;  // false: floating maxima/minima go through NumPy itself
};
State S;

PyObject *keep(py::object value) { return value.release().ptr(); }

constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';

// The fields mapping of a record type (borrowed), or nullptr for a plain type.
PyObject *descr_fields(PyObject *descr) {
    PyObject *fields;
    if (py::detail::npy_api::get().PyArray_RUNTIME_VERSION_ < 0x12) {
        fields = py::detail::array_descriptor1_proxy(descr)->fields;
    } else {
        const auto *proxy = py::detail::array_descriptor2_proxy(descr);
        if (proxy->type_num < 0 || proxy->type_num >= 2056) return nullptr;
        fields = proxy->fields;
    }
    return (fields == nullptr || fields == Py_None) ? nullptr : fields;
}

core::Num num_of(const py::dtype &dt) {
    const char order = dt.byteorder();
    if (!(order == '=' || order == '|' || order == native_order)) return core::Num::other;
    const auto size = dt.itemsize();
    switch (dt.kind()) {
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
    py::object result_dtype;  // None: the input's own record type
    py::object raw_dtype;     // plain bytes of the result's size, or None (see new_records)
    bool structured = true;
    std::vector<PlanField> fields;
};

// (dtype, offset[, title]) of `name` in a fields mapping.
py::ssize_t field_offset(PyObject *fields, PyObject *name) {
    PyObject *entry = PyDict_GetItemWithError(fields, name);
    if (entry == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        throw py::error_already_set();
    }
    return PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
}

// A record type with fields makes NumPy walk them at every allocation, only to find nothing to initialise.
// Records of plain numbers can be allocated as bytes of the same size and typed afterwards: this answers
// the twin to allocate with, or None where the records hold references or need initialising.
py::object raw_twin(PyObject *descr) {
    const py::dtype dt = py::reinterpret_borrow<py::dtype>(descr);
    constexpr char refs_or_init = 0x01 | 0x04 | 0x08;  // NPY_ITEM_REFCOUNT, NPY_ITEM_IS_POINTER, NPY_NEEDS_INIT
    const auto size = dt.itemsize();
    const auto alignment = dt.alignment();
    if ((dt.flags() & refs_or_init) != 0 || size <= 0 || alignment <= 0 || alignment > 16 || size % alignment != 0)
        return py::none();
    return py::reinterpret_borrow<py::object>(S.np_dtype)(py::str("V" + std::to_string(size)));
}

Plan *build_plan(PyObject *descr, PyObject *fields) {
    auto plan = std::make_unique<Plan>();
    py::list names;
    if (fields == Py_None) {
        py::object own_names = py::reinterpret_borrow<py::dtype>(descr).attr("names");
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
    PyObject *src_fields = descr_fields(descr);
    py::object result_dtype = fields == Py_None ? py::none() : py::reinterpret_borrow<py::object>(S.np_dtype)(layout);
    PyObject *dst_fields = fields == Py_None ? src_fields : descr_fields(result_dtype.ptr());
    for (auto item : layout) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::dtype sub = py::reinterpret_borrow<py::tuple>(item)[1].cast<py::dtype>();
        PlanField f;
        f.name = name;
        f.num = num_of(sub);
        f.has_refs = (sub.flags() & 0x01) != 0;  // NPY_ITEM_REFCOUNT
        f.itemsize = sub.itemsize();
        f.src_offset = field_offset(src_fields, name.ptr());
        f.dst_offset = field_offset(dst_fields, name.ptr());
        plan->fields.push_back(std::move(f));
    }
    plan->result_dtype = std::move(result_dtype);
    plan->raw_dtype = raw_twin(plan->result_dtype.is_none() ? descr : plan->result_dtype.ptr());
    return plan.release();
}

void remember_last(const py::tuple &key, PyObject *holder) {
    Py_INCREF(key.ptr());
    Py_INCREF(holder);
    PyObject *old_key = S.last_key, *old_plan = S.last_plan;
    S.last_key = key.ptr();
    S.last_plan = holder;
    Py_XDECREF(old_key);
    Py_XDECREF(old_plan);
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

// Result layouts are memoised per (input record type, fields): building a NumPy record type costs more
// than resampling a day of bars. The caller keeps the returned holder alive while it uses the plan (the
// memo may be cleared by another call meanwhile).
py::object plan_for(PyObject *descr, PyObject *fields, const Plan *&plan) {
    // the same request as the latest one (day after day of one kind of bars): no key to build and hash
    if (S.last_key != nullptr && PyTuple_GET_ITEM(S.last_key, 0) == descr &&
        same_fields(fields, PyTuple_GET_ITEM(S.last_key, 1))) {
        plan = static_cast<const Plan *>(PyCapsule_GetPointer(S.last_plan, nullptr));
        return py::reinterpret_borrow<py::object>(S.last_plan);
    }
    py::object key_fields;
    if (fields == Py_None || PyUnicode_Check(fields)) {
        key_fields = py::reinterpret_borrow<py::object>(fields);
    } else {
        key_fields = py::reinterpret_steal<py::object>(PySequence_Tuple(fields));
        if (!key_fields) throw py::error_already_set();
    }
    py::tuple key = py::make_tuple(py::handle(descr), key_fields);
    PyObject *hit = PyDict_GetItemWithError(S.plans, key.ptr());
    if (hit != nullptr) {
        plan = static_cast<const Plan *>(PyCapsule_GetPointer(hit, nullptr));
        remember_last(key, hit);
        return py::reinterpret_borrow<py::object>(hit);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    Plan *made = build_plan(descr, fields);
    py::capsule holder(made, [](void *p) { delete static_cast<Plan *>(p); });
    if (PyDict_Size(S.plans) >= 256) PyDict_Clear(S.plans);
    if (PyDict_SetItem(S.plans, key.ptr(), holder.ptr()) < 0) throw py::error_already_set();
    remember_last(key, holder.ptr());
    plan = made;
    return holder;
}

py::array new_array(PyObject *descr, py::ssize_t length) {
    auto &api = py::detail::npy_api::get();
    Py_INCREF(descr);  // stolen
    PyObject *arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &length, nullptr, nullptr, 0, nullptr);
    if (arr == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(arr);
}

// A new, owning array of `descr` records: allocated through the raw twin when there is one, then given its
// record type before anyone sees it (same size, nothing to initialise; memory that a custom NumPy allocator
// left unaligned for the records is not used).
py::array new_records(PyObject *descr, const py::object &raw, py::ssize_t length) {
    if (raw.is_none()) return new_array(descr, length);
    py::array arr = new_array(raw.ptr(), length);
    auto *fields = py::detail::array_proxy(arr.ptr());
    const auto alignment = static_cast<std::uintptr_t>(py::reinterpret_borrow<py::dtype>(descr).alignment());
    if (reinterpret_cast<std::uintptr_t>(fields->data) % alignment != 0) return new_array(descr, length);
    PyObject *old = fields->descr;
    Py_INCREF(descr);
    fields->descr = descr;
    Py_DECREF(old);
    return arr;
}

py::array int64_array(const std::vector<std::int64_t> &values) {
    py::array_t<std::int64_t> arr(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(arr.mutable_data(), values.data(), values.size() * sizeof(std::int64_t));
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

PyObject *module_global(const char *name, PyObject *interned) {
    PyObject *value = PyDict_GetItemWithError(S.module_dict, interned);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return value;
}

// Minute offsets of the bars' `datetime` column, with the errors of indexing the column and of to_minutes.
void minute_offsets(const py::array &bars, core::Int64s &minutes) {
    PyObject *descr = reinterpret_cast<PyObject *>(py::detail::array_proxy(bars.ptr())->descr);
    PyObject *fields = descr_fields(descr);
    PyObject *entry = fields ? PyDict_GetItemWithError(fields, BW_NAME("datetime").ptr()) : nullptr;
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object column = bars[BW_NAME("datetime")];  // raises NumPy's own error
        throw py::key_error("datetime");
    }
    py::dtype dt = py::reinterpret_borrow<py::dtype>(PyTuple_GET_ITEM(entry, 0));
    if (num_of(dt) != core::Num::u64) {
        py::object column = bars[BW_NAME("datetime")];
        py::handle(module_global("to_minutes", BW_NAME("to_minutes").ptr()))(column);  // refuses the column
        throw py::value_error("datetime must be a uint64 column");
    }
    const py::ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    const auto n = static_cast<std::size_t>(bars.shape(0));
    minutes.resize(n);
    core::to_minutes(static_cast<const char *>(bars.data()) + offset, bars.strides(0), n, minutes.data());
}

enum class Rule { first, last, maximum, minimum, add, other };

Rule classify(PyObject *rule) {
    if (rule == S.first_text) return Rule::first;
    if (rule == S.last_text) return Rule::last;
    if (rule == S.maximum) return Rule::maximum;
    if (rule == S.minimum) return Rule::minimum;
    if (rule == S.add) return Rule::add;
    if (PyUnicode_Check(rule)) {
        if (PyUnicode_Compare(rule, S.first_text) == 0) return Rule::first;
        if (PyUnicode_Compare(rule, S.last_text) == 0) return Rule::last;
    }
    return Rule::other;
}

// Both algorithms once the groups are known: build the answer and fill it field by field.
py::object aggregate_groups(const py::array &bars, PyObject *fields, const core::Int64s &bounds, bool uniform) {
    const std::size_t groups = bounds.size() - 1;
    const auto kept = static_cast<py::ssize_t>(bounds.back());
    PyObject *descr = reinterpret_cast<PyObject *>(py::detail::array_proxy(bars.ptr())->descr);
    const Plan *plan_ptr = nullptr;
    py::object plan_holder = plan_for(descr, fields, plan_ptr);
    const Plan &plan = *plan_ptr;
    PyObject *result_descr = plan.result_dtype.is_none() ? descr : plan.result_dtype.ptr();
    py::array result = new_records(result_descr, plan.raw_dtype, static_cast<py::ssize_t>(groups));
    if (groups == 0) return result;
    if (!plan.structured) throw py::type_error("bars must be a structured bar array");

    PyObject *table = module_global("FIELD_AGG_FUNCTIONS", BW_NAME("FIELD_AGG_FUNCTIONS").ptr());
    const char *src = static_cast<const char *>(bars.data());
    char *dst = static_cast<char *>(result.mutable_data());
    const std::ptrdiff_t src_stride = bars.strides(0);
    const std::ptrdiff_t dst_stride = result.strides(0);
    std::vector<core::FieldJob> jobs;
    jobs.reserve(plan.fields.size());
    py::object starts_array;  // made only for a field that goes through NumPy

    for (const PlanField &f : plan.fields) {
        PyObject *rule = PyDict_CheckExact(table) ? PyDict_GetItemWithError(table, f.name.ptr()) : nullptr;
        py::object rule_holder;
        if (rule == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_CheckExact(table)) {
                PyErr_SetObject(PyExc_KeyError, f.name.ptr());
                throw py::error_already_set();
            }
            rule_holder = py::reinterpret_steal<py::object>(PyObject_GetItem(table, f.name.ptr()));
            if (!rule_holder) throw py::error_already_set();
            rule = rule_holder.ptr();
        }
        const Rule kind = classify(rule);
        const bool copy = kind == Rule::first || kind == Rule::last;
        const bool native_float = f.num == core::Num::f64 || f.num == core::Num::f32;
        const bool native = copy ? !f.has_refs
                          : kind != Rule::other && f.num != core::Num::other &&
                                (!native_float || kind == Rule::add || S.layout_known);
        if (native) {
            core::Agg agg = kind == Rule::first ? core::Agg::first
                          : kind == Rule::last  ? core::Agg::last
                          : kind == Rule::maximum ? core::Agg::maximum
                          : kind == Rule::minimum ? core::Agg::minimum : core::Agg::add;
            jobs.push_back(core::FieldJob{agg, f.num, static_cast<std::size_t>(f.itemsize), src + f.src_offset,
                                          src_stride, dst + f.dst_offset, dst_stride});
            continue;
        }
        // Through NumPy: positions for "first"/"last", the rule's own reduceat otherwise.
        if (!starts_array) starts_array = int64_array(std::vector<std::int64_t>(bounds.begin(), bounds.end() - 1));
        py::object column = bars[f.name];
        py::object value;
        if (copy) {
            std::vector<std::int64_t> rows(groups);
            for (std::size_t k = 0; k < groups; ++k) rows[k] = kind == Rule::first ? bounds[k] : bounds[k + 1] - 1;
            value = column[int64_array(rows)];
        } else {
            py::object head = column[py::slice(0, kept, 1)];
            value = py::reinterpret_borrow<py::object>(rule).attr("reduceat")(head, starts_array);
        }
        result[f.name] = value;
    }

    std::size_t work = 0;
    for (const auto &job : jobs)
        work += job.agg == core::Agg::first || job.agg == core::Agg::last ? groups : static_cast<std::size_t>(kept);
    if (work >= (1u << 15)) {
        py::gil_scoped_release unlocked;
        core::aggregate_all(jobs, bounds.data(), groups, S.layout, uniform);
    } else {
        core::aggregate_all(jobs, bounds.data(), groups, S.layout, uniform);
    }
    if (PyUnicode_Check(fields)) return result[py::handle(fields)];
    return result;
}

py::object simple_resample_bars(py::handle bars_obj, py::handle fields, py::handle resample, py::handle include_last) {
    py::array bars = checked_bars(bars_obj);
    const std::int64_t r = checked_resample(resample);
    const bool keep_last = truth(include_last);
    core::Int64s bounds;
    core::count_groups(static_cast<std::size_t>(bars.shape(0)), r, keep_last, bounds);
    return aggregate_groups(bars, fields.ptr(), bounds, true);
}

py::object resample_future_bars(py::handle bars_obj, py::handle fields, py::handle resample, py::handle include_last) {
    py::array bars = checked_bars(bars_obj);
    const std::int64_t r = checked_resample(resample);
    const bool keep_last = truth(include_last);
    core::Int64s minutes;
    minute_offsets(bars, minutes);
    if (minutes.empty()) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
    core::Int64s bounds;
    core::clock_groups(minutes.data(), minutes.size(), r, keep_last, bounds);
    return aggregate_groups(bars, fields.ptr(), bounds, false);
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
    PyObject *name = by_clock ? BW_NAME("_resample_future_bars").ptr() : BW_NAME("_simple_resample_bars").ptr();
    PyObject *algorithm = module_global(by_clock ? "_resample_future_bars" : "_simple_resample_bars", name);
    if (algorithm == (by_clock ? S.future_fn : S.simple_fn)) {
        return by_clock ? resample_future_bars(bars, fields, resample, include_last)
                        : simple_resample_bars(bars, fields, resample, include_last);
    }
    return py::reinterpret_borrow<py::object>(algorithm)(bars, fields, resample, include_last);
}

// NumPy's vector loop for floating maxima/minima depends on the machine; find the layout whose results
// equal NumPy's own on columns of signed zeros (where only the order of comparisons decides the answer).
template <typename T>
bool layout_matches(const core::MinMaxLayout &layout, py::module_ &np) {
    std::vector<std::int64_t> bounds{0};
    for (std::int64_t len : {2, 3, 5, 8, 9, 12, 16, 17, 24, 31, 33, 47, 64, 65, 72, 100, 128, 129, 130, 140, 200, 257, 300})
        bounds.push_back(bounds.back() + len);
    const std::size_t groups = bounds.size() - 1;
    const std::int64_t at = bounds.back();
    const auto n = static_cast<std::size_t>(at);
    py::array_t<T> column(static_cast<py::ssize_t>(n));
    T *data = column.mutable_data();
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned pick = static_cast<unsigned>(seed >> 60) % 5;
        data[i] = pick < 2 ? T(0.0) : pick < 4 ? T(-0.0) : T(-1.0);
    }
    py::array starts_array = int64_array(std::vector<std::int64_t>(bounds.begin(), bounds.end() - 1));
    std::vector<T> mine(groups);
    for (auto [ufunc, agg] : {std::pair{"maximum", core::Agg::maximum}, std::pair{"minimum", core::Agg::minimum}}) {
        py::array_t<T> theirs = np.attr(ufunc).attr("reduceat")(column, starts_array);
        core::FieldJob job{agg, sizeof(T) == 8 ? core::Num::f64 : core::Num::f32, sizeof(T),
                           reinterpret_cast<const char *>(data), sizeof(T),
                           reinterpret_cast<char *>(mine.data()), sizeof(T)};
        core::aggregate(job, bounds.data(), groups, layout);
        if (std::memcmp(mine.data(), theirs.data(), mine.size() * sizeof(T)) != 0) return false;
    }
    return true;
}

void find_minmax_layout(py::module_ &np) {
#if defined(__x86_64__) || defined(_M_X64)
    for (core::MinMaxLayout candidate : {core::MinMaxLayout{8, true}, core::MinMaxLayout{4, false},
                                         core::MinMaxLayout{2, false}, core::MinMaxLayout{8, false},
                                         core::MinMaxLayout{4, true}}) {
        if (layout_matches<double>(candidate, np) && layout_matches<float>(candidate, np)) {
            S.layout = candidate;
            S.layout_known = true;
            return;
        }
    }
#else
    (void)np;
#endif
}

}  // namespace

PYBIND11_MODULE(bar_resampler, m) {
    m.doc() =
        "Resampling of one trading day of 1-minute bar arrays into N-minute bars, by count of bars or,\n"
        "for futures of exchanges other than CFFEX and CCFX, by windows of clock time.";
    py::module_ np = py::module_::import("numpy");
    py::module_ kernels = py::module_::import("orvanta_mod_bellwarth_data.data_sources.fast_kernels");
    m.attr("np") = np;
    m.attr("to_minutes") = kernels.attr("to_minutes");
    m.attr("unique_sorted") = kernels.attr("unique_sorted");

    S.module_dict = m.attr("__dict__").ptr();
    S.maximum = keep(np.attr("maximum"));
    S.minimum = keep(np.attr("minimum"));
    S.add = keep(np.attr("add"));
    S.first_text = keep(py::str("first"));
    S.last_text = keep(py::str("last"));
    PyUnicode_InternInPlace(&S.first_text);
    PyUnicode_InternInPlace(&S.last_text);
    S.np_dtype = keep(np.attr("dtype"));
    S.plans = PyDict_New();
    find_minmax_layout(np);

    const py::handle first(S.first_text), last(S.last_text);
    py::dict table;
    table["datetime"] = last;
    table["open"] = first;
    table["close"] = last;
    table["high"] = np.attr("maximum");
    table["low"] = np.attr("minimum");
    table["limit_up"] = first;
    table["limit_down"] = first;
    table["total_turnover"] = np.attr("add");
    table["volume"] = np.attr("add");
    for (const char *name : {"acc_net_value", "unit_net_value", "discount_rate", "settlement", "prev_settlement",
                             "open_interest", "basis_spread", "trading_date"})
        table[name] = last;
    m.attr("FIELD_AGG_FUNCTIONS") = table;

    m.def("resample_bars", &resample_bars, py::arg("instrument"), py::arg("bars"), py::arg("fields"),
          py::arg("resample"), py::arg("include_last") = true,
          "Resample one trading day of 1-minute bars into bars of `resample` minutes.\n\n"
          "Futures whose exchange is neither CFFEX nor CCFX are grouped by windows of clock time\n"
          "(_resample_future_bars), every other instrument by count of bars (_simple_resample_bars).\n"
          "`fields`: None (all fields), one name (answers the plain column when a bar results) or a\n"
          "sequence of names (records in that order). `include_last` false drops a short last group.");
    m.def("_simple_resample_bars", &simple_resample_bars, py::arg("bars"), py::arg("fields"), py::arg("resample"),
          py::arg("include_last") = true,
          "Count-based resampling: a result bar covers `resample` consecutive bars from the first one.");
    m.def("_resample_future_bars", &resample_future_bars, py::arg("bars"), py::arg("fields"), py::arg("resample"),
          py::arg("include_last") = true,
          "Clock-based resampling: a result bar covers a window of `resample` minutes counted from the\n"
          "clock minute of the first bar (wrapping past midnight); windows without bars give nothing.");
    S.simple_fn = keep(m.attr("_simple_resample_bars"));
    S.future_fn = keep(m.attr("_resample_future_bars"));
}
