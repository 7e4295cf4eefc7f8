"""The layer kinds of the table of every kind (kinds.py), with the network and data the tests
that take each layer kind through the same paths use."""

import brevix
import numpy as np
from kinds import LAYERS as KINDS


def network(kind, seed=5):
    """4 features -> DenseLayer(4, 6) (or the kind's first layer) -> a layer of the kind ->
    DenseLayer(6, 3) (or from the width the kind gives), seeded."""
    brevix.set_seed(seed)
    model = brevix.Model()
    for layer in (KINDS[kind].first(), KINDS[kind].make(), brevix.DenseLayer(KINDS[kind].gives, 3)):
        model.add(layer)
    return model


def data(rows=64, seed=0, kind=None):
    """Inputs of both signs, large enough for tanh and the sigmoid to saturate somewhere, and
    one-hot targets of three classes; the category codes the kind's layer takes, in their columns."""
    rng = np.random.default_rng(seed)
    X = rng.normal(scale=3.0, size=(rows, 4)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=rows)]
    for column, cardinality in ((KINDS[kind].codes or {}) if kind else {}).items():
        X[:, column] = np.random.default_rng(seed + column).integers(0, cardinality, size=rows)
    return X, y


def structure(layers):
    """The class names of layers, a nested list for each Sequential."""
    return [
        structure(layer.get_layers()) if isinstance(layer, brevix.Sequential) else type(layer).__name__
        for layer in layers
    ]
