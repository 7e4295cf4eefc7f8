#pragma once

// The one walk of a layer tree. Every reader of a network goes through it: the
// forward pass, the width check, predict's plan, the model file, the usage
// leases, the order of loss_and_gradients and the walk Python is given. A
// container is any layer whose kind declares it one; the walk opens it through
// its members(). Nested containers are walked with an explicit stack, so
// nesting is bounded by memory, not by the thread's stack.

#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora::core {

// A network whose forward pass would apply more layers than this (containers
// shared at many places multiply) is neither saved, loaded nor walked for
// Python: a few bytes of file must not be able to demand unbounded memory.
inline constexpr std::uint64_t max_layer_applications = std::uint64_t{1} << 20;

enum class WalkStep : std::uint8_t { enter, apply, leave };

// Calls visit(step, layer) through the forward pass of `container`'s members,
// `layer` the member's own shared pointer:
// WalkStep::apply for each layer that is not a container, in the order the
// pass applies them, and for each container within, WalkStep::enter, its own
// walk and WalkStep::leave where it stands. A layer used at several places is
// visited at each, as the walk meets it: nothing is listed first, since
// containers shared at many places can make the list longer than memory. The
// walk stops early when visit returns false. Its stack is kept per thread and
// reused, so a walk in steady-state training allocates nothing; a walk started
// from inside another (a layer of a program's own that holds a Sequential)
// works above the outer walk's frames.
using WalkVisitor = bool (*)(void* context, WalkStep step, const std::shared_ptr<Layer>& layer);
void walk_forward(Layer& container, WalkVisitor visit, void* context);
template <typename F>
void walk_forward(Layer& container, F& visit) {
    walk_forward(
        container,
        [](void* context, WalkStep step, const std::shared_ptr<Layer>& layer) {
            return (*static_cast<F*>(context))(step, layer);
        },
        &visit);
}

// The forward pass of `container`'s members: each layer the walk applies
// takes the output of the one before, and each container within applies its
// rule (Layer::combine) to its input and its members' output where the walk
// leaves it. The container's own rule is its caller's.
Node* forward_members(Layer& container, Tape& tape, Node* input);

// Every distinct layer under `roots`, containers' members included, once
// each, members before the containers that hold them.
std::vector<Layer*> distinct_layers(const std::vector<std::shared_ptr<Layer>>& roots);

// How many layers a forward pass through `roots` applies, a container whose
// rule combines its input with its members' output (a residual block's) one
// more, counted container by container, so a container shared at many places
// costs its size once; the largest uint64 for any larger number.
std::uint64_t count_applications(const std::vector<std::shared_ptr<Layer>>& roots);
// The sum of two such counts, the largest uint64 when it is larger.
std::uint64_t add_applications(std::uint64_t a, std::uint64_t b);

// How many members the output of a forward pass through `container` holds of
// each input row: the product of the members of the ensemble layers it applies
// (LayerKind::members_setting), 1 for a network without one; the largest
// int64 for a larger product.
std::int64_t members_of(Layer& container);

// "DenseLayer(4, 3)", "ReLULayer(parametric=True)": the layer's class and
// settings, as messages name it.
std::string layer_text(const Layer& layer);

// std::invalid_argument unless `layer` takes input `width` features wide:
// "DenseLayer expects 4 input features, got 3".
void check_takes(const Layer& layer, Eigen::Index width);

// Refuses, with std::invalid_argument, data of `width` features that the
// layers of `container` cannot take, naming the layer (counted from 1 in the
// order the layers run, nested ones included) and both widths, and saying
// whether the data or the network is at fault; and a residual block whose
// block gives another width than it takes, naming both. A layer that takes
// any width and gives the width it takes lets it through; a layer whose
// output width only running it tells ends the check.
void check_input_width(Layer& container, Eigen::Index width);

// Gives each layer under `container` that awaits the width of its input
// (Layer::awaits_width) that width, as the walk works it out from `width`
// (the data's, at a fit or a loss_and_gradients), or from the layers alone
// when `width` is none (a model that compiles), taking a layer that takes any
// width to give the width it takes.
// With the data's width, a layer that awaits a width only running the network
// tells is refused, std::invalid_argument naming it and the layer that leaves
// the width unknown. Returns whether every layer that awaited has its width.
bool shape_parameters(Layer& container, std::optional<Eigen::Index> width);
// Refuses, with std::invalid_argument as check_input_width does, a residual
// block whose block gives another width than it takes, as far as the layers'
// own widths tell without data (Model::compile).
void check_combined_widths(Layer& container);

}  // namespace velora::core
