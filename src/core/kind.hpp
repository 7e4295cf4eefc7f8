#pragma once

// A kind of block (a layer, a loss, a regularizer or an optimizer) is declared
// once, as constant data beside its class. Everything that handles objects of
// many kinds reads the declaration and names no class: the model file, pickled
// states, predict's plan, the ONNX export, the Python classes and their stubs.
// docs/contributing.md has a recipe for each category.
//
// Declarations are constant expressions, so that the Python registration can
// give each class a constructor typed by its settings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velora::core {

// A view of a constant array, as declarations hold their lists.
template <typename T>
struct Span {
    const T* items = nullptr;
    std::size_t count = 0;

    constexpr Span() = default;
    template <std::size_t N>
    constexpr Span(const T (&array)[N]) : items(array), count(N) {}
    template <std::size_t N>
    constexpr Span(const std::array<T, N>& array) : items(array.data()), count(N) {}
    constexpr const T* begin() const { return items; }
    constexpr const T* end() const { return items + count; }
    constexpr const T& operator[](std::size_t i) const { return items[i]; }
    constexpr std::size_t size() const { return count; }
};

// ---- settings -------------------------------------------------------------------

// A number is a float32, an integer a 32-bit int, a flag a bool. A number or
// none is a float32 that may be left out (None in Python): infinity stands for
// none, which a kind that takes one treats as "no limit" (an optimizer's
// clip_norm). Integers are a list of 32-bit ints (an embedding's columns).
enum class SettingType : std::uint8_t { number, integer, flag, number_or_none, integers };
// How a constructor takes the setting. A setting no constructor takes is one
// the object reaches itself and keeps (NTKDenseLayer's initialisation from
// the training rows, done once): files and pickled states hold it, messages
// and signatures leave it out, and it comes after every setting taken.
enum class Passing : std::uint8_t { either, keyword_only, position_only, not_taken };

// One argument of a kind's constructor. Files and pickled states hold a setting
// from its first version on; an object is written as the lowest version that
// holds every setting it has away from its default, so an object at its
// defaults stays what it was before later settings existed. A first version of
// 0 means the kind's arrays hold it instead (a dense layer's sizes).
struct Setting {
    const char* name;
    SettingType type;
    double default_value;      // widened from float for a number, 0 or 1 for a flag
    const char* default_text;  // as people write it ("0.01", "1e-4", "False"); null: no default
    Passing passing = Passing::either;
    std::uint32_t first_file_version = 1;
    std::int64_t first_pickle_version = 1;
    const char* doc = "";  // the argument's documentation in the stubs

    constexpr Setting keyword_only() const {
        Setting s = *this;
        s.passing = Passing::keyword_only;
        return s;
    }
    constexpr Setting position_only() const {
        Setting s = *this;
        s.passing = Passing::position_only;
        return s;
    }
    constexpr Setting not_taken() const {
        Setting s = *this;
        s.passing = Passing::not_taken;
        return s;
    }
    constexpr Setting held_from(std::uint32_t file_version, std::int64_t pickle_version) const {
        Setting s = *this;
        s.first_file_version = file_version;
        s.first_pickle_version = pickle_version;
        return s;
    }
    constexpr Setting described(const char* text) const {
        Setting s = *this;
        s.doc = text;
        return s;
    }
    constexpr bool has_default() const { return default_text != nullptr; }
};

constexpr Setting number(const char* name, float default_value, const char* as_written) {
    return {name, SettingType::number, default_value, as_written};
}
constexpr Setting number(const char* name) { return {name, SettingType::number, 0.0, nullptr}; }
constexpr Setting flag(const char* name, bool default_value) {
    return {name, SettingType::flag, default_value ? 1.0 : 0.0, default_value ? "True" : "False"};
}
constexpr Setting integer(const char* name) { return {name, SettingType::integer, 0.0, nullptr}; }
constexpr Setting integer(const char* name, int default_value, const char* as_written) {
    return {name, SettingType::integer, static_cast<double>(default_value), as_written};
}
// None by default, held as infinity.
constexpr Setting number_or_none(const char* name) {
    return {name, SettingType::number_or_none, std::numeric_limits<double>::infinity(), "None"};
}
// A list of integers; with `as_written` ("()"), its default is the empty list.
constexpr Setting integers(const char* name, const char* as_written = nullptr) {
    return {name, SettingType::integers, 0.0, as_written};
}

// One setting's value: a number, an integer or a flag widened to double (a
// flag 0 or 1), as Setting::default_value is; or, for a setting of integers,
// the list.
struct SettingValue {
    double scalar = 0.0;
    std::vector<int> integers;

    SettingValue(double value = 0.0) : scalar(value) {}
    SettingValue(std::vector<int> list) : integers(std::move(list)) {}
    operator double() const { return scalar; }
};

// The values of a kind's settings, in declaration order.
using SettingValues = std::vector<SettingValue>;

// Whether `value` is the setting's default: a list's is the empty list.
inline bool at_default(const Setting& setting, const SettingValue& value) {
    if (setting.type == SettingType::integers) return value.integers.empty();
    return value.scalar == setting.default_value;
}

// ---- documentation ----------------------------------------------------------------

// One entry of a docstring's "Raises" section: the exception and when.
struct Raised {
    const char* exception;
    const char* when;
};

// What the stubs say of a class and its constructor; the arguments' texts are
// the settings' own.
struct Documentation {
    const char* summary;       // the class's docstring
    const char* constructor;   // the constructor's first line
    Span<Raised> raises = {};  // what the constructor raises
};

// ---- file records -------------------------------------------------------------------

// The model-file version that holds the blocks of tabular networks: their
// records, and the settings, schedules, learning-rate factors and positions
// that came with them (model/model_file.hpp has the format).
inline constexpr std::uint32_t model_file_blocks_version = 4;

// A record of a kind in a model file: its byte, the first file version holding
// it, and a flag setting it stands for (MSELoss(half=True) is a record of its
// own, 3, where the generic rule would append the flag to record 1), or null.
struct FileRecord {
    std::uint8_t record;
    std::uint32_t first_version;
    const char* sets_flag = nullptr;
};

// ---- schedules ----------------------------------------------------------------------

// A setting of a kind that a schedule (optim/schedule.hpp) may drive: the
// constructor's keyword that takes the schedule (None by default), the setting
// whose value the schedule scales step by step, and, as for a setting, the
// first file and pickle versions holding it and its documentation.
struct ScheduleSlot {
    const char* name;    // "schedule"
    const char* drives;  // "learning_rate"
    std::uint32_t first_file_version;
    std::int64_t first_pickle_version;
    const char* doc;
};

// ---- the kind's common part -------------------------------------------------------

// What every declaration holds, whatever its category.
struct Declaration {
    const char* class_name;  // in C++, Python and messages
    Documentation doc;
    Span<Setting> settings;
    // The fourteen classes the module first had register before Model; every
    // class added since, after it, in the order the classes came.
    bool registered_after_model;
    // The settings schedules may drive, taken by the constructor after the
    // settings, by keyword only.
    Span<ScheduleSlot> schedules = {};
};

// The setting of `kind` named `name`, by its index; -1 when it has none.
template <typename Kind>
constexpr int setting_index(const Kind& kind, const char* name) {
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        const char* a = kind.settings[i].name;
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == *b) return static_cast<int>(i);
    }
    return -1;
}

// The C++ type of a setting's value.
template <SettingType type>
struct SettingCppType;
template <>
struct SettingCppType<SettingType::number> {
    using type = float;
};
template <>
struct SettingCppType<SettingType::integer> {
    using type = int;
};
template <>
struct SettingCppType<SettingType::flag> {
    using type = bool;
};
template <>
struct SettingCppType<SettingType::number_or_none> {
    using type = float;  // infinity for none
};
template <>
struct SettingCppType<SettingType::integers> {
    using type = std::vector<int>;
};

// A setting's value as its C++ type.
template <SettingType type>
typename SettingCppType<type>::type setting_as(const SettingValue& value) {
    if constexpr (type == SettingType::integers)
        return value.integers;
    else
        return static_cast<typename SettingCppType<type>::type>(value.scalar);
}

template <typename Class, typename Base, std::size_t... I>
std::shared_ptr<Base> construct_from_settings(const SettingValues& values, std::index_sequence<I...>) {
    return std::make_shared<Class>(setting_as<Class::declaration.settings[I].type>(values[I])...);
}

// A new Class (whose constructor takes its settings in their order) from the
// values of its settings: what a kind made from its settings alone declares as
// its maker.
template <typename Class, typename Base>
std::shared_ptr<Base> make_from_settings(const SettingValues& values) {
    return construct_from_settings<Class, Base>(values, std::make_index_sequence<Class::declaration.settings.size()>{});
}

// The declaration of Concrete's kind for an object that is exactly a Concrete;
// null for an object of a class derived from it, which may compute something
// else and so is a kind of a program's own.
template <typename Concrete, typename Object>
auto exact_kind(const Object& object) -> decltype(&Concrete::declaration) {
    return typeid(object) == typeid(Concrete) ? &Concrete::declaration : nullptr;
}

// Every setting at its default.
template <typename Kind>
SettingValues default_settings(const Kind& kind) {
    SettingValues values;
    for (const Setting& s : kind.settings) values.push_back(s.default_value);
    return values;
}

}  // namespace velora::core
