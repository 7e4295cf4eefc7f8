#pragma once

// Every kind of the engine, in one list: the order in which Python registers
// their classes, and where the model file and pickled states look a kind up.
// A new kind is added here once, after the kinds already listed.

#include "../layers/activation_layers.hpp"
#include "../layers/dense_layer.hpp"
#include "../layers/dropout_layer.hpp"
#include "../layers/embedding_layer.hpp"
#include "../layers/ensemble_layers.hpp"
#include "../layers/normalisation_layers.hpp"
#include "../layers/ntk_dense_layer.hpp"
#include "../layers/periodic_embeddings.hpp"
#include "../layers/residual.hpp"
#include "../layers/scale_layer.hpp"
#include "../layers/sequential.hpp"
#include "../objectives/loss.hpp"
#include "../objectives/regularizer.hpp"
#include "../optim/adamw.hpp"
#include "../optim/optimizer.hpp"
#include "../optim/schedule.hpp"

#include <vector>

namespace velora::core {

template <typename... Classes>
struct ClassList {};

// One class a line, so that kinds added at once each add their own lines.
// clang-format off
using KindClasses = ClassList<
    MSELoss,
    SoftmaxCrossEntropyLoss,
    L2Regularizer,
    SGD,
    Adam,
    layers::DenseLayer,
    layers::ReLULayer,
    layers::LeakyReLULayer,
    layers::Sequential,
    layers::TanhLayer,
    layers::SigmoidLayer,
    BinaryCrossEntropyLoss,
    PoissonLoss,
    layers::DropoutLayer,
    layers::BatchNormLayer,
    layers::LayerNormLayer,
    layers::Residual,
    layers::EmbeddingLayer,
    layers::PeriodicEmbedding,
    layers::PBLDEmbedding,
    layers::ScaleLayer,
    layers::NTKDenseLayer,
    layers::GELULayer,
    layers::SiLULayer,
    layers::SELULayer,
    layers::MishLayer,
    layers::EnsembleLayer,
    layers::MemberScale,
    layers::MemberDense,
    AdamW,
    WarmupCosine,
    FlatCosine,
    CosLog,
    OneCycle,
    StepDecay,
    ExponentialDecay,
    ReduceOnPlateau>;
// clang-format on

// The declarations of one category, in the list's order.
const std::vector<const LayerKind*>& layer_kinds();
const std::vector<const LossKind*>& loss_kinds();
const std::vector<const RegularizerKind*>& regularizer_kinds();
const std::vector<const OptimizerKind*>& optimizer_kinds();
const std::vector<const ScheduleKind*>& schedule_kinds();

}  // namespace velora::core
