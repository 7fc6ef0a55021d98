// The plural quote keys of a snapshot or tick record: "asks", "bids", "ask_vols" and "bid_vols". A missing
// one takes the value of its singular key ("ask", "bid", "ask_vol", "bid_vol"), or a new empty list when
// that is missing too; a present one keeps its value, whatever it is. Singular keys stay in the record.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"

namespace bw {

namespace py = pybind11;

namespace quote_keys_detail {

inline void fill(PyObject *record, py::handle plural, py::handle singular) {
    if (PyDict_CheckExact(record)) {
        const int has = PyDict_Contains(record, plural.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 1) return;
        PyObject *value = PyDict_GetItemWithError(record, singular.ptr());  // borrowed
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object filled = value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::list();
        if (PyDict_SetItem(record, plural.ptr(), filled.ptr()) < 0) throw py::error_already_set();
        return;
    }
    // anything else is asked as `key in record`, `record[key]`, so it fails as such code would
    const int has = PySequence_Contains(record, plural.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 1) return;
    const int has_singular = PySequence_Contains(record, singular.ptr());
    if (has_singular < 0) throw py::error_already_set();
    py::object filled = py::list();
    if (has_singular == 1) {
        PyObject *value = PyObject_GetItem(record, singular.ptr());
        if (value == nullptr) throw py::error_already_set();
        filled = py::reinterpret_steal<py::object>(value);
    }
    if (PyObject_SetItem(record, plural.ptr(), filled.ptr()) < 0) throw py::error_already_set();
}

}  // namespace quote_keys_detail

inline void fill_quote_keys(py::handle record) {
    PyObject *r = record.ptr();
    quote_keys_detail::fill(r, BW_NAME("asks"), BW_NAME("ask"));
    quote_keys_detail::fill(r, BW_NAME("bids"), BW_NAME("bid"));
    quote_keys_detail::fill(r, BW_NAME("ask_vols"), BW_NAME("ask_vol"));
    quote_keys_detail::fill(r, BW_NAME("bid_vols"), BW_NAME("bid_vol"));
}

}  // namespace bw
