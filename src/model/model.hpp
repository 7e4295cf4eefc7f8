#pragma once

#include "layers/sequential.hpp"
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"
#include "optim/optimizer.hpp"

#include <memory>
#include <vector>

namespace velora::core {

// A network of its own plus what trains it. Holds no tape and no training
// state between calls: every fit and predict builds its own tape.
class Model {
public:
    Model();

    void add(std::shared_ptr<Layer> layer);
    void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                 std::shared_ptr<Regularizer> regularizer);

    void fit(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs, int batch_size,
             float tol, int n_iter_no_change, bool verbose);
    Matrix predict(const Eigen::Ref<const Matrix>& X);

private:
    std::vector<Node*> trainable_parameters();
    void check_fits_network(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y);
    void hand_current_parameters_to_optimizer();
    float train_pass(Tape& tape, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                     std::vector<std::int32_t>& order, int batch_size);
    void train_step(Tape& tape, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                    float& loss_sum);
    void clear_parameter_gradients();
    // Claims the model itself, then its network's containers and layers.
    template <typename Claim>
    void claim_network(Claim& claim) {
        claim(usage);
        network->visit_all([&](Layer& layer) { claim(layer.usage); });
    }

    // A running fit claims the model, every layer of its network and its
    // optimizer for writing; a running predict claims the model and its layers
    // for reading. add and compile claim what they change.
    Usage usage;

    std::shared_ptr<layers::Sequential> network;
    std::shared_ptr<Optimizer> optimizer;
    std::shared_ptr<Loss> loss_fn;
    std::shared_ptr<Regularizer> regularizer;
    std::vector<Node*> params;
};

}  // namespace velora::core
