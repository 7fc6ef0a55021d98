#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(fund_calls, m) {
    m.doc() = "placeholder";
}
