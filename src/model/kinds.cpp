/*
 * Splits the one class list into a table per category, each holding pointers to the classes' own
 * declarations rather than copies, and each built when its function is first called.
 */
#include "model/kinds.hpp"

#include <type_traits>

namespace velora::core {

namespace {

// The declarations of the classes in `list` whose declaration is a `Kind`, in order.
template <typename Kind, typename... Classes>
std::vector<const Kind*> declarations_of(ClassList<Classes...>) {
    // The comma fold runs left to right, which keeps the list's order.
    std::vector<const Kind*> kinds;
    (
        [&kinds] {
            // Must be `if constexpr`: for a class of another category the push_back would not
            // compile, as its pointer does not convert.
            if constexpr (std::is_base_of_v<Kind, std::decay_t<decltype(Classes::declaration)>>)
                kinds.push_back(&Classes::declaration);
        }(),
        ...);
    return kinds;
}

}  // namespace

const std::vector<const LayerKind*>& layer_kinds() {
    // Initialised once, even with concurrent first callers, so the returned reference stays valid
    // until program exit.
    static const std::vector<const LayerKind*> kinds = declarations_of<LayerKind>(KindClasses{});
    return kinds;
}

const std::vector<const LossKind*>& loss_kinds() {
    static const std::vector<const LossKind*> kinds = declarations_of<LossKind>(KindClasses{});
    return kinds;
}

const std::vector<const RegularizerKind*>& regularizer_kinds() {
    static const std::vector<const RegularizerKind*> kinds = declarations_of<RegularizerKind>(KindClasses{});
    return kinds;
}

const std::vector<const OptimizerKind*>& optimizer_kinds() {
    static const std::vector<const OptimizerKind*> kinds = declarations_of<OptimizerKind>(KindClasses{});
    return kinds;
}

const std::vector<const ScheduleKind*>& schedule_kinds() {
    // The `KindClasses{}` argument carries no data; its type alone lets `Classes` be deduced.
    static const std::vector<const ScheduleKind*> kinds = declarations_of<ScheduleKind>(KindClasses{});
    return kinds;
}

}  // namespace velora::core
