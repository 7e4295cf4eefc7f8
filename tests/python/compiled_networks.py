"""A small network with a shared container and layer, its data, and every way of compiling it
that the file and the pickle keep: the cases the save and copy tests share."""

import brevix
import numpy as np

f32 = np.float32

COMPILES = {
    "uncompiled": None,
    "sgd": lambda: (brevix.SGD(0.05), brevix.MSELoss(), None),
    "adam-l2": lambda: (brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(0.001)),
    "sgd-nesterov": lambda: (brevix.SGD(0.05, momentum=0.9, nesterov=True), brevix.MSELoss(), None),
    "adam-combined": lambda: (
        brevix.Adam(0.01, beta_1=0.8, beta_2=0.99, epsilon=1e-6, combined_step=True),
        brevix.SoftmaxCrossEntropyLoss(),
        None,
    ),
    "sgd-half-mse-per-sample-l2": lambda: (
        brevix.SGD(0.05),
        brevix.MSELoss(half=True),
        brevix.L2Regularizer(0.01, per_sample=True),
    ),
    "adam-binary": lambda: (brevix.Adam(0.01), brevix.BinaryCrossEntropyLoss(), None),
    "sgd-poisson-l2": lambda: (brevix.SGD(0.05), brevix.PoissonLoss(), brevix.L2Regularizer(0.001)),
}


def build_with_shared(seed=3):
    """3 -> dense -> [leaky 0.2, shared 4x4] -> relu -> the same block -> dense -> 2.
    Returns the model, the block and the shared dense layer."""
    brevix.set_seed(seed)
    shared = brevix.DenseLayer(4, 4)
    block = brevix.Sequential()
    block.add(brevix.LeakyReLULayer(0.2))
    block.add(shared)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(3, 4), block, brevix.ReLULayer(), block, brevix.DenseLayer(4, 2)):
        model.add(layer)
    return model, block, shared


def build(seed=3):
    """The model of build_with_shared alone."""
    return build_with_shared(seed)[0]


def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3)).astype(f32)
    y = np.eye(2, dtype=f32)[(X.sum(axis=1) > 0).astype(int)]
    return X, y
