#pragma once

#include "../layers/sequential.hpp"
#include "../objectives/loss.hpp"
#include "../objectives/regularizer.hpp"
#include "../optim/optimizer.hpp"
#include "fit_options.hpp"
#include "prediction.hpp"

#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace velora::core {

// One layer's share of an objective's gradient: a gradient of each of its
// parameters' shape, in the order of its parameters (a dense layer's weights,
// then its bias).
struct LayerGradients {
    std::shared_ptr<Layer> layer;
    std::vector<Matrix> parameters;
};

// An objective's value and its gradient, layer by layer.
struct ObjectiveGradients {
    double loss;
    std::vector<LayerGradients> layers;
};

// The rows of each block Model::loss_and_gradients works through for data of
// `input_width` features: 1024, or fewer where their forward pass would hold
// more than 1 GiB of outputs and gradients. std::bad_alloc, saying why, when
// even one row would.
Eigen::Index objective_rows_per_block(Layer& network, Eigen::Index input_width);

// How Model::loss_and_gradients runs the network: inferring, as predict
// does, or training, as a step of fit does (dropout's masks, a batch
// normalisation's statistics over all of X), with the masks keyed by `seed`
// as a fit's first step is; without one, a network that draws takes one from
// the shared generator, as fit does. A training pass changes no layer's state.
struct ObjectivePass {
    PassMode mode = PassMode::inference;
    std::optional<std::uint64_t> seed;
};

// A network of its own plus what trains it. Holds no tape between calls:
// every fit and predict builds its own. What it keeps between calls never
// changes a result: a fit's record of pass losses, and predict's plan of the
// network (model/prediction.hpp).
class Model {
public:
    Model();
    // A model whose network holds these layers, in order, without the walk
    // through them that add makes (see the Sequential constructor).
    explicit Model(std::vector<std::shared_ptr<Layer>> layers);

    void add(std::shared_ptr<Layer> layer);
    void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                 std::shared_ptr<Regularizer> regularizer);
    // Replaces the penalty (null: none) and nothing else: unlike compile, the
    // optimizer keeps its state, as a penalty changed between incremental fits
    // needs. std::runtime_error unless compiled (the penalty belongs to a compile).
    void set_regularizer(std::shared_ptr<Regularizer> new_regularizer);

    void fit(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs, int batch_size,
             float tol, int n_iter_no_change, bool verbose);
    // The same, taking the rows as `options` says. Everything is checked before
    // the first step: X without rows is refused, and so are sample weights
    // under which a pass would step nothing, as far as that is known before
    // the first one (a fixed order: options.order, or no shuffle; or a single
    // batch). A batch whose sample weights sum to exactly zero takes no
    // step and is left out of its pass's losses; a pass none of whose batches
    // stepped has NaN losses.
    void fit(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs, int batch_size,
             float tol, int n_iter_no_change, bool verbose, const FitOptions& options);
    // The network's output for every row of X, worked out a block of rows at
    // a time, holding one layer's input and output per block in progress: its
    // memory is set by the widest layer and the threads, however many layers
    // it applies. Each distinct dense layer keeps its weights packed between
    // calls, until they change (model/prediction.hpp). It changes nothing: a
    // parametric activation that awaits its width computes with a mix of ones.
    Matrix predict(const Eigen::Ref<const Matrix>& X);
    // The mean loss of every pass the latest fit ran, in order: the values its
    // progress lines print. Empty before the first fit; a fit that runs no pass
    // or is refused keeps the previous record, one that fails midway keeps the
    // passes it completed. Not saved and not pickled.
    const std::vector<float>& epoch_losses() const { return epoch_losses_; }
    // The same passes' losses as scikit-learn reports them: each batch's loss
    // (penalty included) times its rows, summed in float in batch order, then
    // divided by the rows of the data. Kept beside epoch_losses, alike in all else.
    const std::vector<float>& per_sample_epoch_losses() const { return per_sample_epoch_losses_; }
    // The loss on the validation rows after every pass of the latest fit given
    // some (FitOptions::validation), kept beside epoch_losses, alike in all
    // else; empty after a fit without them.
    const std::vector<float>& validation_losses() const { return validation_losses_; }

    // The objective fit minimises, taken over all rows of X at once (the loss
    // weighed by `sample_weight` as fit weighs it, plus the penalty with the
    // sum of the weights, or the rows, as its divisor), with its gradient for
    // every distinct layer with parameters in the order of first application, in
    // the pass `pass` asks for. Changes nothing (parameters, layers' state,
    // optimizer, record of losses, and the generator unless a training pass
    // without a seed draws one: ObjectivePass) but a parametric activation's
    // mix that awaits its width, which takes it, as at a fit, so that it has a
    // gradient (Layer::awaits_width). Rows go
    // through in blocks of a fixed size whose sums are added in order, so the
    // result is the same bits on any number of threads, and memory stays
    // bounded for any number of rows and layer applications
    // (objective_rows_per_block). std::runtime_error unless compiled;
    // std::invalid_argument as fit, and for weights that sum to zero;
    // std::bad_alloc as objective_rows_per_block. In a training pass (`pass`),
    // a network holding a layer whose statistics are the batch's takes all
    // rows of X as one block: at least 2, and std::bad_alloc, saying how many
    // fit, for more than the bound holds.
    ObjectiveGradients loss_and_gradients(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                                          const std::optional<SampleWeightInput>& sample_weight = std::nullopt,
                                          const ObjectivePass& pass = {});

    // The network's containers and layers, each once: everything a fit or a
    // predict reads, and a fit changes, besides the optimizer. Listed again
    // only after a container gains a member.
    std::shared_ptr<const std::vector<Layer*>> layers_in_use();
    // Every distinct schedule of the optimizer (its slots in order) and of the
    // layers (in the order of layers_in_use): what a fit moves on.
    std::vector<Schedule*> schedules_in_use();

    // How many members the network's output holds of each input row (an
    // ensemble's, layers/walk.hpp's members_of), and how predict combines
    // them: the compiled loss's rule (objectives/loss.hpp). A network of
    // members that is not compiled has no rule, and predict refuses it.
    std::int64_t members();
    std::optional<MemberMean> member_mean() const;

    // What a saved copy of the model is made from.
    const std::vector<std::shared_ptr<Layer>>& layers() const { return network_->members(); }
    // The container of its layers, which walks go through (layers/walk.hpp).
    layers::Sequential& network() const { return *network_; }
    const std::shared_ptr<Optimizer>& get_optimizer() const { return optimizer; }
    const std::shared_ptr<Loss>& get_loss() const { return loss_fn; }
    const std::shared_ptr<Regularizer>& get_regularizer() const { return regularizer; }
    // True when the optimizer steps exactly this network's parameters, so the
    // next fit continues its state; otherwise fit hands it them afresh.
    bool optimizer_is_current();

    // compile as a saved model was compiled, without starting the optimizer
    // afresh. With `optimizer_current` it resumes from `optimizer_state` on this
    // network's parameters; otherwise the next fit hands it the parameters, as
    // it would have for the saved model. Changes nothing when it throws.
    void restore_compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                         std::shared_ptr<Regularizer> regularizer, bool optimizer_current,
                         OptimizerState optimizer_state);

private:
    std::vector<Node*> trainable_parameters();
    static std::vector<Eigen::Index> sizes_of(const std::vector<Node*>& parameters);
    void check_fits_network(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y);
    // Refuses batches of `rows` rows in batch_size of which one would have a
    // single row, when a layer's statistics are the batch's.
    void check_training_batches(Eigen::Index rows, int batch_size);
    // The rows of each block loss_and_gradients takes X in.
    Eigen::Index objective_block(const Eigen::Ref<const Matrix>& X, const ObjectivePass& pass);
    // Runs every row of X through the network when a layer of it may refuse
    // rows (LayerKind::refuses_rows), naming the row of X it refuses.
    void check_rows(const Eigen::Ref<const Matrix>& X);
    // Initialises from X, in forward order, each layer of the network that
    // initialises from its training rows and has not yet (core::InitialisedFromData).
    void initialise_from_data(const Eigen::Ref<const Matrix>& X, std::mt19937* own_rng = nullptr);
    void hand_current_parameters_to_optimizer();
    // Hands the optimizer the network's parameters as they are now (Adam restarts).
    void hand_parameters_to_optimizer();
    struct FitRun;
    struct PassLosses;
    struct BatchLosses;
    PassLosses train_pass(FitRun& run, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y);
    bool train_step(FitRun& run, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                    const std::int32_t* samples, Eigen::Index count, BatchLosses& losses);
    void clear_parameter_gradients();
    // The role of each of `parameters`, by their layers' declarations: weights
    // for a parameter of a layer of a program's own.
    std::vector<ParameterRole> roles_among(const std::vector<Node*>& parameters);
    // Which of `parameters` a per-sample penalty leaves alone: biases, scales
    // and shifts.
    std::vector<bool> biases_among(const std::vector<Node*>& parameters);
    // Every parameter and state array of the network's layers, each once:
    // what restore_best keeps and brings back.
    std::vector<Node*> arrays_in_use();
    struct Validation;
    void check_validation(const ValidationData& given, Validation& checked);
    float validation_loss(FitRun& run);
    void keep_best(FitRun& run);
    void restore_best(FitRun& run);
    std::shared_ptr<layers::Sequential> network_;
    std::shared_ptr<Optimizer> optimizer;
    std::shared_ptr<Loss> loss_fn;
    std::shared_ptr<Regularizer> regularizer;
    std::vector<Node*> params;
    std::vector<Eigen::Index> param_sizes;  // each of params' size when the optimizer was handed them
    std::vector<float> epoch_losses_;
    std::vector<float> per_sample_epoch_losses_;
    std::vector<float> validation_losses_;
    layers::StructureCache<std::vector<Layer*>> layers_listed;
    PredictionCache prediction_cache;
};

}  // namespace velora::core
