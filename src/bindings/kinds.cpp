#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "model/kinds.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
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
template <>
struct Category<ScheduleKind> {
    using Base = Schedule;
    static constexpr const char* name = "schedule";
};

template <typename Class>
using KindOf = std::decay_t<decltype(Class::declaration)>;
template <typename Class>
using BaseOf = typename Category<KindOf<Class>>::Base;
template <typename Class>
using Registered = py::class_<Class, BaseOf<Class>, std::shared_ptr<Class>>;

// ---- the constructor --------------------------------------------------------------

// A schedule or None, which the constructor checks itself: the Schedule class
// registers after the optimizers that take one, so the argument cannot name
// it as pybind11 would.
class ScheduleArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(ScheduleArgument, py::object, [](PyObject*) { return true; })
};

}  // namespace
}  // namespace brevix_bindings

template <>
struct pybind11::detail::handle_type_name<brevix_bindings::ScheduleArgument> {
    static constexpr auto name = const_name("brevix.Schedule");
};

namespace brevix_bindings {
namespace {

// The declaration of setting `i` as refused_calls.hpp takes it.
template <typename Class, std::size_t i>
auto parameter() {
    constexpr const Setting& setting = Class::declaration.settings[i];
    if constexpr (setting.type == SettingType::flag) {
        return flag(setting.name, setting.default_value != 0.0);
    } else if constexpr (setting.type == SettingType::integers) {
        if constexpr (setting.has_default())
            return integers(setting.name, setting.default_text);
        else
            return integers(setting.name);
    } else if constexpr (setting.type == SettingType::integer) {
        if constexpr (setting.has_default())
            return integer(setting.name, static_cast<int>(setting.default_value));
        else
            return integer(setting.name);
    } else if constexpr (setting.type == SettingType::number_or_none) {
        return number_or_none(setting.name);
    } else if constexpr (setting.has_default()) {
        return number(setting.name, static_cast<float>(setting.default_value), setting.default_text);
    } else {
        return number(setting.name);
    }
}

// How many settings the constructor takes (those no constructor takes come
// last), where the keyword-only ones start, and whether every one it takes
// goes by position only.
template <typename Class>
constexpr std::size_t taken_settings() {
    constexpr const auto& settings = Class::declaration.settings;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].passing == Passing::not_taken) return i;
    return settings.size();
}

// What a constructor's argument for a setting of `type` is in C++: the
// setting's own type, but None or a float for a number that may be none.
template <SettingType type>
struct ArgumentType {
    using type_ = typename SettingCppType<type>::type;
};
template <>
struct ArgumentType<SettingType::number_or_none> {
    using type_ = std::optional<float>;
};
// A list of integers, whose conversion is the module's own (refused_calls.hpp).
template <>
struct ArgumentType<SettingType::integers> {
    using type_ = IntegerList;
};
template <typename Class, std::size_t i>
using ArgumentOf = typename ArgumentType<Class::declaration.settings[i].type>::type_;

template <typename T>
T setting_value(T value) {
    return value;
}
float setting_value(std::optional<float> value) { return value ? *value : std::numeric_limits<float>::infinity(); }
std::vector<int> setting_value(IntegerList list) { return std::move(list.values); }

template <std::size_t>
using ScheduleParameter = const ScheduleArgument&;

// The engine's schedule of an argument that must be a Schedule or None.
std::shared_ptr<Schedule> schedule_from(const ScheduleArgument& given, const std::string& call, const char* slot) {
    if (given.is_none()) return nullptr;
    if (!py::isinstance<Schedule>(given)) {
        const std::string head = call + ": " + slot + " must be a brevix.Schedule or None, got ";
        if (PyType_Check(given.ptr())) {
            const std::string name = py::str(given.attr("__name__"));
            throw py::type_error(head + "the class " + name + ". Call it to make one: brevix." + name + "(...).");
        }
        throw py::type_error(head + "a " + std::string(py::str(py::type::handle_of(given).attr("__name__"))) + ".");
    }
    return given.cast<std::shared_ptr<Schedule>>();
}

template <typename Class>
constexpr std::size_t first_keyword_only() {
    constexpr const auto& settings = Class::declaration.settings;
    for (std::size_t i = 0; i < taken_settings<Class>(); ++i)
        if (settings[i].passing == Passing::keyword_only) return i;
    return taken_settings<Class>();
}
template <typename Class>
constexpr bool by_position_only() {
    constexpr const auto& settings = Class::declaration.settings;
    for (std::size_t i = 0; i < taken_settings<Class>(); ++i)
        if (settings[i].passing != Passing::position_only) return false;
    return taken_settings<Class>() > 0;
}

// The object from the constructor's arguments: the settings, typed by them,
// then a schedule or None for each slot.
template <typename Class, std::size_t... I, std::size_t... S>
auto factory(std::index_sequence<I...>, std::index_sequence<S...>) {
    return py::init([](ArgumentOf<Class, I>... values, ScheduleParameter<S>... schedules) {
        auto made = std::make_shared<Class>(setting_value(values)...);
        if constexpr (sizeof...(S) > 0) {
            const std::string call = std::string(Class::declaration.class_name) + "()";
            made->set_schedules({schedule_from(schedules, call, Class::declaration.schedules[S].name)...});
        }
        return made;
    });
}

// The constructor taking the settings in their order, typed by them; those
// from the first keyword-only one on go by keyword only, and so do the
// schedules of the slots after them.
template <typename Class, std::size_t... I, std::size_t... J, std::size_t... S>
void define_constructor(Registered<Class>& cls, std::index_sequence<I...>, std::index_sequence<J...>,
                        std::index_sequence<S...>) {
    constexpr const auto& declaration = Class::declaration;
    constexpr std::size_t k = first_keyword_only<Class>();
    auto init = factory<Class>(std::index_sequence<I..., (k + J)...>{}, std::index_sequence<S...>{});
    auto slot = [&](std::size_t s) { return anything_or_none(declaration.schedules[s].name, "Schedule or None"); };
    if constexpr (by_position_only<Class>())
        explained(cls).init_by_position(std::move(init), parameter<Class, I>()...);
    else if constexpr (sizeof...(J) == 0 && sizeof...(S) == 0)
        explained(cls).init(std::move(init), parameter<Class, I>()...);
    else
        explained(cls).init(std::move(init), parameter<Class, I>()..., keyword_only(), parameter<Class, k + J>()...,
                            slot(S)...);
}

// A container built from one layer (its declaration's block argument) takes
// that layer instead of settings.
template <typename Class>
constexpr bool built_from_block() {
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>)
        return Class::declaration.block.name != nullptr;
    else
        return false;
}

template <typename Class>
void define_block_constructor(Registered<Class>& cls) {
    constexpr const BlockArgument& block = Class::declaration.block;
    explained(cls).init(py::init([](std::shared_ptr<Layer> layer) {
                            if (!layer)
                                throw py::type_error(std::string(Class::declaration.class_name) + "() needs a " +
                                                     block.name + ", a layer, got None");
                            return std::make_shared<Class>(std::move(layer));
                        }),
                        instance(block.name, py::type::of<Layer>()));
}

// ---- pickled states ---------------------------------------------------------------
// (version, settings the version holds..., schedules the version holds...,
// then a layer's arrays..., the members' list for a container, and
// lr_factors when one of its parameters has a factor other than 1; a
// schedule's position...): the lowest version that holds every setting away
// from its default and every schedule given, so that an object at its
// defaults pickles as it did before later settings existed.

template <typename Kind>
std::int64_t newest_state_version(const Kind& kind) {
    std::int64_t newest = state_version;
    for (const Setting& s : kind.settings) newest = std::max(newest, s.first_pickle_version);
    for (const ScheduleSlot& s : kind.schedules) newest = std::max(newest, s.first_pickle_version);
    return newest;
}

bool holds(const Setting& setting, std::int64_t version) {
    return setting.first_pickle_version != 0 && setting.first_pickle_version <= version;
}
bool holds(const ScheduleSlot& slot, std::int64_t version) { return slot.first_pickle_version <= version; }

// The schedules in an object's slots; none for a kind without slots.
template <typename Class>
std::vector<std::shared_ptr<Schedule>> schedules_of(const Class& self) {
    if constexpr (Class::declaration.schedules.size() > 0)
        return self.schedules();
    else
        return {};
}

template <typename Kind>
std::int64_t state_version_of(const Kind& kind, const SettingValues& values,
                              const std::vector<std::shared_ptr<Schedule>>& schedules) {
    std::int64_t version = state_version;
    for (std::size_t i = 0; i < kind.settings.size(); ++i)
        if (kind.settings[i].first_pickle_version != 0 && !at_default(kind.settings[i], values[i]))
            version = std::max(version, kind.settings[i].first_pickle_version);
    for (std::size_t i = 0; i < kind.schedules.size(); ++i)
        if (schedules[i]) version = std::max(version, kind.schedules[i].first_pickle_version);
    return version;
}

SettingValue setting_from_state(const Setting& setting, py::handle item, const std::string& what) {
    switch (setting.type) {
        case SettingType::flag: return flag_from_state(item, what) ? 1.0 : 0.0;
        case SettingType::integer: return static_cast<double>(int_from_state(item, what));
        case SettingType::integers: return ints_from_state(item, what);
        case SettingType::number_or_none:
            if (item.is_none()) return std::numeric_limits<double>::infinity();
            break;
        case SettingType::number: break;
    }
    return static_cast<double>(float_from_state(item, what));
}

// What a state of `version` holds after its settings and schedules: a layer's
// arrays (one held only with a flag when `flags_set` says the state sets it)
// and members, a schedule's position; nothing for the other categories.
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
    if constexpr (std::is_same_v<Kind, ScheduleKind>)
        for (const PositionPart& part : kind.position) names.push_back(part.name);
    return names;
}

// Whether a state of the kind may end in lr_factors: a layer kind with
// parameters, those held only with a flag when `flags_set` says the state
// sets it.
template <typename Kind>
bool may_hold_lr_factors(const Kind& kind, const std::vector<bool>& flags_set) {
    if constexpr (std::is_same_v<Kind, LayerKind>) {
        for (const ArrayDecl& parameter : kind.parameters) {
            const int flag = parameter.only_with ? setting_index(kind, parameter.only_with) : -1;
            if (flag < 0 || flags_set[static_cast<std::size_t>(flag)]) return true;
        }
    }
    return false;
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
    for (std::int64_t version = state_version; version <= newest_state_version(kind); ++version) {
        std::vector<std::string> names{"version"};
        for (const Setting& s : kind.settings)
            if (holds(s, version)) names.push_back(s.name);
        for (const ScheduleSlot& s : kind.schedules)
            if (holds(s, version)) names.push_back(s.name);
        for (const std::string& name : held_items(kind, version, flags_set)) names.push_back(name);
        std::string layout = "(";
        for (std::size_t i = 0; i < names.size(); ++i) layout += (i ? ", " : "") + names[i];
        const bool factors = may_hold_lr_factors(kind, flags_set);
        layouts.push_back(
            {names.size(), layout + (factors ? "[, lr_factors]" : "") + (names.size() == 1 ? ",)" : ")"), factors});
    }
    return layouts;
}

// The learning-rate factors of a layer's state, one per parameter, each finite and not negative.
std::vector<float> lr_factors_from_state(py::handle item, std::size_t parameters, const std::string& what) {
    const std::size_t n = sequence_length(item, what);
    if (n != parameters)
        throw py::value_error(what + " holds " + std::to_string(n) + " factors for " + std::to_string(parameters) +
                              " parameters");
    std::vector<float> factors;
    for (std::size_t k = 0; k < n; ++k) {
        const float factor = float_from_state(item[py::int_(k)], what + " " + std::to_string(k));
        if (!(factor >= 0.0f && factor <= std::numeric_limits<float>::max()))
            throw py::value_error(what + " " + std::to_string(k) + " must be finite and not negative, got " +
                                  std::string(py::str(py::float_(factor))));
        factors.push_back(factor);
    }
    return factors;
}

template <typename Class>
py::object state_of(Class& self) {
    const auto& kind = Class::declaration;
    std::unique_ptr<UsageLease> lease;
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) lease = layer_read_lease(self);
    // A fit moves a schedule's position on.
    if constexpr (std::is_same_v<KindOf<Class>, ScheduleKind>)
        lease = std::make_unique<UsageLease>(Access::read, in_use_message(kind.class_name),
                                             std::vector<const void*>{&self});
    const SettingValues values = self.settings();
    const std::vector<std::shared_ptr<Schedule>> schedules = schedules_of(self);
    const std::int64_t version = state_version_of(kind, values, schedules);
    py::list items;
    items.append(version);
    for (std::size_t i = 0; i < kind.settings.size(); ++i)
        if (holds(kind.settings[i], version)) items.append(setting_object(kind.settings[i], values[i]));
    for (std::size_t i = 0; i < kind.schedules.size(); ++i)
        if (holds(kind.schedules[i], version)) items.append(py::cast(schedules[i]));
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) {
        for (const Node* array : own_arrays(self)) items.append(matrix_state(array->value));
        if (kind.container) {
            py::list members;
            for (const auto& member : self.members()) members.append(py::cast(member));
            items.append(members);
        }
        if (has_lr_factors(self)) {
            py::list factors;
            for (const Node* parameter : own_parameters(self)) factors.append(py::float_(parameter->lr_factor));
            items.append(py::tuple(factors));
        }
    }
    if constexpr (std::is_same_v<KindOf<Class>, ScheduleKind>) {
        const SchedulePosition position = self.position();
        for (std::size_t k = 0; k < kind.position.size(); ++k)
            items.append(kind.position[k].count ? py::object(py::int_(static_cast<std::int64_t>(position[k])))
                                                : py::object(py::float_(position[k])));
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
    std::vector<std::shared_ptr<Schedule>> schedules(kind.schedules.size());
    for (std::size_t i = 0; i < kind.schedules.size(); ++i) {
        if (!holds(kind.schedules[i], version)) continue;
        const py::handle item = items[next++];
        if (!item.is_none())
            schedules[i] = object_from_state<Schedule>(item, "Schedule", name + " state " + kind.schedules[i].name);
    }
    std::shared_ptr<Class> made;
    if constexpr (std::is_same_v<KindOf<Class>, LayerKind>) {
        KindValues values{settings, {}, {}};
        for (const ArrayDecl* array : arrays_held(kind, settings))
            values.arrays.push_back(matrix_from_state(items[next++], name + " state " + array->name));
        if (kind.container) {
            const py::handle list = items[next++];
            const std::size_t n = sequence_length(list, name + " state layers");
            values.members.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                values.members.push_back(
                    object_from_state<Layer>(list[py::int_(i)], "Layer", name + " state layer " + std::to_string(i)));
        }
        std::vector<float> factors;
        if (next < items.size())
            factors = lr_factors_from_state(items[next++], arrays_held(kind, settings, false).size(),
                                            name + " state lr_factors");
        made = std::static_pointer_cast<Class>(kind.make(std::move(values)));
        const std::vector<Node*> parameters = own_parameters(*made);
        for (std::size_t k = 0; k < factors.size(); ++k) parameters[k]->lr_factor = factors[k];
    } else {
        made = std::static_pointer_cast<Class>(kind.make(settings));
    }
    // The engine's refusals (std::invalid_argument) reach Python as ValueError.
    if constexpr (kind.schedules.size() > 0) made->set_schedules(std::move(schedules));
    if constexpr (std::is_same_v<KindOf<Class>, ScheduleKind>) {
        SchedulePosition position;
        for (const PositionPart& part : kind.position) {
            const std::string what = name + " state " + part.name;
            position.push_back(part.count ? static_cast<double>(int_from_state(items[next++], what))
                                          : double_from_state(items[next++], what));
        }
        made->resume(position);
    }
    return made;
}

// ---- what the stubs read ----------------------------------------------------------

py::dict settings_description(const Span<Setting>& settings) {
    py::dict described;
    for (const Setting& s : settings) {
        py::dict entry;
        static const char* const types[] = {"number", "integer", "flag", "number_or_none", "integers"};
        entry["type"] = types[static_cast<int>(s.type)];
        entry["taken"] = s.passing != Passing::not_taken;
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
    py::dict schedules;
    for (const ScheduleSlot& slot : kind.schedules) {
        py::dict entry;
        entry["drives"] = slot.drives;
        entry["doc"] = slot.doc;
        entry["first_file_version"] = slot.first_file_version;
        entry["first_pickle_version"] = slot.first_pickle_version;
        schedules[slot.name] = entry;
    }
    declared["schedules"] = schedules;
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
    if constexpr (std::is_same_v<Kind, LossKind>) {
        static const char* const means[] = {"outputs", "softmax", "logistic", "exponential"};
        declared["member_mean"] = means[static_cast<int>(kind.members)];
    }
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
        py::list parameters;
        for (const ArrayDecl& parameter : kind.parameters) parameters.append(parameter.name);
        declared["arrays"] = arrays;
        declared["arrays_only_with"] = arrays_only_with;
        declared["parameters"] = parameters;
        declared["container"] = kind.container;
        declared["block"] =
            kind.block.name ? py::object(py::make_tuple(kind.block.name, kind.block.doc)) : py::object(py::none());
        declared["onnx"] = onnx;
        declared["onnx_summary"] = kind.onnx_summary ? py::object(py::str(kind.onnx_summary)) : py::object(py::none());
    }
    if constexpr (std::is_same_v<Kind, OptimizerKind>) {
        py::list state;
        for (const StateList& list : kind.state)
            state.append(py::make_tuple(list.name, list.first_file_version, list.first_pickle_version));
        declared["counts_steps"] = kind.counts_steps;
        declared["state"] = state;
    }
    if constexpr (std::is_same_v<Kind, ScheduleKind>) {
        py::list position;
        for (const PositionPart& part : kind.position) position.append(py::make_tuple(part.name, part.count, part.doc));
        declared["position"] = position;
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
    if constexpr (std::is_same_v<KindOf<Class>, ScheduleKind>) {
        const std::string in_use = in_use_message(Class::declaration.class_name);
        explained(cls).def(
            "value",
            [in_use](const Class& self, double base) {
                const UsageLease lease(Access::read, in_use, {&self});
                return self.value(base);
            },
            number("base", 1.0f, "1.0"));
    }
}

template <typename Class>
void register_kind(py::module_& m) {
    constexpr const auto& kind = Class::declaration;
    Registered<Class> cls(m, kind.class_name);
    constexpr std::size_t k = first_keyword_only<Class>();
    if constexpr (built_from_block<Class>())
        define_block_constructor<Class>(cls);
    else
        define_constructor<Class>(cls, std::make_index_sequence<k>{},
                                  std::make_index_sequence<taken_settings<Class>() - k>{},
                                  std::make_index_sequence<kind.schedules.size()>{});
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
