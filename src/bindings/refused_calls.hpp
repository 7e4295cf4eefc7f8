#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace brevix_bindings {

// pybind11 answers a call that matches no signature with a TypeError that quotes
// every argument, whole arrays included. Every function of the module is instead
// declared once, parameter by parameter, with the helpers below; the declaration
// gives pybind11 its py::arg list and gives the function a last overload that
// explains a refused call in a TypeError of at most 500 characters: the argument
// at fault, what was given (kind, shape, dtype, never data), what is accepted and
// how to call it.
//
// The explaining overload relies only on pybind11's documented overload
// resolution: overloads are tried in the order they were registered, first all
// without argument conversion, then all with it. Its first parameter loads only
// when conversion is allowed, so it runs after the real overload has failed both
// ways. Calls that match run exactly as before, and the docstring, which tools
// read signatures from, stays the one pybind11 generates for the real overload.
//
// Declaring a method:
//     explained(model).def("fit", &fit, array("X"), array("y"), integer("epochs"), integer("batch_size", 32));
//     explained(layer).def("get_slope", &get_slope);  // no arguments
//     explained(dense).init_by_position(py::init<int, int>(), integer("input_size"), integer("output_size"));
//     explained(sgd).init(py::init<float, float>(), number("learning_rate", 0.01f, "0.01"), keyword_only(),
//                         number("momentum", 0.0f, "0.0"));
//     explained(loss).init(py::init<bool>(), keyword_only(), flag("half", false));  // MSELoss(*, half=False)

// What a parameter accepts; it chooses both how pybind11 converts the argument
// and the check that explains a refusal. `anything` is converted and checked by
// the function itself; `keywords_follow` is not a parameter but the mark after
// which every parameter is keyword-only.
enum class Accepts {
    array,
    integer,
    integers,
    number,
    number_or_none,
    flag,
    text,
    instance,
    path,
    anything,
    keywords_follow
};

struct Parameter {
    std::string name;
    Accepts accepts;
    std::string type;                 // for messages: "int", "float", "bool", "array", "brevix.Layer", ...
    std::string default_text;         // as people write it ("32", "1e-4", "True", "None"); empty when required
    pybind11::object accepted_class;  // for Accepts::instance: the registered base class
    bool by_position;                 // pybind11 refuses it by keyword
    bool by_keyword = false;          // after keyword_only(), so pybind11 refuses it by position
};

// One parameter, declared once: what pybind11 is given, and what messages say.
template <typename Binding>
struct Declared {
    Binding binding;  // pybind11::arg, or pybind11::arg_v when there is a default
    Parameter parameter;
};

// Arrays of one or two dimensions, converted to float32 matrices.
Declared<pybind11::arg> array(const char* name);
// Python and NumPy integers only: noconvert, so a float is never truncated.
Declared<pybind11::arg> integer(const char* name);
Declared<pybind11::arg_v> integer(const char* name, int default_value);
// A single-precision number; `as_written` is the default as people write it (the
// signature shows the float widened to double).
Declared<pybind11::arg_v> number(const char* name, float default_value, const char* as_written);
Declared<pybind11::arg> number(const char* name);
// A single-precision number or None, None by default (a std::optional<float>).
Declared<pybind11::arg_v> number_or_none(const char* name);
Declared<pybind11::arg_v> flag(const char* name, bool default_value);
// A list, tuple or 1-D array of integers, each a Python or NumPy integer (no
// float, no bool) within 32 bits: converted to an IntegerList.
Declared<pybind11::arg> integers(const char* name);
Declared<pybind11::arg_v> integers(const char* name, const char* as_written);
Declared<pybind11::arg> path(const char* name);
// A str.
Declared<pybind11::arg> text(const char* name);
// An object of the registered class `accepted` or of a class derived from it.
Declared<pybind11::arg> instance(const char* name, pybind11::handle accepted);
Declared<pybind11::arg_v> instance_or_none(const char* name, pybind11::handle accepted);
// Any object, None by default, that the function converts and checks itself
// (its own errors explain a refusal); `type` names what it takes, for messages.
Declared<pybind11::arg_v> anything_or_none(const char* name, const char* type);
// Makes every parameter declared after it keyword-only.
Declared<pybind11::kw_only> keyword_only();

enum class Callable { method, static_method, function };

// Adds the explaining overload to the function `name` of `owner` (a class or the
// module), just registered with these parameters. `own_doc` is the function's
// docstring, given here instead of to pybind11.
void explain_refusals(pybind11::object owner, const char* name, Callable kind, std::vector<Parameter> parameters,
                      const char* own_doc = "");

// Registers a class's constructors, methods and static methods from their declarations.
template <typename Class>
class Explained {
public:
    explicit Explained(Class& cls) : cls_(cls) {}

    template <typename Init, typename... Bindings>
    Explained& init(Init&& constructor, Declared<Bindings>... parameters) {
        cls_.def(std::forward<Init>(constructor), parameters.binding...);
        explain_refusals(cls_, "__init__", Callable::method, {parameters.parameter...});
        return *this;
    }

    // A constructor whose arguments go by position only: the signature shows
    // their names, followed by "/", and a message names them too.
    template <typename Init, typename... Bindings>
    Explained& init_by_position(Init&& constructor, Declared<Bindings>... parameters) {
        cls_.def(std::forward<Init>(constructor), parameters.binding..., pybind11::pos_only());
        std::vector<Parameter> declared{parameters.parameter...};
        for (Parameter& p : declared) p.by_position = true;
        explain_refusals(cls_, "__init__", Callable::method, std::move(declared));
        return *this;
    }

    template <typename Function, typename... Bindings>
    Explained& def(const char* name, Function&& f, Declared<Bindings>... parameters) {
        cls_.def(name, std::forward<Function>(f), parameters.binding...);
        explain_refusals(cls_, name, Callable::method, {parameters.parameter...});
        return *this;
    }

    template <typename Function, typename... Bindings>
    Explained& def_static(const char* name, Function&& f, Declared<Bindings>... parameters) {
        cls_.def_static(name, std::forward<Function>(f), parameters.binding...);
        explain_refusals(cls_, name, Callable::static_method, {parameters.parameter...});
        return *this;
    }

private:
    Class& cls_;
};

template <typename Class>
Explained<Class> explained(Class& cls) {
    return Explained<Class>(cls);
}

// A module-level function with its docstring.
template <typename Function, typename... Bindings>
void def_explained(pybind11::module_& m, const char* name, const char* doc, Function&& f,
                   Declared<Bindings>... parameters) {
    m.def(name, std::forward<Function>(f), parameters.binding...);
    explain_refusals(m, name, Callable::function, {parameters.parameter...}, doc);
}

// Why `value` cannot be the array argument `name` (1-D or 2-D, anything NumPy
// converts to float32), with the fix; empty when it can.
std::string array_argument_problem(pybind11::handle value, const std::string& name);

// An integer by __index__: Python and NumPy integers, unsigned ones included; not
// floats, and not arrays, unless they hold one integer.
bool is_integer(PyObject* value);

// A setting of integers as the module takes it (integers() above), handed to
// the engine as the list itself.
struct IntegerList {
    std::vector<int> values;
    operator std::vector<int>() && { return std::move(values); }
};
// The integers of `value`, or none when it is not such a list.
bool integer_list(pybind11::handle value, std::vector<int>& values);

}  // namespace brevix_bindings

namespace pybind11::detail {
template <>
struct type_caster<brevix_bindings::IntegerList> {
    PYBIND11_TYPE_CASTER(brevix_bindings::IntegerList, const_name("collections.abc.Sequence[int]"));
    bool load(handle src, bool) { return brevix_bindings::integer_list(src, value.values); }
    static handle cast(const brevix_bindings::IntegerList& list, return_value_policy, handle) {
        pybind11::list items;
        for (const int item : list.values) items.append(item);
        return pybind11::tuple(items).release();
    }
};
}  // namespace pybind11::detail
