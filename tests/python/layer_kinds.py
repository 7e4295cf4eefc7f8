"""One table of the layer kinds, for the tests that take each through the same paths: a fresh
layer of the kind, the model-file version a network holding it is written as, and its pickled
state (None where the state holds arrays or other layers)."""

from typing import Callable, NamedTuple

import brevix
import numpy as np


def sequential(*layers):
    container = brevix.Sequential()
    for layer in layers:
        container.add(layer)
    return container


class Kind(NamedTuple):
    make: Callable[[], brevix.Layer]
    file_version: int
    state: tuple | None


KINDS = {
    "dense": Kind(lambda: brevix.DenseLayer(6, 6), 1, None),
    "relu": Kind(brevix.ReLULayer, 1, (1,)),
    "leaky_relu": Kind(lambda: brevix.LeakyReLULayer(0.3), 1, (1, float(np.float32(0.3)))),
    "tanh": Kind(brevix.TanhLayer, 3, (1,)),
    "sigmoid": Kind(brevix.SigmoidLayer, 3, (1,)),
    "sequential": Kind(
        lambda: sequential(brevix.TanhLayer(), brevix.DenseLayer(6, 6), brevix.SigmoidLayer()), 3, None
    ),
}


def network(kind, seed=5):
    """4 features -> DenseLayer(4, 6) -> a layer of the kind -> DenseLayer(6, 3), seeded."""
    brevix.set_seed(seed)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(4, 6), KINDS[kind].make(), brevix.DenseLayer(6, 3)):
        model.add(layer)
    return model


def data(rows=64, seed=0):
    """Inputs of both signs, large enough for tanh and the sigmoid to saturate somewhere, and
    one-hot targets of three classes."""
    rng = np.random.default_rng(seed)
    X = rng.normal(scale=3.0, size=(rows, 4)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=rows)]
    return X, y


def structure(layers):
    """The class names of layers, a nested list for each Sequential."""
    return [
        structure(layer.get_layers()) if isinstance(layer, brevix.Sequential) else type(layer).__name__
        for layer in layers
    ]
