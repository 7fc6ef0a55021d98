// The strategy API namespace `fund`: ten fund queries of the data client, each a pass-through guarded by
// the engine's phase guard and argument checker.
//
// Importing the module exports `fund`. Each query's body forwards its own parameters by position to the
// function of the same name in `polmexc.fund`, looked up at every call, and answers the client's answer
// untouched. The checker binds its rules to parameter names, so every body has a real signature.
#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Builds the `fund` API class at import and carries its queries to the data client at run time.
// Module init first stores the imported engine names as module attributes, because define_query
// and Rules read them back from the module, then wraps each body and finally hangs the wrapped
// functions on the class. A permitted call passes the phase guard, then the argument checker, then
// a thin body, and ends in forward(). The only state kept here is the module handle, through which
// forward() finds the client.
struct State {
    py::module_ module;
};

State &st() { return bw::state<State>(); }

// The arguments are borrowed handles, so the caller must keep them alive until the call returns.
// Because `polmexc` is read from this module's namespace on each call, replacing that attribute
// affects the next query without rebuilding the wrappers.
py::object forward(py::handle name, std::initializer_list<py::handle> args) {
    py::object client = bw::global(st().module, BW_NAME("polmexc"));
    py::object query = bw::get_attr(bw::get_attr(client, BW_NAME("fund")), name);
    // One spare slot followed by room for four arguments, the number get_nav passes. A query with
    // a fifth parameter needs a larger array, since the loop below does not check the bound.
    PyObject *stack[5] = {nullptr};
    Py_ssize_t n = 0;
    for (py::handle a : args) stack[1 + n++] = a.ptr();
    // The offset flag tells the callee it may temporarily overwrite the slot just before the
    // arguments, for instance to prepend a bound `self` without copying; that is why stack[0]
    // stays unused. For get_nav, n is 4 and the arguments occupy stack[1] to stack[4].
    PyObject *v = PyObject_Vectorcall(query.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    // A null result means a Python exception is already set; throwing this type carries the
    // client's own error to the caller.
    if (v == nullptr) throw py::error_already_set();
    // The call returned a new reference, so it is taken over; borrowing it here would leak one
    // reference per query.
    return py::reinterpret_steal<py::object>(v);
}

// A date left out arrives as the None of the signature text and is still forwarded, so the client
// receives an explicit None and its own default does not apply.
py::object all_instruments(py::handle date) { return forward(BW_NAME("all_instruments"), {date}); }
py::object instruments(py::handle order_book_ids) { return forward(BW_NAME("instruments"), {order_book_ids}); }
py::object get_holdings(py::handle order_book_id, py::handle date) {
    return forward(BW_NAME("get_holdings"), {order_book_id, date});
}
py::object get_asset_allocation(py::handle order_book_id, py::handle date) {
    return forward(BW_NAME("get_asset_allocation"), {order_book_id, date});
}
py::object get_dividend(py::handle order_book_id) { return forward(BW_NAME("get_dividend"), {order_book_id}); }
py::object get_split(py::handle order_book_id) { return forward(BW_NAME("get_split"), {order_book_id}); }
py::object get_manager(py::handle order_book_ids) { return forward(BW_NAME("get_manager"), {order_book_ids}); }
// The order inside the braces is the contract with the client: values go by position and no
// keyword names are sent.
py::object get_nav(py::handle order_book_ids, py::handle start_date, py::handle end_date, py::handle fields) {
    return forward(BW_NAME("get_nav"), {order_book_ids, start_date, end_date, fields});
}
py::object get_ratings(py::handle order_book_id, py::handle date) {
    return forward(BW_NAME("get_ratings"), {order_book_id, date});
}
py::object get_units_change(py::handle order_book_id, py::handle date) {
    return forward(BW_NAME("get_units_change"), {order_book_id, date});
}

// Borrowing adds a reference of its own; stealing would later release one that this code never
// owned.
py::object builtin_type(PyTypeObject *t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)); }

// The rules of one query, as `verify_that(name).<check>(...)` builds each.
class Rules {
  public:
    // Both names must already be module attributes. They are read while the rules are built, so
    // replacing them on the module later does not alter queries already defined.
    explicit Rules(py::module_ m) : verify_that_(m.attr("verify_that")), valid_fields_(m.attr("VALID_NAV_FIELDS")) {}
    // None passes because the date parameters default to None.
    Rules &date(const char *name) { return add(verify_that_(name).attr("is_valid_date")("ignore_none"_a = true)); }
    // None is not exempted here, which suits the required single id.
    Rules &text(const char *name) {
        return add(verify_that_(name).attr("is_instance_of")(builtin_type(&PyUnicode_Type)));
    }
    Rules &ids(const char *name) {
        // A tuple of types accepts either one, a single id string or a list of ids. The list's
        // elements are not looked at by this rule.
        py::tuple types = py::make_tuple(builtin_type(&PyUnicode_Type), builtin_type(&PyList_Type));
        return add(verify_that_(name).attr("is_instance_of")(types));
    }
    Rules &fields(const char *name) {
        return add(verify_that_(name).attr("are_valid_fields")(valid_fields_, "ignore_none"_a = true));
    }
    // The reference is valid only as long as this Rules object; define_query uses it within the
    // same expression that creates the object.
    const py::list &list() const { return rules_; }

  private:
    // Appends in call order and returns the same object, which is what lets the rules of one query
    // be chained.
    Rules &add(py::object rule) {
        rules_.append(std::move(rule));
        return *this;
    }
    py::object verify_that_, valid_fields_;
    py::list rules_;
};

// Defines one query as its two decorators would: the guard is built first, then the rules, then the body;
// the guard goes outermost, so a call is checked for its phase first, then for its arguments. The wrapped
// query is the module global `name`.
template <auto Body, class MakeRules>
void define_query(py::module_ m, const char *name, const char *params, const char *doc, MakeRules make_rules) {
    py::object phase = m.attr("EXECUTION_PHASE");
    py::object guard = m.attr("ExecutionContext").attr("enforce_phase")(
        phase.attr("ON_INIT"), phase.attr("BEFORE_TRADING"), phase.attr("ON_BAR"), phase.attr("AFTER_TRADING"),
        phase.attr("SCHEDULED"));
    // The star unpacks the list into positional arguments, so text("order_book_id").date("date")
    // becomes apply_rules(rule1, rule2). The temporary Rules lives until this statement ends.
    py::object checker = m.attr("apply_rules")(*make_rules(Rules(m)).list());
    py::object body = bw::function<Body>(m, name, params, doc);
    m.attr(name) = guard(checker(body));
}

// Each entry needs a define_query call under the same name with the prefix `_fund_`. An entry
// without one fails the import with an attribute error, while a definition not listed here never
// reaches the `fund` class.
constexpr const char *kQueryNames[] = {"all_instruments", "instruments",  "get_holdings", "get_asset_allocation",
                                       "get_dividend",    "get_split",    "get_manager",  "get_nav",
                                       "get_ratings",     "get_units_change"};

}  // namespace

BW_MODULE(fund_calls, m) {
    m.doc() = "The strategy API namespace fund: fund queries of the data client, guarded by phase and arguments.";
    m.attr("EXECUTION_PHASE") = bw::from_import("orvanta.const", "EXECUTION_PHASE");
    m.attr("ExecutionContext") = bw::from_import("orvanta.core.execution_context", "ExecutionContext");
    m.attr("apply_rules") = bw::from_import("orvanta.utils.arg_checker", "apply_rules");
    m.attr("verify_that") = bw::from_import("orvanta.utils.arg_checker", "verify_that");
    m.attr("polmexc") = py::module_::import("polmexc");
    m.attr("export_as_api") = bw::from_import("orvanta", "export_as_api");
    // forward() reads the module from this state, so it has to be set before a query can run.
    bw::init_state<State>(State{m});

    py::list valid_nav_fields;
    for (const char *name : {"acc_net_value", "unit_net_value", "subscribe_status", "redeem_status", "change_rate"})
        valid_nav_fields.append(name);
    // Must precede the query definitions, since the Rules constructor reads this attribute for
    // each of them, even those without a fields rule.
    m.attr("VALID_NAV_FIELDS") = valid_nav_fields;

    py::object cls = bw::ClassBuilder(m, "fund", py::make_tuple(builtin_type(&PyBaseObject_Type))).finish();
    // The attribute holds whatever export_as_api returns, and the queries are attached to that
    // object at the end of the import.
    m.attr("fund") = m.attr("export_as_api")(cls);

    // the table of queries: parameters, then rules in the order of the parameters
    define_query<&all_instruments>(m, "_fund_all_instruments", "(date=None)",
                                   "Fund instruments (all of them when date is None).",
                                   [](Rules r) { return r.date("date"); });
    define_query<&instruments>(m, "_fund_instruments", "(order_book_ids)",
                               "The fund instruments of one id or a list of ids.",
                               [](Rules r) { return r.ids("order_book_ids"); });
    define_query<&get_holdings>(m, "_fund_get_holdings", "(order_book_id, date=None)",
                                "The fund's holdings of the last report up to date.",
                                [](Rules r) { return r.text("order_book_id").date("date"); });
    define_query<&get_asset_allocation>(m, "_fund_get_asset_allocation", "(order_book_id, date=None)",
                                        "The fund's asset allocation of the last report up to date.",
                                        [](Rules r) { return r.text("order_book_id").date("date"); });
    define_query<&get_dividend>(m, "_fund_get_dividend", "(order_book_id)", "The fund's dividends.",
                                [](Rules r) { return r.text("order_book_id"); });
    define_query<&get_split>(m, "_fund_get_split", "(order_book_id)", "The fund's unit splits.",
                             [](Rules r) { return r.text("order_book_id"); });
    define_query<&get_manager>(m, "_fund_get_manager", "(order_book_ids)",
                               "The managers of one fund or a list of funds.",
                               [](Rules r) { return r.ids("order_book_ids"); });
    define_query<&get_nav>(m, "_fund_get_nav", "(order_book_ids=None, start_date=None, end_date=None, fields=None)",
                           "Daily net values; fields among VALID_NAV_FIELDS.", [](Rules r) {
                               // The chain yields four rules, one per parameter; the two dates get
                               // separate rules, and nothing here compares start_date with
                               // end_date.
                               return r.ids("order_book_ids").date("start_date").date("end_date").fields("fields");
                           });
    define_query<&get_ratings>(m, "_fund_get_ratings", "(order_book_id, date=None)", "The fund's ratings up to date.",
                               [](Rules r) { return r.text("order_book_id").date("date"); });
    define_query<&get_units_change>(m, "_fund_get_units_change", "(order_book_id, date=None)",
                                    "The changes in the fund's units up to date.",
                                    [](Rules r) { return r.text("order_book_id").date("date"); });

    py::object fund = m.attr("fund");
    // For "get_nav" this takes the module's `_fund_get_nav` and sets it as `fund.get_nav`. Without
    // staticmethod, a plain function called through an instance would receive that instance as its
    // first argument.
    for (const char *name : kQueryNames)
        py::setattr(fund, name, py::staticmethod(m.attr(("_fund_" + std::string(name)).c_str())));
}
