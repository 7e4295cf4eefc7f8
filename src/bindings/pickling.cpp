#include "bindings/pickling.hpp"

#include "model/byte_codec.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace brevix_bindings {

namespace {

std::string kind_of(py::handle item) { return py::str(py::type::handle_of(item).attr("__name__")); }

std::string versions_read(std::int64_t newest) {
    if (newest == state_version) return "version " + std::to_string(state_version);
    return "versions " + std::to_string(state_version) + " to " + std::to_string(newest);
}

}  // namespace

VersionedState checked_versioned_state(py::handle state, const char* owner, std::size_t size, const char* layout,
                                       std::int64_t newest) {
    if (!py::isinstance<py::tuple>(state))
        throw py::type_error(std::string(owner) + " state must be a tuple " + layout + ", got " + kind_of(state));
    auto items = py::reinterpret_borrow<py::tuple>(state);
    // The version is judged before the size: another version may have another size.
    const bool has_version = items.size() >= 1 && PyLong_Check(items[0].ptr());
    std::int64_t version = 0;
    if (has_version) {
        version = int_from_state(items[0], std::string(owner) + " state version");
        if (version < state_version || version > newest)
            throw py::value_error(std::string(owner) + " state has version " + std::to_string(version) +
                                  "; this brevix reads " + versions_read(newest));
    }
    if (items.size() != size)
        throw py::type_error(std::string(owner) + " state must be a tuple " + layout + " of " + std::to_string(size) +
                             (size == 1 ? " item" : " items") + ", got " + std::to_string(items.size()));
    if (!has_version)
        throw py::type_error(std::string(owner) + " state version must be an int, got " + kind_of(items[0]));
    return {items, version};
}

VersionedState checked_state_of_versions(py::handle state, const char* owner, const std::vector<StateLayout>& layouts) {
    const auto newest = static_cast<std::int64_t>(layouts.size());
    const StateLayout* chosen = &layouts.back();
    if (py::isinstance<py::tuple>(state) && py::len(state) >= 1) {
        const py::handle first = py::reinterpret_borrow<py::tuple>(state)[0];
        int overflow = 0;
        const long long version = PyLong_Check(first.ptr()) ? PyLong_AsLongLongAndOverflow(first.ptr(), &overflow) : 0;
        if (overflow == 0 && version >= state_version && version <= newest) chosen = &layouts[version - 1];
    }
    std::size_t size = chosen->size;
    if (chosen->optional_last && py::isinstance<py::tuple>(state)) {
        if (py::len(state) == size + 1) {
            ++size;
        } else if (py::len(state) != size && !py::reinterpret_borrow<py::tuple>(state).empty()) {
            // The version first, as checked_versioned_state judges it; then the two sizes this layout takes.
            checked_versioned_state(state, owner, py::len(state), chosen->layout.c_str(), newest);
            throw py::type_error(std::string(owner) + " state must be a tuple " + chosen->layout + " of " +
                                 std::to_string(size) + " or " + std::to_string(size + 1) + " items, got " +
                                 std::to_string(py::len(state)));
        }
    }
    return checked_versioned_state(state, owner, size, chosen->layout.c_str(), newest);
}

py::tuple matrix_state(const velora::Matrix& m) {
    return py::make_tuple(m.rows(), m.cols(), py::bytes(velora::core::float_bytes(m)));
}

velora::Matrix matrix_from_state(py::handle item, const std::string& what) {
    if (!py::isinstance<py::tuple>(item) || py::len(item) != 3)
        throw py::type_error(what + " must be a tuple (rows, cols, bytes), got " + kind_of(item));
    const auto parts = py::reinterpret_borrow<py::tuple>(item);
    const std::int64_t rows = int_from_state(parts[0], what + " rows");
    const std::int64_t cols = int_from_state(parts[1], what + " cols");
    if (!PyBytes_Check(parts[2].ptr())) throw py::type_error(what + " data must be bytes, got " + kind_of(parts[2]));
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(parts[2].ptr(), &data, &size);
    try {
        return velora::core::matrix_from_float_bytes(rows, cols, data, static_cast<std::size_t>(size));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(what + ": " + e.what());
    }
}

py::object setting_object(const velora::core::Setting& setting, const velora::core::SettingValue& value) {
    switch (setting.type) {
        case velora::core::SettingType::flag: return py::bool_(value != 0.0);
        case velora::core::SettingType::integer: return py::int_(static_cast<std::int64_t>(value));
        case velora::core::SettingType::integers: {
            py::list items;
            for (const int item : value.integers) items.append(item);
            return py::tuple(items);
        }
        case velora::core::SettingType::number_or_none:
            if (std::isinf(value) && value > 0) return py::none();
            break;
        case velora::core::SettingType::number: break;
    }
    return py::float_(static_cast<float>(value));
}

float float_from_state(py::handle item, const std::string& what) {
    if (!PyFloat_Check(item.ptr())) throw py::type_error(what + " must be a float, got " + kind_of(item));
    return static_cast<float>(PyFloat_AsDouble(item.ptr()));
}

double double_from_state(py::handle item, const std::string& what) {
    if (!PyFloat_Check(item.ptr())) throw py::type_error(what + " must be a float, got " + kind_of(item));
    return PyFloat_AsDouble(item.ptr());
}

std::int64_t int_from_state(py::handle item, const std::string& what) {
    if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
        throw py::type_error(what + " must be an int, got " + kind_of(item));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0)
        throw py::value_error(what + " " + std::string(py::str(item)).substr(0, 40) + " is out of range");
    return value;
}

bool flag_from_state(py::handle item, const std::string& what) {
    if (!PyBool_Check(item.ptr())) throw py::type_error(what + " must be a bool, got " + kind_of(item));
    return item.ptr() == Py_True;
}

std::vector<int> ints_from_state(py::handle item, const std::string& what) {
    const std::size_t n = sequence_length(item, what);
    std::vector<int> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t value = int_from_state(item[py::int_(i)], what + " item " + std::to_string(i));
        if (value < INT_MIN || value > INT_MAX)
            throw py::value_error(what + " item " + std::to_string(i) + " " + std::to_string(value) +
                                  " is out of range");
        values.push_back(static_cast<int>(value));
    }
    return values;
}

std::size_t sequence_length(py::handle item, const std::string& what) {
    if (!py::isinstance<py::list>(item) && !py::isinstance<py::tuple>(item))
        throw py::type_error(what + " must be a list, got " + kind_of(item));
    return py::len(item);
}

void copy_deeply_on_copy(py::handle cls) {
    py::setattr(cls, "__copy__",
                py::cpp_function([](py::handle self) { return py::module_::import("copy").attr("deepcopy")(self); },
                                 py::is_method(cls)));
}

namespace {

// Refuses a `self` that is not an instance of `cls`: pybind11 checks no self
// taken as a handle, and is_built needs an instance.
void check_self(py::handle cls, py::handle self, const char* method) {
    if (py::isinstance(self, cls)) return;
    const std::string name = py::str(cls.attr("__name__"));
    throw py::type_error(name + "." + method + "() needs a " + name + ", got " + kind_of(self));
}

// Whether the engine object behind `self`, an instance of one of the module's
// classes, exists. cls.__new__(cls) makes an instance without one, as pickle,
// copy and skops do before they call __setstate__.
bool is_built(py::handle self) {
    // What get_value_and_holder(nullptr) gives, without the call: every call of the module asks.
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    return py::detail::value_and_holder(instance, nullptr, 0, 0).holder_constructed();
}

// What pickle, copy and skops rebuild the object from: copyreg.__newobj__, the
// function through which protocols 2 and later rebuild objects by default
// (cls.__new__(cls), then __setstate__ with the state). Every protocol can name
// it, so every protocol rebuilds the object the same way, and protocols 2 and
// later write the very bytes of pickle's default for an object without it.
py::tuple reduced(py::handle self) {
    if (!is_built(self)) {
        const std::string name = kind_of(self);
        throw py::type_error("cannot pickle this " + name + ": it is not built (" + name +
                             ".__new__ made it, and neither __init__ nor __setstate__ has run)");
    }
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::handle_of(self)),
                          self.attr("__getstate__")());
}

// A call of any bound function with an object that cls.__new__(cls) made and
// nothing built, as itself or as an argument, is refused before pybind11
// converts its arguments: the conversion would hand the function memory that
// holds no object. The check takes the place of each overload's dispatch and
// then calls it; a call that passes costs a type check of each argument.
using Dispatch = py::handle (*)(py::detail::function_call&);
// Room for every overload the module binds, with some to spare; an import that
// finds more stops with a message naming this constant.
constexpr std::size_t checked_overloads = 256;

// Filled while the module is imported, and only read after. Never destroyed:
// calls may still come while the process exits.
struct HalfMadeRefusal {
    PyTypeObject* pybind11_object = nullptr;  // the base of every pybind11 instance
    std::vector<PyTypeObject*> base_classes;  // the module's classes derived from none of its others
    // Each checked overload's own dispatch and the call as messages name it
    // ("Model.predict()"), at the slot its checking dispatch knows, so that a
    // call finds them without a look-up.
    std::array<Dispatch, checked_overloads> dispatches{};
    std::array<std::string, checked_overloads> calls;
    std::size_t slots_used = 0;
};
HalfMadeRefusal& half_made_refusal = *new HalfMadeRefusal;

bool is_half_made(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    // Arrays, numbers and None, the usual arguments, have classes made by `type` itself; every
    // pybind11 class has pybind11's metaclass, as have the classes derived from it.
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type)) return false;
    if (!PyType_IsSubtype(type, half_made_refusal.pybind11_object) || is_built(value)) return false;
    // Another module may hand out objects without a holder on purpose (references): only this module's are judged.
    for (PyTypeObject* base : half_made_refusal.base_classes)
        if (PyType_IsSubtype(type, base)) return true;
    return false;
}

std::string half_made_message(const std::string& call_name, const py::detail::function_call& call, std::size_t i) {
    const bool is_self = i == 0 && call.func.is_method;
    const std::string kind = kind_of(call.args[i]);
    return call_name + (is_self ? ": this " : ": the ") + kind + (is_self ? "" : " given") +
           " was never initialised (" + kind +
           ".__new__ made it, and neither __init__ nor __setstate__ has run). Make one with its constructor, or by "
           "unpickling.";
}

template <std::size_t slot>
py::handle refusing_half_made(py::detail::function_call& call) {
    for (std::size_t i = 0; i < call.args.size(); ++i)
        if (call.args[i] && is_half_made(call.args[i]))
            throw py::type_error(half_made_message(half_made_refusal.calls[slot], call, i));
    return half_made_refusal.dispatches[slot](call);
}

template <std::size_t... slots>
constexpr std::array<Dispatch, sizeof...(slots)> checking_dispatches(std::index_sequence<slots...>) {
    return {&refusing_half_made<slots>...};
}
constexpr auto checking = checking_dispatches(std::make_index_sequence<checked_overloads>());

// Puts the refusal before every overload of `function`, if pybind11 bound it.
void refuse_half_made_in_overloads(py::handle function, const std::string& call_name) {
    function = py::detail::get_function(function);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (self == nullptr || !PyCapsule_CheckExact(self)) return;
    const auto record_capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(record_capsule)) return;
    for (auto* record = record_capsule.get_pointer<py::detail::function_record>(); record; record = record->next) {
        std::size_t& slot = half_made_refusal.slots_used;
        if (slot == checked_overloads)
            throw std::logic_error("brevix binds more overloads than checked_overloads: raise it");
        half_made_refusal.dispatches[slot] = record->impl;
        half_made_refusal.calls[slot] = call_name;
        record->impl = checking[slot++];
    }
}

// The same for `item`, named `name` in a class's or the module's dictionary: a
// method, a static method, a property's accessors or a module function.
// Anything else is left as it is.
void refuse_half_made(py::handle item, const std::string& name) {
    if (PyObject_TypeCheck(item.ptr(), &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset", "fdel"}) refuse_half_made_in_overloads(item.attr(accessor), name);
        return;
    }
    if (PyObject_TypeCheck(item.ptr(), &PyStaticMethod_Type))
        return refuse_half_made_in_overloads(item.attr("__func__"), name + "()");
    refuse_half_made_in_overloads(item, name + "()");
}

void pickle_at_every_protocol(py::handle cls) {
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function(
                    [cls](py::handle self, int) {
                        check_self(cls, self, "__reduce_ex__");
                        return reduced(self);
                    },
                    py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol")));
    py::setattr(cls, "__reduce__",
                py::cpp_function(
                    [cls](py::handle self) {
                        check_self(cls, self, "__reduce__");
                        return reduced(self);
                    },
                    py::name("__reduce__"), py::is_method(cls)));
}

// Puts before the class's own `method`, __init__ or __setstate__, the refusal
// of an object already built, which pybind11 would skip without a word.
// `instead` says how to get a new object. The docstring stays the method's own.
// TypeError, as for any operation an object does not support: the call can
// never succeed on this object, unlike a RuntimeError's call on an object in
// use, which succeeds once the other thread is done.
void build_once(py::handle cls, const char* method, const std::string& instead) {
    const py::object builds = cls.attr(method);
    const std::string doc = py::str(builds.attr("__doc__"));
    const std::string name = py::str(cls.attr("__name__"));
    const std::string refusal = name + "." + method + "() on a " + name +
                                " already built: a brevix object is built once, and never again in place. " + instead;
    py::options options;
    options.disable_function_signatures();
    const py::cpp_function checked(
        [cls, method, builds, refusal](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            check_self(cls, self, method);
            if (is_built(self)) throw py::type_error(refusal);
            return builds(self, *args, **kwargs);
        },
        py::name(method), py::is_method(cls), doc.c_str());
    // pybind11 takes any function of these names for a constructor, and would
    // skip this one too on a built object: it is an ordinary function.
    const auto record =
        py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(py::detail::get_function(checked).ptr()));
    record.get_pointer<py::detail::function_record>()->is_constructor = false;
    py::setattr(cls, method, checked);
}

}  // namespace

void complete_classes(py::module_& m) {
    half_made_refusal.pybind11_object = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    const py::str module_name = m.attr("__name__");
    for (const auto [key, item] : py::dict(m.attr("__dict__"))) {
        if (!PyType_Check(item.ptr())) {
            refuse_half_made(item, py::str(key));
            continue;
        }
        if (!module_name.equal(item.attr("__module__"))) continue;
        const std::string class_name = py::str(item.attr("__name__"));
        const std::string name = module_name.cast<std::string>() + "." + class_name;
        const py::dict own = item.attr("__dict__");
        // What builds an object takes a half-made one; the reductions below refuse it themselves.
        for (const auto [member, value] : own)
            if (!py::str("__init__").equal(member) && !py::str("__setstate__").equal(member))
                refuse_half_made(value, class_name + "." + std::string(py::str(member)));
        // A class derived from another of the module inherits its reduction.
        if (!module_name.equal(item.attr("__base__").attr("__module__"))) {
            half_made_refusal.base_classes.push_back(reinterpret_cast<PyTypeObject*>(item.ptr()));
            pickle_at_every_protocol(item);
        }
        // A class bound without a constructor keeps the slot that refuses to build it.
        if (own.contains("__init__") && PyInstanceMethod_Check(own["__init__"].ptr()))
            build_once(item, "__init__", "Make a new one: " + name + "(...).");
        if (own.contains("__setstate__"))
            build_once(item, "__setstate__",
                       "Give the state to a new one, as pickle and copy.deepcopy do: obj = " + name + ".__new__(" +
                           name + "), then obj.__setstate__(state).");
    }
}

}  // namespace brevix_bindings
