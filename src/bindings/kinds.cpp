#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "model/kinds.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace velora::core;
using velora::Node;

namespace brevix_bindings {

namespace {

// ---- categories -----------------------------------------------------------------

// The C++ base, and the Python base's name, of each category of kinds.
template <typename Kind>
struct Category;
template <>
struct Category<LayerKind> {
    using Base = Layer;
    static constexpr const char* name = "layer";
};
template <>
struct Category<LossKind> {
    using Base = Loss;
    static constexpr const char* name = "loss";
};
template <>
struct Category<RegularizerKind> {
    using Base = Regularizer;
    static constexpr const char* name = "regularizer";
};
template <>
struct Category<OptimizerKind> {
    using Base = Optimizer;
    static constexpr const char* name = "optimizer";
};

template <typename Class>
using KindOf = std::decay_t<decltype(Class::declaration)>;
template <typename Class>
using BaseOf = typename Category<KindOf<Class>>::Base;
template <typename Class>
using Registered = py::class_<Class, BaseOf<Class>, std::shared_ptr<Class>>;

// ---- the constructor --------------------------------------------------------------

// The declaration of setting `i` as refused_calls.hpp takes it.
template <typename Class, std::size_t i>
auto parameter() {
    constexpr const Setting& setting = Class::declaration.settings[i];
    if constexpr (setting.type == SettingType::flag) {
        return flag(setting.name, setting.default_value != 0.0);
    } else if constexpr (setting.type == SettingType::integer) {
        if constexpr (setting.has_default())
            return integer(setting.name, static_cast<int>(setting.default_value));
        else
            return integer(setting.name);
    } else if constexpr (setting.has_default()) {
        return number(setting.name, static_cast<float>(setting.default_value), setting.default_text);
    } else {
        return number(setting.name);
    }
}

// Where the keyword-only settings start, and whether every setting goes by position only.
template <typename Class>
constexpr std::size_t first_keyword_only() {
    constexpr const auto& settings = Class::declaration.settings;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].passing == Passing::keyword_only) return i;
    return settings.size();
}
template <typename Class>
constexpr bool by_position_only() {
    constexpr const auto& settings = Class::declaration.settings;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].passing != Passing::position_only) return false;
    return settings.size() > 0;
}

// The constructor taking the settings in their order, typed by them; those
// from the first keyword-only one on go by keyword only.
template <typename Class, std::size_t... I, std::size_t... J>
void define_constructor(Registered<Class>& cls, std::index_sequence<I...>, std::index_sequence<J...>) {
    constexpr const auto& settings = Class::declaration.settings;
    constexpr std::size_t k = first_keyword_only<Class>();
    const auto init = py::init<typename SettingCppType<settings[I].type>::type...,
                               typename SettingCppType<settings[k + J].type>::type...>();
    if constexpr (by_position_only<Class>())
        explained(cls).init_by_position(init, parameter<Class, I>()...);
    else if constexpr (sizeof...(J) == 0)
        explained(cls).init(init, parameter<Class, I>()...);
    else
        explained(cls).init(init, parameter<Class, I>()..., keyword_only(), parameter<Class, k + J>()...);
}

// ---- pickled states ---------------------------------------------------------------
// (version, settings the version holds..., arrays..., the members' list for a
// container): the lowest version that holds every setting away from its
// default, so that an object at its defaults pickles as it did before later
// settings existed.

std::int64_t newest_state_version(const Span<Setting>& settings) {
    std::int64_t newest = state_version;
    for (const Setting& s : settings) newest = std::max(newest, s.first_pickle_version);
    return newest;
}

std::int64_t state_version_of(const Span<Setting>& settings, const SettingValues& values) {
    std::int64_t version = state_version;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].first_pickle_version != 0 && values[i] != settings[i].default_value)
            version = std::max(version, settings[i].first_pickle_version);
    return version;
}

bool holds(const Setting& setting, std::int64_t version) {
    return setting.first_pickle_version != 0 && setting.first_pickle_version <= version;
}

double setting_from_state(const Setting& setting, py::handle item, const std::string& what) {
    switch (setting.type) {
        case SettingType::flag: return flag_from_state(item, what) ? 1.0 : 0.0;
        case SettingType::integer: return static_cast<double>(int_from_state(item, what));
        case SettingType::number: break;
    }
    return float_from_state(item, what);
}

// The arrays and members a layer's state of `version` holds after its
// settings, an array held only with a flag when `flags_set` says the state
// sets it; nothing for the other categories.
template <typename Kind>
std::vector<std::string> held_items(const Kind& kind, std::int64_t version, const std::vector<bool>& flags_set) {
    std::vector<std::string> names;
    if constexpr (std::is_same_v<Kind, LayerKind>) {
        for (const Span<ArrayDecl>& arrays : {kind.parameters, kind.state})
            for (const ArrayDecl& array : arrays) {
                const int flag = array.only_with ? setting_index(kind, array.only_with) : -1;
                if (flag < 0 || (holds(kind.settings[flag], version) && flags_set[flag])) names.push_back(array.name);
            }
        if (kind.container) names.push_back("layers");
    }
    return names;
}

// Which flag settings a pickled state sets, read where each version's
// layout places them; what is not a true flag there counts as unset (the
// state's reading refuses it later, in its own words).
template <typename Kind>
std::vector<bool> flags_set_in(const Kind& kind, py::handle state) {
    std::vector<bool> set(kind.settings.size(), false);
    if (!py::isinstance<py::tuple>(state) || py::len(state) < 1) return set;
    const auto items = py::reinterpret_borrow<py::tuple>(state);
    int overflow = 0;
    const long long version =
        PyLong_Check(items[0].ptr()) ? PyLong_AsLongLongAndOverflow(items[0].ptr(), &overflow) : 0;
    if (overflow != 0) return set;
    std::size_t position = 1;
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        if (!holds(kind.settings[i], version)) continue;
        if (position < items.size()) set[i] = items[position].ptr() == Py_True;
        ++position;
    }
    return set;
}

// Each version's layout, "(version, learning_rate, momentum, nesterov)", for
// a state whose flags `flags_set` says are set.
template <typename Kind>
std::vector<StateLayout> state_layouts(const Kind& kind, const std::vector<bool>& flags_set) {
    std::vector<StateLayout> layouts;
    for (std::int64_t version = state_version; version <= newest_state_version(kind.settings); ++version) {
        std::vector<std::string> names{"version"};
        for (const Setting& s : kind.settings)
            if (holds(s, version)) names.push_back(s.name);
        for (const std::string& name : held_items(kind, version, flags_set)) names.push_back(name);
        std::string layout = "(";
        for (std::size_t i = 0; i < names.size(); ++i) layout += (i ? ", " : "") + names[i];
        layouts.push_back({names.size(), layout + (names.size() == 1 ? ",)" : ")")});
    }
    return layouts;
}

template <typename Class>
py::object state_of(Class& self) {
    const auto& kind = Class::declaration;
    std::unique_ptr<UsageLease> lease;
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) lease = layer_read_lease(self);
    const SettingValues values = self.settings();
    const std::int64_t version = state_version_of(kind.settings, values);
    py::list items;
    items.append(version);
    for (std::size_t i = 0; i < kind.settings.size(); ++i)
        if (holds(kind.settings[i], version)) items.append(setting_object(kind.settings[i], values[i]));
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) {
        for (const Node* array : own_arrays(self)) items.append(matrix_state(array->value));
        if (kind.container) {
            py::list members;
            for (const auto& member : self.members()) members.append(py::cast(member));
            items.append(members);
        }
    }
    return py::tuple(items);
}

template <typename Class>
std::shared_ptr<Class> from_state(const py::object& state) {
    const auto& kind = Class::declaration;
    const std::string name = kind.class_name;
    const auto [items, version] =
        checked_state_of_versions(state, kind.class_name, state_layouts(kind, flags_set_in(kind, state)));
    SettingValues settings = default_settings(kind);
    std::size_t next = 1;
    for (std::size_t i = 0; i < kind.settings.size(); ++i)
        if (holds(kind.settings[i], version))
            settings[i] = setting_from_state(kind.settings[i], items[next++], name + " state " + kind.settings[i].name);
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) {
        KindValues values{settings, {}, {}};
        for (const ArrayDecl* array : arrays_held(kind, settings))
            values.arrays.push_back(matrix_from_state(items[next++], name + " state " + array->name));
        if (kind.container) {
            const py::handle list = items[next];
            const std::size_t n = sequence_length(list, name + " state layers");
            values.members.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                values.members.push_back(
                    object_from_state<Layer>(list[py::int_(i)], "Layer", name + " state layer " + std::to_string(i)));
        }
        return std::static_pointer_cast<Class>(kind.make(std::move(values)));
    } else {
        return std::static_pointer_cast<Class>(kind.make(settings));
    }
}

// ---- what the stubs read ----------------------------------------------------------

py::dict settings_description(const Span<Setting>& settings) {
    py::dict described;
    for (const Setting& s : settings) {
        py::dict entry;
        static const char* const types[] = {"number", "integer", "flag"};
        entry["type"] = types[static_cast<int>(s.type)];
        entry["doc"] = s.doc;
        entry["first_file_version"] = s.first_file_version;
        entry["first_pickle_version"] = s.first_pickle_version;
        entry["default"] = s.default_text ? py::object(py::str(s.default_text)) : py::object(py::none());
        static const char* const passings[] = {"either", "keyword_only", "position_only"};
        entry["passing"] = passings[static_cast<int>(s.passing)];
        described[s.name] = entry;
    }
    return described;
}

// The declaration as scripts/generate_stubs.py documents the class and
// scripts/update_page_copies.py tabulates it in the manual: its texts, its
// records and the versions of files and pickled states that hold it and its
// settings, a layer's arrays and ONNX nodes (each with the flag setting it
// needs, if any), an optimizer's state.
template <typename Kind>
py::dict declaration_object(const Kind& kind) {
    py::dict declared;
    declared["category"] = Category<Kind>::name;
    declared["doc"] = kind.doc.summary;
    declared["constructor"] = kind.doc.constructor;
    py::dict raises;
    for (const Raised& r : kind.doc.raises) raises[r.exception] = r.when;
    declared["raises"] = raises;
    declared["settings"] = settings_description(kind.settings);
    py::list records;
    auto add_record = [&records](const FileRecord& r) {
        records.append(py::make_tuple(r.record, r.first_version,
                                      r.sets_flag ? py::object(py::str(r.sets_flag)) : py::object(py::none())));
    };
    if constexpr (std::is_same_v<Kind, LossKind>) {
        for (const FileRecord& record : kind.file) add_record(record);
    } else {
        add_record(kind.file);
    }
    declared["records"] = records;
    declared["first_file_version"] = records[0].cast<py::tuple>()[1];
    if constexpr (std::is_same_v<Kind, LayerKind>) {
        py::list arrays, onnx;
        py::dict arrays_only_with;  // an array a layer has only with a flag set: that flag
        for (const Span<ArrayDecl>& list : {kind.parameters, kind.state})
            for (const ArrayDecl& array : list) {
                arrays.append(array.name);
                if (array.only_with) arrays_only_with[array.name] = array.only_with;
            }
        auto flag_or_none = [](const char* flag) { return flag ? py::object(py::str(flag)) : py::object(py::none()); };
        for (const OnnxNode& node : kind.onnx) {
            py::list inputs;
            for (const char* input : node.inputs)
                if (input) inputs.append(input);
            py::list attributes;
            for (const OnnxAttribute& attribute : node.attributes)
                if (attribute.name) attributes.append(py::make_tuple(attribute.name, attribute.setting));
            onnx.append(py::make_tuple(node.op_type, inputs, attributes, flag_or_none(node.only_with)));
        }
        declared["arrays"] = arrays;
        declared["arrays_only_with"] = arrays_only_with;
        declared["container"] = kind.container;
        declared["onnx"] = onnx;
    }
    if constexpr (std::is_same_v<Kind, OptimizerKind>) {
        py::list state;
        for (const StateList& list : kind.state)
            state.append(py::make_tuple(list.name, list.first_file_version, list.first_pickle_version));
        declared["counts_steps"] = kind.counts_steps;
        declared["state"] = state;
    }
    return declared;
}

// ---- one class --------------------------------------------------------------------

// Every optimizer's learning rate is read and changed only while no fit steps
// with it; its state stays as it is.
template <typename Class>
void define_category_methods(Registered<Class>& cls) {
    if constexpr (std::is_same_v<KindOf<Class>, OptimizerKind>) {
        const std::string in_use = in_use_message(Class::declaration.class_name);
        explained(cls)
            .def("get_learning_rate",
                 [in_use](const Class& self) {
                     const UsageLease lease(Access::read, in_use, {&self});
                     return self.get_learning_rate();
                 })
            .def(
                "set_learning_rate",
                [in_use](Class& self, float value) {
                    const UsageLease lease(Access::write, in_use, {&self});
                    self.set_learning_rate(value);
                },
                number("value"));
    }
}

template <typename Class>
void register_kind(py::module_& m) {
    constexpr const auto& kind = Class::declaration;
    Registered<Class> cls(m, kind.class_name);
    constexpr std::size_t k = first_keyword_only<Class>();
    define_constructor<Class>(cls, std::make_index_sequence<k>{}, std::make_index_sequence<kind.settings.size() - k>{});
    define_category_methods<Class>(cls);
    cls.def(py::pickle(&state_of<Class>, &from_state<Class>));
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>)
        if (kind.container) copy_deeply_on_copy(cls);
    cls.attr("_declaration") = declaration_object(kind);
}

// The Python base of a category, registered before its first kind.
template <typename Class>
void register_base(py::module_& m) {
    using Base = BaseOf<Class>;
    if (py::detail::get_type_info(typeid(Base))) return;
    const std::string name = Category<KindOf<Class>>::name;
    const std::string capitalised = std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + name.substr(1);
    py::class_<Base, std::shared_ptr<Base>>(m, capitalised.c_str());
}

template <typename... Classes>
void register_each(py::module_& m, bool after_model, ClassList<Classes...>) {
    (
        [&] {
            if (Classes::declaration.registered_after_model != after_model) return;
            register_base<Classes>(m);
            register_kind<Classes>(m);
        }(),
        ...);
}

}  // namespace

void register_kinds(py::module_& m, bool after_model) { register_each(m, after_model, KindClasses{}); }

}  // namespace brevix_bindings
