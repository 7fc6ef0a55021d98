// A lazy Python iterator driven by a C++ step function, for answers that must do no work before the
// caller advances them (the Python original would be a generator), with a generator's rules: a request
// made while the step runs raises ValueError, and a StopIteration out of the step is a RuntimeError.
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
        refuse_if_running();
        if (!step_) throw py::stop_iteration();
        std::optional<py::object> item;
        running_ = true;
        try {
            item = step_();
        } catch (py::error_already_set &e) {
            running_ = false;
            step_ = nullptr;  // a generator that raised is finished
            if (e.matches(PyExc_StopIteration)) {
                // as in a generator: not the end of the sequence, an error of its step
                py::raise_from(e, PyExc_RuntimeError, "generator raised StopIteration");
                throw py::error_already_set();
            }
            throw;
        } catch (...) {
            running_ = false;
            step_ = nullptr;
            throw;
        }
        running_ = false;
        if (!item) {
            step_ = nullptr;
            throw py::stop_iteration();
        }
        return std::move(*item);
    }

    void close() {
        refuse_if_running();
        step_ = nullptr;
    }

    // Registers the iterator type in module `m`; module_local keeps modules from clashing. pybind11 registers
    // a C++ type once per process and for good, so this is the last step of a module's init, when nothing
    // can fail any more: an init stopped earlier (a missing name) runs again on the next import.
    static void bind(py::module_ &m) {
        py::class_<LazySequence>(m, "_LazySequence", py::module_local(), "Lazy sequence of answers.")
            .def("__iter__", [](py::object self) { return self; }, "__iter__(self) -> iterator")
            .def("__next__", &LazySequence::next, "__next__(self) -> object")
            .def("close", &LazySequence::close, "close(self) -> None: ends the sequence");
    }

  private:
    // A request made while the step runs (from a call it makes) would free the step's state under it.
    void refuse_if_running() const {
        if (running_) throw py::value_error("generator already executing");
    }

    Step step_;
    bool running_ = false;
};

}  // namespace bw
