#pragma once

#include "layers/layer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace brevix_bindings {

enum class Access { read, write };

// fit and predict run without Python's interpreter lock, so another Python
// thread could change a network, a layer or an optimizer under them. A lease
// records who is using each object: any number of readers, or one writer.
// It claims all of its objects or none, and holds them for its lifetime.
// Objects are known by address; a claimed object is kept alive by the caller.
//
// A process made by fork() has only the thread that forked. What another
// thread was writing at that moment may be half-changed in the child (a step
// half applied), so the child refuses it for good, with a RuntimeError that
// names the fork; `holder`, given by a writer that runs without the
// interpreter lock, keeps those objects alive there, so that no new object
// takes one of their addresses. What other threads were only reading is free
// in the child.
class UsageLease {
public:
    // Throws std::runtime_error(conflict_message) when any of `objects` is
    // taken in a conflicting way; nothing is claimed then. Null entries are
    // skipped. conflict_message reads "<what> is ... by another thread"; the
    // refusal after a fork names the same <what>.
    UsageLease(Access access, const std::string& conflict_message, std::vector<const void*> objects,
               std::shared_ptr<const void> holder = nullptr);
    ~UsageLease();
    UsageLease(const UsageLease&) = delete;
    UsageLease& operator=(const UsageLease&) = delete;

private:
    void release();

    std::vector<const void*> objects_;
    Access access_;
    std::shared_ptr<const void> holder_;
};

// A lease for reading what a layer holds, while no other thread changes it:
// a container's members, or a layer's arrays; null for a layer holding neither.
std::unique_ptr<UsageLease> layer_read_lease(const velora::core::Layer& layer);

// "this SGD is in use by another thread", "this DenseLayer is being trained by
// another thread": what a lease on an object of the class says of a conflict.
std::string in_use_message(const std::string& class_name);
std::string being_trained_message(const std::string& class_name);

}  // namespace brevix_bindings
