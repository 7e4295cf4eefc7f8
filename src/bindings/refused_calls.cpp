#include "bindings/refused_calls.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace brevix_bindings {
namespace {

// Loads any argument, but only in pybind11's second, converting pass over the
// overloads: the real overload is tried with and without conversion before the
// explaining one ever runs.
struct SecondPass {
    py::object value;
};

}  // namespace
}  // namespace brevix_bindings

namespace pybind11::detail {
template <>
struct type_caster<brevix_bindings::SecondPass> {
    PYBIND11_TYPE_CASTER(brevix_bindings::SecondPass, const_name("object"));
    bool load(handle src, bool convert) {
        value.value = reinterpret_borrow<object>(src);
        return convert;
    }
};
}  // namespace pybind11::detail

namespace brevix_bindings {
namespace {

constexpr std::size_t longest_message = 500;

struct Parameter {
    std::string name;
    std::string type;  // as the signature shows it: int, float, bool, brevix.Layer, numpy.ndarray[...]
    bool has_default = false;
    bool positional_only = false;  // left unnamed in the binding, shown as arg0, arg1, ...
};

std::string clipped(std::string text, std::size_t most) {
    if (text.size() > most) text = text.substr(0, most - 3) + "...";
    return text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The parameters of the first signature in a pybind11 docstring, "name(a: int, b: float = 1.0) -> None".
std::vector<Parameter> parse_signature(const std::string& doc, bool is_method) {
    std::vector<std::string> pieces;
    const std::size_t open = doc.find('(');
    std::size_t start = open + 1;
    int depth = 1;
    for (std::size_t i = open + 1; i < doc.size() && depth > 0; ++i) {
        const char c = doc[i];
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if ((c == ',' && depth == 1) || depth == 0) {
            pieces.push_back(trimmed(doc.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::vector<Parameter> parameters;
    for (std::size_t i = is_method ? 1 : 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        const std::size_t colon = pieces[i].find(':');
        const std::size_t equals = pieces[i].find(" = ");
        Parameter p;
        p.name = trimmed(pieces[i].substr(0, colon));
        const std::size_t type_end = equals == std::string::npos ? pieces[i].size() : equals;
        p.type = trimmed(pieces[i].substr(colon + 1, type_end - colon - 1));
        p.has_default = equals != std::string::npos;
        p.positional_only =
            starts_with(p.name, "arg") && p.name.find_first_not_of("0123456789", 3) == std::string::npos;
        parameters.push_back(std::move(p));
    }
    return parameters;
}

std::string shape_of(py::handle array) {
    std::string text = "(";
    const py::tuple shape = array.attr("shape");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += py::str(shape[i]).cast<std::string>();
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string array_facts(py::handle array) {
    return std::to_string(array.attr("ndim").cast<int>()) + "-D, shape " + shape_of(array) + ", dtype " +
           py::str(array.attr("dtype")).cast<std::string>();
}

std::string type_name(py::handle value) {
    const py::handle type = py::type::handle_of(value);
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

// What was given, by kind, shape and dtype; short values by a clipped repr.
std::string describe(py::handle value) {
    if (value.is_none()) return "None";
    const py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(value, numpy.attr("ndarray"))) return "an array (" + array_facts(value) + ")";
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        std::string text = "a " + type_name(value) + " of length " + std::to_string(py::len(value));
        try {
            text += " (as an array: " + array_facts(numpy.attr("asarray")(value)) + ")";
        } catch (const py::error_already_set&) {
            text += " that NumPy cannot turn into a rectangular array";
        }
        return text;
    }
    const bool scalar = py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                        py::isinstance<py::str>(value) || py::isinstance(value, numpy.attr("generic"));
    if (scalar) return type_name(value) + " " + clipped(py::repr(value).cast<std::string>(), 30);
    return "a " + type_name(value) + " object";
}

// "fit(X, y, epochs, batch_size=32, ...)": how to call it, without the types.
std::string call_form(const std::string& call, const std::vector<Parameter>& parameters, const std::string& doc) {
    std::string text = call.substr(0, call.size() - 2) + "(";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) text += ", ";
        text += parameters[i].name;
        if (parameters[i].has_default) {
            // The default as the signature shows it.
            const std::string marker = parameters[i].name + ": " + parameters[i].type + " = ";
            const std::size_t at = doc.find(marker);
            const std::size_t from = at + marker.size();
            const std::size_t to = doc.find_first_of(",)", from);
            text += "=" + (at == std::string::npos ? std::string("...") : doc.substr(from, to - from));
        }
    }
    return text + ")";
}

std::string accepted_classes(py::handle module, const std::string& base_name) {
    const py::object base = module.attr(base_name.c_str());
    std::vector<std::string> names;
    for (const auto item : module.attr("__dict__").cast<py::dict>()) {
        const py::handle candidate = item.second;
        if (PyType_Check(candidate.ptr()) && !candidate.is(base) &&
            PyObject_IsSubclass(candidate.ptr(), base.ptr()) == 1)
            names.push_back(py::str(item.first));
    }
    if (names.empty()) return "a brevix." + base_name;
    std::string text = "a brevix." + base_name + " (";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text + ")";
}

// Why `value` cannot be the parameter, with the fix, or empty when the reason is not known here.
std::string argument_problem(py::handle module, const std::string& call, const Parameter& p, py::handle value) {
    const std::string given = describe(value);
    const std::string head = call + ": " + p.name + " must be ";
    if (starts_with(p.type, "numpy.ndarray")) {
        const std::string problem = array_argument_problem(value, p.name);
        return problem.empty() ? problem : call + ": " + problem;
    }
    if (p.type == "int") {
        if (PyFloat_Check(value.ptr()) || !is_integer(value.ptr()))
            return head + "an int, got " + given + ". Pass a whole number, e.g. int(" + p.name + ").";
        return "";
    }
    if (p.type == "float") {
        if (PyFloat_Check(value.ptr()) || is_integer(value.ptr()) || PyObject_HasAttrString(value.ptr(), "__float__"))
            return "";
        return head + "a number (float), got " + given + ".";
    }
    if (p.type == "bool") {
        const PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
        if (value.is_none() || (number != nullptr && number->nb_bool != nullptr)) return "";
        return head + "True or False, got " + given + ".";
    }
    if (starts_with(p.type, "brevix.")) {
        const std::string base = p.type.substr(7, p.type.find_first_of(" |") - 7);
        const py::object cls = module.attr(base.c_str());
        if (value.is_none() || py::isinstance(value, cls)) return "";
        return head + accepted_classes(module, base) + ", got " + given + ".";
    }
    return "";
}

std::string explain(py::handle module, const std::string& call, const std::string& doc,
                    const std::vector<Parameter>& parameters, const std::vector<py::object>& positional,
                    const py::dict& keywords) {
    const std::string form = " Call it as " + call_form(call, parameters, doc) + ".";
    if (positional.size() > parameters.size())
        return call + " takes at most " + std::to_string(parameters.size()) +
               (parameters.size() == 1 ? " argument" : " arguments") + ", got " +
               std::to_string(positional.size() + keywords.size()) + "." + form;

    std::vector<py::object> bound(parameters.size());
    for (std::size_t i = 0; i < positional.size(); ++i) bound[i] = positional[i];
    for (const auto item : keywords) {
        const std::string keyword = py::str(item.first);
        std::size_t i = 0;
        while (i < parameters.size() && parameters[i].name != keyword) ++i;
        if (i == parameters.size() || parameters[i].positional_only) {
            const bool by_position = i == parameters.size() && !parameters.empty() && parameters[0].positional_only;
            return call +
                   (by_position ? " takes its arguments by position only."
                                : " has no argument '" + clipped(keyword, 40) + "'.") +
                   form;
        }
        if (bound[i]) return call + " got " + keyword + " twice, by position and by keyword." + form;
        bound[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (!bound[i] && !parameters[i].has_default)
            return call + " is missing " + parameters[i].name + " (" + parameters[i].type + ")." + form;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i]) continue;
        const std::string problem = argument_problem(module, call, parameters[i], bound[i]);
        if (!problem.empty()) return problem;
    }
    // Integers of the right kind, then, but out of range.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i] || parameters[i].type != "int") continue;
        const auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(bound[i].ptr()));
        if (number < py::int_(-2147483648LL) || number > py::int_(2147483647LL))
            return call + ": " + parameters[i].name + " must be an int in -2147483648 ... 2147483647, got " +
                   describe(bound[i]) + ".";
    }
    std::string given;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (bound[i]) given += (given.empty() ? "" : ", ") + parameters[i].name + "=" + describe(bound[i]);
    return call + " cannot take " + given + "." + form;
}

[[noreturn]] void refuse(py::handle module, const std::string& call, const std::string& doc,
                         const std::vector<Parameter>& parameters, const py::object& sentinel, const SecondPass& first,
                         const py::args& rest, const py::kwargs& keywords) {
    std::vector<py::object> positional;
    if (!first.value.is(sentinel)) positional.push_back(first.value);
    for (const auto value : rest) positional.push_back(py::reinterpret_borrow<py::object>(value));
    throw py::type_error(clipped(explain(module, call, doc, parameters, positional, keywords), longest_message));
}

enum class Callable { method, static_method, function };

// The docstring is built, from signatures and docstrings of the chain, each time an
// overload is added; without signatures only the new overload's text remains.
void add_explaining_overload(py::module_& m, py::object owner, const std::string& name, const std::string& call,
                             const std::string& doc, Callable kind) {
    const std::vector<Parameter> parameters = parse_signature(doc, kind == Callable::method);
    const py::object sentinel = py::module_::import("builtins").attr("object")();
    const py::handle module = m;
    py::options options;
    options.disable_function_signatures();
    if (kind == Callable::method) {
        // For a constructor, the object given as self is the instance being built.
        py::cpp_function overload(
            [=](const py::object&, const SecondPass& first, py::args rest, py::kwargs keywords) {
                refuse(module, call, doc, parameters, sentinel, first, rest, keywords);
            },
            py::name(name.c_str()), py::is_method(owner), py::sibling(py::getattr(owner, name.c_str())),
            py::arg("explain_refused_call") = sentinel, doc.c_str());
        owner.attr(name.c_str()) = overload;
        return;
    }
    py::cpp_function overload(
        [=](const SecondPass& first, py::args rest, py::kwargs keywords) {
            refuse(module, call, doc, parameters, sentinel, first, rest, keywords);
        },
        py::name(name.c_str()), py::scope(owner), py::sibling(py::getattr(owner, name.c_str())),
        py::arg("explain_refused_call") = sentinel, doc.c_str());
    if (kind == Callable::static_method)
        owner.attr(name.c_str()) = py::staticmethod(overload);
    else
        owner.attr(name.c_str()) = overload;
}

}  // namespace

bool is_integer(PyObject* value) {
    if (!PyIndex_Check(value)) return false;
    PyObject* index = PyNumber_Index(value);  // arrays have __index__ but refuse it unless they hold one value
    if (index == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(index);
    return true;
}

std::string array_argument_problem(py::handle value, const std::string& name) {
    const std::string accepted =
        " (samples x features), or 1-D (samples of one feature): anything NumPy converts to "
        "float32.";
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

void explain_refused_method_calls(py::module_& m) {
    for (const auto item : m.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(item.second.ptr())) continue;
        const auto cls = py::reinterpret_borrow<py::object>(item.second);
        const std::string class_name = py::str(item.first);
        // Names first: adding an overload replaces the attribute, which must not happen mid-walk.
        std::vector<std::pair<std::string, Callable>> callables;
        for (const auto member : py::dict(cls.attr("__dict__"))) {
            const std::string name = py::str(member.first);
            if (PyObject_TypeCheck(member.second.ptr(), &PyStaticMethod_Type))
                callables.emplace_back(name, Callable::static_method);
            else if (PyInstanceMethod_Check(member.second.ptr()) && (name == "__init__" || !starts_with(name, "__")))
                callables.emplace_back(name, Callable::method);
        }
        for (const auto& [name, kind] : callables) {
            const std::string doc = py::str(py::getattr(cls, name.c_str()).attr("__doc__"));
            const std::string call = class_name + (name == "__init__" ? "()" : "." + name + "()");
            add_explaining_overload(m, cls, name, call, doc, kind);
        }
    }
}

void explain_refused_function_calls(py::module_& m, const char* name, const char* own_doc) {
    // pybind11 shows a function's own docstring after its signature and an empty line.
    const std::string doc = py::str(m.attr(name).attr("__doc__")).cast<std::string>() + "\n" + own_doc + "\n";
    add_explaining_overload(m, m, name, std::string(name) + "()", doc, Callable::function);
}

}  // namespace brevix_bindings
