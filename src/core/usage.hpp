#pragma once

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velora {

// Who is using an object right now: any number of readers, or one writer.
// fit and predict run without Python's interpreter lock, so this is what keeps
// a second thread from changing a network, a layer or an optimizer under them.
struct Usage {
    int readers = 0;
    bool writer = false;
};

enum class Access { read, write };

namespace detail {
// One lock for every claim keeps claims all-or-nothing without ordering rules;
// it is held only while claims are made or released, never while work runs.
std::mutex& usage_mutex();
}  // namespace detail

// Claims objects for its own lifetime, all of them or none. `gather(claim)` runs
// under the claim lock and calls claim(usage) for every object; claim throws
// std::runtime_error(conflict_message) at once when that object is taken in a
// conflicting way, so gather never goes on to read an object being changed.
class UsageLease {
public:
    template <typename Gather>
    UsageLease(Access access, const char* conflict_message, Gather&& gather) : access_(access) {
        std::lock_guard<std::mutex> lock(detail::usage_mutex());
        auto claim = [&](Usage& usage) {
            if (usage.writer || (access_ == Access::write && usage.readers > 0))
                throw std::runtime_error(conflict_message);
            items_.push_back(&usage);
        };
        gather(claim);
        std::sort(items_.begin(), items_.end());
        items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
        for (Usage* usage : items_) {
            if (access_ == Access::write)
                usage->writer = true;
            else
                ++usage->readers;
        }
    }
    ~UsageLease();
    UsageLease(const UsageLease&) = delete;
    UsageLease& operator=(const UsageLease&) = delete;

private:
    std::vector<Usage*> items_;
    Access access_;
};

}  // namespace velora
