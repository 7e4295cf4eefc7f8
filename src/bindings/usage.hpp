#pragma once

#include <vector>

namespace brevix_bindings {

enum class Access { read, write };

// fit and predict run without Python's interpreter lock, so another Python
// thread could change a network, a layer or an optimizer under them. A lease
// records who is using each object: any number of readers, or one writer.
// It claims all of its objects or none, and holds them for its lifetime.
// Objects are known by address; a claimed object is kept alive by the caller.
class UsageLease {
public:
    // Throws std::runtime_error(conflict_message) when any of `objects` is
    // taken in a conflicting way; nothing is claimed then. Null entries are skipped.
    UsageLease(Access access, const char* conflict_message, std::vector<const void*> objects);
    ~UsageLease();
    UsageLease(const UsageLease&) = delete;
    UsageLease& operator=(const UsageLease&) = delete;

private:
    void release();

    std::vector<const void*> objects_;
    Access access_;
};

}  // namespace brevix_bindings
