// Times of day and exact date-time arithmetic read straight from datetime objects, through the datetime
// C API.
//
// datetime.h keeps its C API pointer per translation unit: a module that includes this header calls
// bw::import_datetime() in its init before any other function here runs.
#pragma once

#include <pybind11/pybind11.h>

#include <datetime.h>

#include <cstdint>
#include <cstdio>

#include "bind/callable.hpp"
#include "core/tick_clock.hpp"

namespace bw {

namespace py = pybind11;

inline void import_datetime() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

// The time of day of a datetime (or of anything with hour, minute, second and microsecond), microseconds
// kept.
inline core::DayMicros time_of_day(py::handle dt) {
    if (PyDateTime_Check(dt.ptr()))
        return core::day_micros(PyDateTime_DATE_GET_HOUR(dt.ptr()), PyDateTime_DATE_GET_MINUTE(dt.ptr()),
                                PyDateTime_DATE_GET_SECOND(dt.ptr()), PyDateTime_DATE_GET_MICROSECOND(dt.ptr()));
    return core::day_micros(dt.attr(BW_NAME("hour")).cast<std::int64_t>(), dt.attr(BW_NAME("minute")).cast<std::int64_t>(),
                            dt.attr(BW_NAME("second")).cast<std::int64_t>(), dt.attr(BW_NAME("microsecond")).cast<std::int64_t>());
}

// True, with `out` set to its microseconds on one line, when `dt` is exactly a naive datetime.datetime: two
// of those subtract exactly as integers. Anything else (subclasses such as pandas' Timestamp, which keeps
// nanoseconds, and aware date-times) is left to Python's own subtraction.
inline bool naive_datetime_micros(py::handle dt, std::int64_t &out) {
    PyObject *p = dt.ptr();
    if (!PyDateTime_CheckExact(p) || PyDateTime_DATE_GET_TZINFO(p) != Py_None) return false;
    out = core::timeline_micros(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p),
                                core::day_micros(PyDateTime_DATE_GET_HOUR(p), PyDateTime_DATE_GET_MINUTE(p),
                                                 PyDateTime_DATE_GET_SECOND(p), PyDateTime_DATE_GET_MICROSECOND(p)));
    return true;
}

// True, with `out` set to the text str() gives it ("2024-01-02 14:47:30", microseconds shown when not zero),
// when `dt` is exactly a naive datetime.datetime; anything else is left to its own str() or format().
inline bool naive_datetime_text(py::handle dt, py::object &out) {
    PyObject *p = dt.ptr();
    if (!PyDateTime_CheckExact(p) || PyDateTime_DATE_GET_TZINFO(p) != Py_None) return false;
    char text[32];
    const int microsecond = PyDateTime_DATE_GET_MICROSECOND(p);
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(p),
                          PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p), PyDateTime_DATE_GET_HOUR(p),
                          PyDateTime_DATE_GET_MINUTE(p), PyDateTime_DATE_GET_SECOND(p));
    if (microsecond != 0) n += std::snprintf(text + n, sizeof text - n, ".%06d", microsecond);
    PyObject *s = PyUnicode_FromStringAndSize(text, n);
    if (s == nullptr) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(s);
    return true;
}

}  // namespace bw
