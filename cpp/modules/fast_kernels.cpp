// The two per-element loops of clock-based resampling, over NumPy arrays read in place through their
// strides (a column of a structured bar array is taken without a copy). Inputs are checked before any
// element is read, and never converted.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"
#include "core/resample.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Native-order 64-bit integers of kind 'i' or 'u' (both C spellings of 64 bits are accepted).
bool is_int64_of_kind(const py::dtype &dt, char kind) {
    constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';
    const char order = dt.byteorder();
    const bool native = order == '=' || order == '|' || order == native_order;
    return dt.kind() == kind && dt.itemsize() == 8 && native && !dt.has_fields();
}

// The array behind `obj`, with its type and shape checked: TypeError for anything but an ndarray,
// ValueError for another element type or number of dimensions.
py::array checked_column(py::handle obj, const char *function, char kind, const char *expected) {
    if (!py::detail::npy_api::get().PyArray_Check_(obj.ptr())) {
        throw py::type_error(std::string(function) + "() argument must be a numpy.ndarray, not " +
                             Py_TYPE(obj.ptr())->tp_name);
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    py::dtype dt = arr.dtype();
    if (arr.ndim() != 1 || !is_int64_of_kind(dt, kind)) {
        throw py::value_error(std::string(function) + "() needs a one-dimensional array of " + expected +
                              ", got " + py::str(dt).cast<std::string>() + " with " + std::to_string(arr.ndim()) +
                              " dimension(s)");
    }
    return arr;
}

py::object to_minutes(py::handle dt_array) {
    py::array arr = checked_column(dt_array, "to_minutes", 'u', "unsigned 64-bit integers (uint64)");
    const auto n = static_cast<std::size_t>(arr.shape(0));
    py::array_t<std::int64_t> result(static_cast<py::ssize_t>(n));
    const char *data = static_cast<const char *>(arr.data());
    const std::ptrdiff_t stride = arr.strides(0);
    std::int64_t *out = result.mutable_data();
    if (n >= (1u << 16)) {
        py::gil_scoped_release unlocked;
        bw::core::to_minutes(data, stride, n, out);
    } else {
        bw::core::to_minutes(data, stride, n, out);
    }
    return result;
}

py::object unique_sorted(py::handle array) {
    py::array arr = checked_column(array, "unique_sorted", 'i', "signed 64-bit integers (int64)");
    const auto n = static_cast<std::size_t>(arr.shape(0));
    std::vector<std::int64_t> values;
    const char *data = static_cast<const char *>(arr.data());
    const std::ptrdiff_t stride = arr.strides(0);
    if (n >= (1u << 16)) {
        py::gil_scoped_release unlocked;
        bw::core::unique_sorted(data, stride, n, values);
    } else {
        bw::core::unique_sorted(data, stride, n, values);
    }
    py::array_t<std::int64_t> result(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

}  // namespace

BW_MODULE(fast_kernels, m) {
    m.doc() =
        "Typed loops of clock-based bar resampling: minute offsets of datetime numbers, wrapping past "
        "midnight, and the value of each run of equal neighbours.";
    py::module_::import("numpy");

    bw::def<&to_minutes>(
        m, "to_minutes", "(dt_array)",
        "Minute offset of each datetime number (YYYYMMDDHHMMSS, uint64) from the first one.\n\n"
        "The offset is hour * 60 + minute of the element minus that of the first element, plus 1440 when\n"
        "negative; dates and seconds are ignored. Answers a new int64 array of the same length.");
    bw::def<&unique_sorted>(
        m, "unique_sorted", "(array)",
        "The value of each run of equal neighbours of a one-dimensional int64 array, in order\n"
        "(for a sorted array: its distinct values). Answers a new int64 array.");
}
