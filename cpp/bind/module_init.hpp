// The entry of an extension module: `BW_MODULE(name, m) { ... }` in place of PYBIND11_MODULE.
//
// pybind11's entry turns any Python error raised while the module is made into
// "ImportError: initialization failed" (the real one only as its cause), so a user without the engine
// reads that first instead of "No module named 'orvanta'". Here the error reaches the importer as it is.
// Made with pybind11's public `create_extension_module` (single-phase init): a module is made once per
// process, as the module states (never freed) and the registered numpy dtypes require.
//
// An init that fails leaves no module, and the next import runs it again. So a body takes every name it
// needs from the engine and the libraries first, then makes its state and classes, and registers C++ types
// with pybind11 (once per process, for good) last.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace bw {

namespace py = pybind11;

inline PyObject *make_module(const char *name, PyModuleDef *def, void (*body)(py::module_ &)) {
    py::object owned;
    try {
        py::module_ m = py::module_::create_extension_module(name, nullptr, def);
        // create_extension_module hands out a borrowed handle: this is the reference the importer takes
        owned = py::reinterpret_steal<py::object>(m.ptr());
        body(m);
        return owned.release().ptr();
    } catch (py::error_already_set &e) {
        owned = py::object();
        e.restore();
    } catch (const std::exception &e) {
        owned = py::object();
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

}  // namespace bw

#define BW_MODULE(name, variable)                                                                         \
    static void bw_init_##name(::pybind11::module_ &);                                                     \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                                 \
        static PyModuleDef def;                                                                            \
        return ::bw::make_module(#name, &def, &bw_init_##name);                                            \
    }                                                                                                      \
    void bw_init_##name(::pybind11::module_ &variable)  // NOLINT(bugprone-macro-parentheses)
