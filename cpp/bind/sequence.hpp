// A lazy Python iterator driven by a C++ step function, for answers that must do no work before the
// caller advances them (the Python original would be a generator).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <utility>

namespace bw {

namespace py = pybind11;

class LazySequence {
  public:
    // `step` answers the next item, or an empty optional at the end; it runs only inside next().
    using Step = std::function<std::optional<py::object>()>;

    explicit LazySequence(Step step) : step_(std::move(step)) {}

    py::object next() {
        if (!step_) throw py::stop_iteration();
        std::optional<py::object> item;
        try {
            item = step_();
        } catch (...) {
            step_ = nullptr;  // a generator that raised is finished
            throw;
        }
        if (!item) {
            step_ = nullptr;
            throw py::stop_iteration();
        }
        return std::move(*item);
    }

    void close() { step_ = nullptr; }

    // Registers the iterator type in module `m`; module_local keeps modules from clashing.
    static void bind(py::module_ &m) {
        py::class_<LazySequence>(m, "_LazySequence", py::module_local(), "Lazy sequence of answers.")
            .def("__iter__", [](py::object self) { return self; }, "__iter__(self) -> iterator")
            .def("__next__", &LazySequence::next, "__next__(self) -> object")
            .def("close", &LazySequence::close, "close(self) -> None: ends the sequence");
    }

  private:
    Step step_;
};

}  // namespace bw
