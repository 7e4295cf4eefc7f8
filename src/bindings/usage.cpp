#include "bindings/usage.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace brevix_bindings {

namespace {

struct Usage {
    int readers = 0;
    bool writer = false;
    std::shared_ptr<const void> writer_holder;
};

// One lock for every claim keeps claims all-or-nothing without ordering rules;
// it is held only while claims are made or released, never while work runs.
// Only objects in use have an entry. fork() takes the lock too, so the child's
// copy of the registry is whole.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, Usage> in_use;
    // In a child made by fork(): what another thread was writing at the fork,
    // and what keeps it alive.
    std::unordered_set<const void*> torn_by_fork;
    std::vector<std::shared_ptr<const void>> kept_for_fork;
};

// Never destroyed: a thread may still release a lease while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// In the child the threads behind every lease are gone: readers leave nothing
// behind, writers leave their objects torn.
void forget_other_threads_after_fork() {
    Registry& r = registry();
    for (auto& [object, usage] : r.in_use) {
        if (!usage.writer) continue;
        r.torn_by_fork.insert(object);
        if (usage.writer_holder) r.kept_for_fork.push_back(std::move(usage.writer_holder));
    }
    r.in_use.clear();
    r.mutex.unlock();
}

const int usage_fork_handlers = pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                                               &forget_other_threads_after_fork);

// "this Model ... is in use by another thread" → "this Model ... was being
// changed by another thread when ...".
std::string torn_message(const std::string& conflict) {
    return conflict.substr(0, conflict.find(" is ")) +
           " was being changed by another thread when this process was forked, and may be half-changed in this "
           "process, so it cannot be used here; build or load it again in this process";
}

}  // namespace

UsageLease::UsageLease(Access access, const std::string& conflict_message, std::vector<const void*> objects,
                       std::shared_ptr<const void> holder)
    : objects_(std::move(objects)), access_(access), holder_(std::move(holder)) {
    std::sort(objects_.begin(), objects_.end());
    objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());
    objects_.erase(std::remove(objects_.begin(), objects_.end(), nullptr), objects_.end());
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const void* object : objects_)
        if (r.torn_by_fork.count(object)) throw std::runtime_error(torn_message(conflict_message));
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
            if (access_ == Access::write) {
                usage.writer = true;
                usage.writer_holder = holder_;
            } else {
                ++usage.readers;
            }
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
        if (access_ == Access::write) {
            found->second.writer = false;
            found->second.writer_holder = nullptr;
        } else {
            --found->second.readers;
        }
        if (!found->second.writer && found->second.readers == 0) r.in_use.erase(found);
    }
}

UsageLease::~UsageLease() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    release();
}

std::unique_ptr<UsageLease> layer_read_lease(const velora::core::Layer& layer) {
    const velora::core::LayerKind* kind = layer.kind();
    if (!kind) return nullptr;
    const std::vector<const void*> objects{&layer};
    if (kind->container) return std::make_unique<UsageLease>(Access::read, in_use_message(kind->class_name), objects);
    if (kind->parameters.size() + kind->state.size() > 0)
        return std::make_unique<UsageLease>(Access::read, being_trained_message(kind->class_name), objects);
    return nullptr;
}

std::string in_use_message(const std::string& class_name) {
    return "this " + class_name + " is in use by another thread";
}

std::string being_trained_message(const std::string& class_name) {
    return "this " + class_name + " is being trained by another thread";
}

}  // namespace brevix_bindings
