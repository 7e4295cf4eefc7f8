#pragma once

#include "core/kind.hpp"
#include "core/matrix.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brevix_bindings {

// Every class pickles to a tuple whose first item is this version. A later
// version of the module must keep reading version 1 states.
inline constexpr std::int64_t state_version = 1;
// A Model whose optimizer has taken more than 2147483647 steps pickles as
// version 2: the same items, with the step count past 32 bits. Modules that
// read only version 1 refuse it instead of misreading it. Which later version
// holds each setting of a kind, and each list of an optimizer's state, is the
// kind's declaration's.
inline constexpr std::int64_t wide_steps_state_version = 2;

struct VersionedState {
    pybind11::tuple items;
    std::int64_t version;
};

// The items of `state` and its version after checking that it is a tuple of
// `size` items starting with a version from 1 to `newest`. `layout` names the
// items for the message, for example "(version, weights, bias)". TypeError for
// the wrong kind or count, ValueError for a version this module does not read.
VersionedState checked_versioned_state(pybind11::handle state, const char* owner, std::size_t size, const char* layout,
                                       std::int64_t newest);
// The same for a class whose versions differ in size: `layouts` holds each
// version's, from version 1 to the newest. A state that names no version this
// module reads is judged by the newest layout.
// A layout whose `optional_last` is set takes one more item at its end too.
struct StateLayout {
    std::size_t size;
    std::string layout;
    bool optional_last = false;
};
VersionedState checked_state_of_versions(pybind11::handle state, const char* owner,
                                         const std::vector<StateLayout>& layouts);
// The same for the classes that have only version 1.
inline pybind11::tuple checked_state(pybind11::handle state, const char* owner, std::size_t size, const char* layout) {
    return checked_versioned_state(state, owner, size, layout, state_version).items;
}

// A matrix as (rows, cols, bytes): its elements as little-endian float32 in
// row-major order. Read back only when the shape is possible and the bytes are
// exactly that many, so a state never makes this allocate more than it holds.
pybind11::tuple matrix_state(const velora::Matrix& m);
velora::Matrix matrix_from_state(pybind11::handle item, const std::string& what);

// A setting's value as Python holds it: a float, an int, a bool or a tuple of ints.
pybind11::object setting_object(const velora::core::Setting& setting, const velora::core::SettingValue& value);

float float_from_state(pybind11::handle item, const std::string& what);
double double_from_state(pybind11::handle item, const std::string& what);
std::int64_t int_from_state(pybind11::handle item, const std::string& what);
bool flag_from_state(pybind11::handle item, const std::string& what);
// A list or tuple of ints, each within 32 bits.
std::vector<int> ints_from_state(pybind11::handle item, const std::string& what);
// The sequence's length after checking that it is a list or a tuple.
std::size_t sequence_length(pybind11::handle item, const std::string& what);

// The engine object of a Python object that must be a built instance of T:
// TypeError for another kind of object, ValueError for an instance that is
// still being built (a state that refers to the object it builds).
template <typename T>
std::shared_ptr<T> object_from_state(pybind11::handle item, const char* type_name, const std::string& what) {
    if (!pybind11::isinstance<T>(item))
        throw pybind11::type_error(what + " must be a brevix." + type_name + ", got " +
                                   std::string(pybind11::str(pybind11::type::handle_of(item).attr("__name__"))));
    try {
        return item.cast<std::shared_ptr<T>>();
    } catch (const pybind11::cast_error&) {
        throw pybind11::value_error(what + " is a " + type_name + " that is not built yet");
    }
}

// Makes copy.copy(obj) a deep copy: copying a container or a model shallowly
// would share its layers, so training the copy would change the original.
void copy_deeply_on_copy(pybind11::handle cls);

// Gives every class of the module, once all are registered, what pybind11
// leaves out:
// - __reduce__ and __reduce_ex__ for every pickle protocol. Without them,
//   protocols 0 and 1 and a direct __reduce__() call (skops makes one) take
//   copyreg's default, which copies the object into pybind11's base class, and
//   pybind11 ends the process on that.
// - an __init__ and a __setstate__ that refuse an object already built, where
//   pybind11 would skip them without a word: a brevix object is built once.
// - the refusal, in every other method, property and function of the module, of
//   an object that is not built (cls.__new__(cls) alone), given as itself or as
//   an argument: pybind11 would hand the function memory that holds no object.
void complete_classes(pybind11::module_& m);

}  // namespace brevix_bindings
