#pragma once

#include "../core/matrix.hpp"
#include "../layers/sequential.hpp"
#include "../objectives/loss.hpp"

#include <memory>

namespace velora::core {

// How Model::predict runs a network, and what it keeps between calls.
//
// A network whose every layer is a dense layer or an activation that follows
// one (most networks) is planned: a list of steps, each one product that adds
// the bias and applies the activation in its last write. The plan is kept
// until any container gains a member; each dense layer keeps its weights
// packed for the products until they change (DenseLayer::packed_weights).
// Blocks of rows then go to threads whole, each block through every step on
// one thread, so the threads never wait for one another between layers.
// Any other network is walked as the call goes, a block of rows at a time.
//
// Rows are independent and every product keeps the summation contract, so
// the result has the same bits either way, whatever the block, the thread
// or the batch a row comes in.
// How many members a network's output holds of each row (an ensemble's), and
// how their outputs make the prediction.
struct Members {
    std::int64_t count = 1;
    MemberMean mean = MemberMean::outputs;
};

class PredictionCache {
public:
    // The network's output for every row of X, an ensemble's members
    // combined as `members` says. Several threads may predict with one
    // network at once, as long as none changes it meanwhile.
    Matrix predict(layers::Sequential& network, const Eigen::Ref<const Matrix>& X, const Members& members = {});

    struct Plan;

private:
    // The network's plan, or null when it has none.
    layers::StructureCache<Plan> plan_;
};

}  // namespace velora::core
