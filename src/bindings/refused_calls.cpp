/*
 * Turns a call that pybind11 cannot match into a TypeError saying what is wrong and how to call
 * the function. The factories pair a pybind11 argument with a Parameter, a plain description of
 * what that argument accepts. explain_refusals takes those descriptions and chains one more
 * overload onto a function that is already bound. That overload catches any arguments, but only in
 * the converting pass, and hands them to refuse, which throws the text that explain composes. The
 * checks in argument_problem run after the refusal, so they pick the message and never decide
 * whether a call is accepted.
 */
#include "bindings/refused_calls.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace brevix_bindings {
namespace {

// Any argument, but loaded only when pybind11 allows conversion, that is in its
// second pass over the overloads, after the real overload was tried both ways.
struct ConvertingPassOnly {
    // Holds its own reference to the first positional argument, or to the sentinel default when
    // the call gave none.
    py::object value;
};

}  // namespace
}  // namespace brevix_bindings

namespace pybind11::detail {
// The specialization has to stand before the lambdas in explain_refusals, because binding them
// instantiates it. This is why the namespaces close here and open again below.
template <>
struct type_caster<brevix_bindings::ConvertingPassOnly> {
    PYBIND11_TYPE_CASTER(brevix_bindings::ConvertingPassOnly, const_name("object"));
    // Takes any object and answers with the pass alone. In the pass without conversion it returns
    // false, so a real overload that needs a conversion still gets its turn in the second pass.
    bool load(handle src, bool convert) {
        value.value = reinterpret_borrow<object>(src);
        return convert;
    }
};
}  // namespace pybind11::detail

namespace brevix_bindings {
namespace {

// Caps the whole message, since explain may describe several arguments in one text. The "Call it
// as" form comes last, so it is what gets cut first.
constexpr std::size_t longest_message = 500;

// The dots count towards the limit: with `most` at 30, a longer text keeps 27 characters and gains
// three. `most` must be at least 3, or the unsigned subtraction wraps around.
std::string clipped(std::string text, std::size_t most) {
    if (text.size() > most) text = text.substr(0, most - 3) + "...";
    return text;
}

// An empty default_text means the parameter is required: explain reports it as missing and
// call_form prints no "=" after it. Both flags start false, and explain_refusals sets by_keyword
// later.
Parameter parameter(const char* name, Accepts accepts, std::string type, std::string default_text = "") {
    return {name, accepts, std::move(type), std::move(default_text), py::object(), false, false};
}

std::string shape_of(py::handle array) {
    std::string text = "(";
    const py::tuple shape = array.attr("shape");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += py::str(shape[i]).cast<std::string>();
    }
    // Follows Python's way of writing tuples: one dimension gives "(5,)", two give "(5, 3)" and
    // none gives "()".
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string array_facts(py::handle array) {
    return std::to_string(array.attr("ndim").cast<int>()) + "-D, shape " + shape_of(array) + ", dtype " +
           py::str(array.attr("dtype")).cast<std::string>();
}

// "brevix.Adam" for a class of the module, "int" for a builtin.
std::string class_name(py::handle cls) {
    const std::string module = py::str(cls.attr("__module__"));
    const std::string name = py::str(cls.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

std::string type_name(py::handle value) { return class_name(py::type::handle_of(value)); }

// What was given, by kind, shape and dtype; short values by a clipped repr.
std::string describe(py::handle value) {
    if (value.is_none()) return "None";
    // Classes are told apart from instances early, so that passing brevix.Adam reads as "the class
    // brevix.Adam" and not as an object of its metaclass.
    if (PyType_Check(value.ptr())) return "the class " + class_name(value);
    const py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(value, numpy.attr("ndarray"))) return "an array (" + array_facts(value) + ")";
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        std::string text = "a " + type_name(value) + " of length " + std::to_string(py::len(value));
        // asarray raises on nested lists of unequal length. Catching that here keeps the
        // description going instead of replacing the message with NumPy's error.
        try {
            text += " (as an array: " + array_facts(numpy.attr("asarray")(value)) + ")";
        } catch (const py::error_already_set&) {
            text += " that NumPy cannot turn into a rectangular array";
        }
        return text;
    }
    // A repr is shown only for these kinds, where it is a plain value; other objects are named by
    // type alone. A bool counts too, being an int in Python, and reads "bool True".
    const bool scalar = py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                        py::isinstance<py::str>(value) || py::isinstance(value, numpy.attr("generic"));
    if (scalar) return type_name(value) + " " + clipped(py::repr(value).cast<std::string>(), 30);
    return "a " + type_name(value) + " object";
}

// "Model.fit(X, y, epochs, batch_size=32, ...)": how to call it, without the types.
std::string call_form(const std::string& call, const std::vector<Parameter>& parameters) {
    // `call` must end in "()", as explain_refusals builds it: the two characters are dropped so
    // that the parameters can go between new parentheses.
    std::string text = call.substr(0, call.size() - 2) + "(";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) text += ", ";
        // The bare star goes in once, before the first keyword-only parameter, which is the one
        // whose predecessor is not keyword-only or that opens the list.
        if (parameters[i].by_keyword && (i == 0 || !parameters[i - 1].by_keyword)) text += "*, ";
        text += parameters[i].name;
        if (!parameters[i].default_text.empty()) text += "=" + parameters[i].default_text;
    }
    return text + ")";
}

// "a brevix.Optimizer (SGD or Adam)": the
// base and the classes the module derives from it, in the order it registered them.
std::string accepted_classes(py::handle base) {
    std::vector<std::string> names;
    // __subclasses__ lists direct subclasses only, including those that users derive in Python.
    // Comparing __module__ leaves out the ones defined elsewhere. Three names join as "A, B or C".
    for (const auto derived : base.attr("__subclasses__")())
        if (py::str(derived.attr("__module__")).equal(base.attr("__module__")))
            names.push_back(py::str(derived.attr("__name__")));
    std::string text = "a " + class_name(base);
    if (names.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text + ")";
}

}  // namespace

// Returns an empty string when the value converts to float32 with one or two dimensions. The text
// carries no call prefix; argument_problem puts that in front.
std::string array_argument_problem(py::handle value, const std::string& name) {
    const std::string accepted =
        " (samples x features), or 1-D (samples of one feature): anything NumPy converts to "
        "float32.";
    // None needs its own answer: NumPy converts it to a float32 NaN with no dimensions, which
    // would otherwise end in the advice to wrap a single value.
    if (value.is_none()) return name + " must be an array, 2-D" + accepted + " Got None.";
    const py::module_ numpy = py::module_::import("numpy");
    py::object array;
    try {
        array = numpy.attr("asarray")(value, numpy.attr("float32"));
    } catch (const py::error_already_set&) {
        return name + " must be an array of numbers, 2-D" + accepted + " Got " + describe(value) +
               ", which NumPy cannot convert to float32. Pass a numeric array or equal-length lists of numbers.";
    }
    const int dims = array.attr("ndim").cast<int>();
    if (dims == 1 || dims == 2) return "";
    const std::string given = " Got " + describe(value) + ".";
    if (dims == 0) return name + " must be 2-D" + accepted + given + " Wrap a single value as [[value]].";
    return name + " must be 2-D" + accepted + given + " Reshape it to samples x features, e.g. " + name +
           ".reshape(len(" + name + "), -1).";
}

namespace {

// Why `value` cannot be the parameter, with the fix, or empty when the reason is not known here.
std::string argument_problem(const std::string& call, const Parameter& p, py::handle value) {
    // An empty result means only that this check found nothing, so explain goes on to the next
    // parameter and finally to its general message.
    const std::string given = describe(value);
    const std::string head = call + ": " + p.name + " must be ";
    switch (p.accepts) {
        case Accepts::array: {
            const std::string problem = array_argument_problem(value, p.name);
            return problem.empty() ? problem : call + ": " + problem;
        }
        case Accepts::integer:
            // Only the kind is judged here. 2147483648 passes and is caught by the range check in
            // explain; True passes too, since a bool has __index__.
            if (PyFloat_Check(value.ptr()) || !is_integer(value.ptr()))
                return head + "an int, got " + given + ". Pass a whole number, e.g. int(" + p.name + ").";
            return "";
        case Accepts::integers: {
            std::vector<int> values;
            if (integer_list(value, values)) return "";
            return head +
                   "a list of ints (Python or NumPy integers from -2147483648 to 2147483647, not floats "
                   "or bools), got " +
                   given + ".";
        }
        case Accepts::number:
        case Accepts::number_or_none:
            // Having __float__ is enough, without calling it. A NumPy array has it whatever its
            // size, so an array of many values passes here and is left to the general message.
            if (PyFloat_Check(value.ptr()) || is_integer(value.ptr()) ||
                PyObject_HasAttrString(value.ptr(), "__float__") ||
                (p.accepts == Accepts::number_or_none && value.is_none()))
                return "";
            return head + (p.accepts == Accepts::number ? "a number (float), got " : "a number (float) or None, got ") +
                   given + ".";
        case Accepts::text:
            if (PyUnicode_Check(value.ptr())) return "";
            return head + "a str, got " + given + ".";
        case Accepts::flag: {
            // Looks for the slot that gives a type its own truth value. A str or a list has none,
            // so "yes" is refused although Python could test it with `if`.
            const PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
            if (value.is_none() || (number != nullptr && number->nb_bool != nullptr)) return "";
            return head + "True or False, got " + given + ".";
        }
        case Accepts::instance: {
            const py::handle base = p.accepted_class;
            // None passes even where the parameter has no None default, so such a call gets
            // explain's general message.
            if (value.is_none() || py::isinstance(value, base)) return "";
            std::string problem = head + accepted_classes(base) + ", got " + given + ".";
            // The class itself where one of its objects belongs: brevix.Adam for brevix.Adam().
            if (PyType_Check(value.ptr()) && !value.is(base) && PyObject_IsSubclass(value.ptr(), base.ptr()) == 1)
                problem += " Call it to make one: " + class_name(value) + "().";
            return problem;
        }
        case Accepts::path:
        case Accepts::anything:
        case Accepts::keywords_follow: return "";
    }
    return "";
}

// The checks run from the shape of the call to its values: too many arguments, unknown or repeated
// keywords, missing arguments, wrong kinds, then integer range. The first one that fails gives the
// message, and later steps rely on earlier ones having passed.
std::string explain(const std::string& call, const std::vector<Parameter>& parameters,
                    const std::vector<py::object>& positional, const py::dict& keywords) {
    const std::string form = " Call it as " + call_form(call, parameters) + ".";
    const auto by_position = static_cast<std::size_t>(
        std::count_if(parameters.begin(), parameters.end(), [](const Parameter& p) { return !p.by_keyword; }));
    // With X, y and epochs by position and batch_size by keyword, four positional values give
    // "takes at most 3 arguments by position, got 4". Without keyword-only parameters the two
    // counts are equal and the next check takes over.
    if (positional.size() > by_position && by_position < parameters.size())
        return call + " takes " +
               (by_position == 0
                    ? std::string("no arguments")
                    : "at most " + std::to_string(by_position) + (by_position == 1 ? " argument" : " arguments")) +
               " by position, got " + std::to_string(positional.size()) + "; the others go by keyword." + form;
    // This also keeps the loop that fills `bound` within its size. The number reported includes
    // keyword arguments, although only positional ones trigger it.
    if (positional.size() > parameters.size())
        return call + " takes at most " + std::to_string(parameters.size()) +
               (parameters.size() == 1 ? " argument" : " arguments") + ", got " +
               std::to_string(positional.size() + keywords.size()) + "." + form;

    // One slot for each parameter, in declared order. A null object means the argument was not
    // given; a None that was passed is a real object and counts as given.
    std::vector<py::object> bound(parameters.size());
    for (std::size_t i = 0; i < positional.size(); ++i) bound[i] = positional[i];
    for (const auto item : keywords) {
        const std::string keyword = py::str(item.first);
        std::size_t i = 0;
        while (i < parameters.size() && parameters[i].name != keyword) ++i;
        if (i == parameters.size() || parameters[i].by_position) {
            // The first parameter's flag picks the wording for the whole function. Without
            // parameters, the keyword is reported as unknown.
            const bool by_position = !parameters.empty() && parameters[0].by_position;
            return call +
                   (by_position ? " takes its arguments by position only."
                                : " has no argument '" + clipped(keyword, 40) + "'.") +
                   form;
        }
        // A dict cannot hold a keyword twice, so a slot that is already filled was filled by
        // position.
        if (bound[i]) return call + " got " + keyword + " twice, by position and by keyword." + form;
        bound[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (!bound[i] && parameters[i].default_text.empty())
            return call + " is missing " + parameters[i].name + " (" + parameters[i].type + ")." + form;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i]) continue;
        const std::string problem = argument_problem(call, parameters[i], bound[i]);
        if (!problem.empty()) return problem;
    }
    // Integers of the right kind, then, but out of range.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i] || parameters[i].accepts != Accepts::integer) continue;
        // PyNumber_Index cannot return null for a value that passed is_integer in the loop above.
        // The comparison is made between Python ints, so a number of any size is compared without
        // overflow.
        const auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(bound[i].ptr()));
        if (number < py::int_(-2147483648LL) || number > py::int_(2147483647LL))
            return call + ": " + parameters[i].name + " must be an int in -2147483648 ... 2147483647, got " +
                   describe(bound[i]) + ".";
    }
    // Reached when no check explains the refusal: lists the given arguments with their
    // descriptions and leaves out those at their defaults.
    std::string given;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (bound[i]) given += (given.empty() ? "" : ", ") + parameters[i].name + "=" + describe(bound[i]);
    return call + " cannot take " + given + "." + form;
}

// Rebuilds the positional arguments in the order of the call. The sentinel is recognized by
// identity, so an explicit None in first place is kept as an argument.
[[noreturn]] void refuse(const std::string& call, const std::vector<Parameter>& parameters, const py::object& sentinel,
                         const ConvertingPassOnly& first, const py::args& rest, const py::kwargs& keywords) {
    std::vector<py::object> positional;
    if (!first.value.is(sentinel)) positional.push_back(first.value);
    for (const auto value : rest) positional.push_back(py::reinterpret_borrow<py::object>(value));
    throw py::type_error(clipped(explain(call, parameters, positional, keywords), longest_message));
}

}  // namespace

bool is_integer(PyObject* value) {
    if (!PyIndex_Check(value)) return false;
    PyObject* index = PyNumber_Index(value);  // arrays have __index__ but refuse it unless they hold one value
    if (index == nullptr) {
        // The failed conversion leaves a Python error set. It must be cleared, or it would surface
        // in a later, unrelated Python call.
        PyErr_Clear();
        return false;
    }
    Py_DECREF(index);
    return true;
}

Declared<py::arg> array(const char* name) { return {py::arg(name), parameter(name, Accepts::array, "array")}; }

Declared<py::arg> integer(const char* name) {
    // noconvert keeps pybind11 from converting the argument implicitly even in its second pass, so
    // a value that would need it goes to the explaining overload.
    return {py::arg(name).noconvert(), parameter(name, Accepts::integer, "int")};
}

Declared<py::arg_v> integer(const char* name, int default_value) {
    return {py::arg(name).noconvert() = default_value,
            parameter(name, Accepts::integer, "int", std::to_string(default_value))};
}

// `as_written` is the default as the message shows it. std::to_string prints six decimals, so 1e-8
// would read "0.000000".
Declared<py::arg_v> number(const char* name, float default_value, const char* as_written) {
    return {py::arg(name) = default_value, parameter(name, Accepts::number, "float", as_written)};
}

Declared<py::arg> number(const char* name) { return {py::arg(name), parameter(name, Accepts::number, "float")}; }

Declared<py::arg_v> number_or_none(const char* name) {
    return {py::arg(name) = py::none(), parameter(name, Accepts::number_or_none, "float or None", "None")};
}

Declared<py::arg_v> flag(const char* name, bool default_value) {
    return {py::arg(name) = default_value, parameter(name, Accepts::flag, "bool", default_value ? "True" : "False")};
}

Declared<py::arg> integers(const char* name) {
    return {py::arg(name), parameter(name, Accepts::integers, "list of int")};
}

// The bound default is an empty tuple, while the message shows `as_written`. That text must not be
// empty, or explain would treat the parameter as required.
Declared<py::arg_v> integers(const char* name, const char* as_written) {
    return {py::arg(name) = py::tuple(), parameter(name, Accepts::integers, "list of int", as_written)};
}

// Fills `values` only as far as it gets: after a false return it may hold the items before the one
// that failed, so callers should use it only on true.
bool integer_list(py::handle value, std::vector<int>& values) {
    values.clear();
    const py::module_ numpy = py::module_::import("numpy");
    const bool array = py::isinstance(value, numpy.attr("ndarray"));
    // Iterating an array without dimensions raises, and one with two yields rows, so only 1-D
    // arrays go on to the loop.
    if (array && value.attr("ndim").cast<int>() != 1) return false;
    if (!array && !py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) return false;
    for (const py::handle item : value) {
        // Python's bool has __index__ and would pass as 0 or 1, so it is excluded by name.
        // is_integer also guarantees that the PyNumber_Index call below returns an object.
        if (PyBool_Check(item.ptr()) || PyFloat_Check(item.ptr()) || !is_integer(item.ptr()) ||
            py::isinstance(item, numpy.attr("bool_")))
            return false;
        const auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
        // The range is tested before the cast to int, which would throw on a number that does not
        // fit instead of letting this return false.
        if (number < py::int_(-2147483648LL) || number > py::int_(2147483647LL)) return false;
        values.push_back(number.cast<int>());
    }
    return true;
}

Declared<py::arg> path(const char* name) {
    return {py::arg(name), parameter(name, Accepts::path, "str or os.PathLike")};
}

Declared<py::arg> text(const char* name) { return {py::arg(name), parameter(name, Accepts::text, "str")}; }

// The class must be registered already, because its name is read here. The Parameter keeps a
// reference to it for the isinstance check made when a call is refused.
Declared<py::arg> instance(const char* name, py::handle accepted) {
    Parameter p = parameter(name, Accepts::instance, class_name(accepted));
    p.accepted_class = py::reinterpret_borrow<py::object>(accepted);
    return {py::arg(name), std::move(p)};
}

Declared<py::arg_v> instance_or_none(const char* name, py::handle accepted) {
    Parameter p = parameter(name, Accepts::instance, class_name(accepted) + " or None", "None");
    p.accepted_class = py::reinterpret_borrow<py::object>(accepted);
    return {py::arg(name) = py::none(), std::move(p)};
}

Declared<py::arg_v> anything_or_none(const char* name, const char* type) {
    return {py::arg(name) = py::none(), parameter(name, Accepts::anything, type, "None")};
}

// A placeholder that keeps the descriptions in step with pybind11's arguments. explain_refusals
// removes it, so neither its name nor its kind reaches a message.
Declared<py::kw_only> keyword_only() { return {py::kw_only(), parameter("*", Accepts::keywords_follow, "")}; }

// Call this after the real function is bound: its docstring is read and it becomes the sibling to
// chain onto. pybind11 tries overloads in the order they were added, so the real one stays first.
void explain_refusals(py::object owner, const char* name, Callable kind, std::vector<Parameter> parameters,
                      const char* own_doc) {
    // The mark of keyword-only parameters becomes a flag on each of them.
    const auto mark = std::find_if(parameters.begin(), parameters.end(),
                                   [](const Parameter& p) { return p.accepts == Accepts::keywords_follow; });
    if (mark != parameters.end()) {
        // The flags are set before the erase, which would invalidate `mark` and the iterators
        // after it.
        for (auto p = mark + 1; p != parameters.end(); ++p) p->by_keyword = true;
        parameters.erase(mark);
    }
    const std::string owner_name = py::str(owner.attr("__name__"));
    const std::string function_name = name;
    // Gives "Model.fit()" for a method, "Adam()" for its constructor and the bare name for a
    // module function. The closing "()" is required by call_form.
    const std::string call = kind == Callable::function    ? function_name + "()"
                             : function_name == "__init__" ? owner_name + "()"
                                                           : owner_name + "." + function_name + "()";
    // pybind11 builds a function's docstring from all its overloads; with
    // signatures turned off, only the docstrings given remain. The explaining
    // overload therefore carries the real one's, so the result is that docstring
    // unchanged, without "Overloaded function" or the explaining signature.
    std::string doc = py::str(py::getattr(owner, name).attr("__doc__"));
    if (*own_doc != '\0') doc += std::string("\n") + own_doc + "\n";
    // The options object restores pybind11's previous settings when it goes out of scope, so
    // signatures are off only for the overload made here.
    py::options options;
    options.disable_function_signatures();

    // A fresh object that equals no argument a caller would pass. None could not serve as the
    // mark, since it is a value that callers do give.
    const py::object sentinel = py::module_::import("builtins").attr("object")();
    const py::object previous = py::getattr(owner, name);
    if (kind == Callable::method) {
        // For a constructor, the object given as self is the instance being built.
        owner.attr(name) =
            py::cpp_function([=](const py::object&, const ConvertingPassOnly& first, py::args rest,
                                 py::kwargs keywords) { refuse(call, parameters, sentinel, first, rest, keywords); },
                             py::name(name), py::is_method(owner), py::sibling(previous),
                             py::arg("explain_refused_call") = sentinel, doc.c_str());
        return;
    }
    // Functions and static methods have no self, so the first parameter is already the caller's
    // first argument.
    py::cpp_function overload([=](const ConvertingPassOnly& first, py::args rest,
                                  py::kwargs keywords) { refuse(call, parameters, sentinel, first, rest, keywords); },
                              py::name(name), py::scope(owner), py::sibling(previous),
                              py::arg("explain_refused_call") = sentinel, doc.c_str());
    // A static method is stored wrapped in staticmethod, as pybind11's own def_static does; a
    // module function is stored as it is.
    owner.attr(name) = kind == Callable::static_method ? py::object(py::staticmethod(overload)) : overload;
}

}  // namespace brevix_bindings
