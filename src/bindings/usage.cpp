#include "bindings/usage.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace brevix_bindings {

namespace {

struct Usage {
    int readers = 0;
    bool writer = false;
};

// One lock for every claim keeps claims all-or-nothing without ordering rules;
// it is held only while claims are made or released, never while work runs.
// Only objects in use have an entry.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, Usage> in_use;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

UsageLease::UsageLease(Access access, const char* conflict_message, std::vector<const void*> objects)
    : objects_(std::move(objects)), access_(access) {
    std::sort(objects_.begin(), objects_.end());
    objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());
    objects_.erase(std::remove(objects_.begin(), objects_.end(), nullptr), objects_.end());
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const void* object : objects_) {
        const auto found = r.in_use.find(object);
        if (found == r.in_use.end()) continue;
        if (found->second.writer || (access_ == Access::write && found->second.readers > 0))
            throw std::runtime_error(conflict_message);
    }
    std::size_t claimed = 0;
    try {
        for (; claimed < objects_.size(); ++claimed) {
            Usage& usage = r.in_use[objects_[claimed]];
            if (access_ == Access::write)
                usage.writer = true;
            else
                ++usage.readers;
        }
    } catch (...) {
        objects_.resize(claimed);
        release();
        throw;
    }
}

// Called with the registry's lock held.
void UsageLease::release() {
    Registry& r = registry();
    for (const void* object : objects_) {
        const auto found = r.in_use.find(object);
        if (found == r.in_use.end()) continue;
        if (access_ == Access::write)
            found->second.writer = false;
        else
            --found->second.readers;
        if (!found->second.writer && found->second.readers == 0) r.in_use.erase(found);
    }
}

UsageLease::~UsageLease() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    release();
}

}  // namespace brevix_bindings
