"""The layer kinds of the table of every kind (kinds.py), with the network and data the tests
that take each layer kind through the same paths use."""

import brevix
import numpy as np
from kinds import LAYERS as KINDS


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
