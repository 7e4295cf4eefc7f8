/*
 * Supplies the single claim lock and gives back a lease's claims under it.
 */
#include "core/usage.hpp"

namespace velora {

std::mutex& detail::usage_mutex() {
    static std::mutex mutex;
    return mutex;
}

UsageLease::~UsageLease() {
    std::lock_guard<std::mutex> lock(detail::usage_mutex());
    // The constructor removed duplicates, so an object gathered twice is released once.
    for (Usage* usage : items_) {
        if (access_ == Access::write)
            usage->writer = false;
        else
            --usage->readers;
    }
}

}  // namespace velora
