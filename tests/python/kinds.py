"""One table of every kind of the module (each class whose declaration the engine gives it as
_declaration: layers, losses, regularizers, optimizers), for the tests that take each through
the same paths: pickling and rebuilding, the refusal of calls, and for layers the model file,
predict and ONNX (test_layer_kinds.py). A kind missing here fails test_every_kind_is_in_the_table."""

from typing import Callable, NamedTuple

import brevix
import numpy as np


def sequential(*layers):
    container = brevix.Sequential()
    for layer in layers:
        container.add(layer)
    return container


class Kind(NamedTuple):
    # One of the kind, its settings off their defaults where it has any; a layer fits between a
    # DenseLayer(4, 6) and a DenseLayer(6, 3), or between `first` and a DenseLayer(gives, 3).
    make: Callable[[], object]
    # The arguments of another object of the kind: (positional, keywords).
    other: tuple[tuple, dict]
    # A layer's: the model-file version a network holding it is written as, and its pickled
    # state (None where the state holds arrays or other layers).
    file_version: int | None = None
    state: tuple | None = None
    # A layer's: the layer before it, for the 4 columns of the tests' data, and the width it gives.
    first: Callable[[], object] = lambda: brevix.DenseLayer(4, 6)
    gives: int = 6
    # A layer's: the input columns holding category codes, with their cardinalities.
    codes: dict[int, int] | None = None


KINDS = {
    "DenseLayer": Kind(lambda: brevix.DenseLayer(6, 6), ((100, 100), {}), 1, None),
    "ReLULayer": Kind(brevix.ReLULayer, ((), {}), 1, (1,)),
    "LeakyReLULayer": Kind(lambda: brevix.LeakyReLULayer(0.3), ((0.5,), {}), 1, (1, float(np.float32(0.3)))),
    "TanhLayer": Kind(brevix.TanhLayer, ((), {}), 3, (1,)),
    "SigmoidLayer": Kind(brevix.SigmoidLayer, ((), {}), 3, (1,)),
    "Sequential": Kind(
        lambda: sequential(brevix.TanhLayer(), brevix.DenseLayer(6, 6), brevix.SigmoidLayer()),
        ((), {}),
        3,
        None,
    ),
    "DropoutLayer": Kind(lambda: brevix.DropoutLayer(0.25), ((0.75,), {}), 4, (1, 0.25, None)),
    "BatchNormLayer": Kind(
        lambda: brevix.BatchNormLayer(6, momentum=0.25, epsilon=1e-3), ((6,), {"momentum": 0.5}), 4, None
    ),
    "LayerNormLayer": Kind(lambda: brevix.LayerNormLayer(6, epsilon=1e-3), ((6,), {}), 4, None),
    "Residual": Kind(
        lambda: brevix.Residual(sequential(brevix.DenseLayer(6, 6), brevix.TanhLayer())),
        ((brevix.LeakyReLULayer(),), {}),
        4,
        None,
    ),
    # ReLU keeps the codes of the data's columns as they are.
    "EmbeddingLayer": Kind(
        lambda: brevix.EmbeddingLayer([3, 1], [5, 3], 2),
        (([0], [2], 1), {}),
        4,
        first=brevix.ReLULayer,
        codes={1: 3, 3: 5},
    ),
    "PeriodicEmbedding": Kind(
        lambda: brevix.PeriodicEmbedding(3, frequencies=4, sigma=0.5, dim=2),
        ((2,), {"lite": True}),
        4,
        gives=9,
    ),
    "PBLDEmbedding": Kind(
        lambda: brevix.PBLDEmbedding(4, frequencies=5, sigma=0.3, dim=2), ((2,), {}), 4, gives=14
    ),
    "ScaleLayer": Kind(lambda: brevix.ScaleLayer(6), ((3,), {}), 4),
    "NTKDenseLayer": Kind(lambda: brevix.NTKDenseLayer(6, 5), ((2, 3), {}), 4, gives=5),
    "EnsembleLayer": Kind(lambda: brevix.EnsembleLayer(3), ((2,), {}), 4, (1, 3)),
    "MemberScale": Kind(
        lambda: brevix.MemberScale(3, 4, chunks=[1, 3], normal=True),
        ((2, 5), {}),
        4,
        first=lambda: brevix.EnsembleLayer(3),
        gives=4,
    ),
    "MemberDense": Kind(
        lambda: brevix.MemberDense(3, 4, 5),
        ((2, 2, 2), {}),
        4,
        first=lambda: brevix.EnsembleLayer(3),
        gives=5,
    ),
    "MSELoss": Kind(lambda: brevix.MSELoss(half=True), ((), {"half": True})),
    "SoftmaxCrossEntropyLoss": Kind(
        lambda: brevix.SoftmaxCrossEntropyLoss(label_smoothing=0.1), ((), {"label_smoothing": 0.2})
    ),
    "BinaryCrossEntropyLoss": Kind(
        lambda: brevix.BinaryCrossEntropyLoss(label_smoothing=0.1), ((), {"label_smoothing": 0.2})
    ),
    "PoissonLoss": Kind(brevix.PoissonLoss, ((), {})),
    "L2Regularizer": Kind(
        lambda: brevix.L2Regularizer(0.25, per_sample=True), ((0.5,), {"per_sample": True})
    ),
    "SGD": Kind(lambda: brevix.SGD(0.125, momentum=0.5, nesterov=True), ((0.5,), {"momentum": 0.9})),
    "Adam": Kind(
        lambda: brevix.Adam(0.002, beta_1=0.5, combined_step=True), ((0.5,), {"combined_step": True})
    ),
    "GELULayer": Kind(brevix.GELULayer, ((), {"parametric": True}), 4, (1, False)),
    "SiLULayer": Kind(brevix.SiLULayer, ((), {"parametric": True}), 4, (1, False)),
    "SELULayer": Kind(brevix.SELULayer, ((), {"parametric": True}), 4, (1, False)),
    "MishLayer": Kind(brevix.MishLayer, ((), {"parametric": True}), 4, (1, False)),
    "AdamW": Kind(
        lambda: brevix.AdamW(
            0.002,
            weight_decay=0.05,
            decay_biases=False,
            clip_norm=1.0,
            schedule=brevix.CosLog(100),
            weight_decay_schedule=brevix.FlatCosine(100),
        ),
        ((0.5,), {"weight_decay": 0.1}),
    ),
    "WarmupCosine": Kind(lambda: brevix.WarmupCosine(100, 10, 0.1), ((50,), {"warmup_steps": 5})),
    "FlatCosine": Kind(lambda: brevix.FlatCosine(100, 0.25, 0.1), ((50,), {})),
    "CosLog": Kind(lambda: brevix.CosLog(100, 3), ((50,), {"cycles": 2})),
    "OneCycle": Kind(lambda: brevix.OneCycle(100, pct_start=0.25), ((50,), {"div_factor": 10.0})),
    "StepDecay": Kind(lambda: brevix.StepDecay(10, 0.5), ((5,), {})),
    "ExponentialDecay": Kind(lambda: brevix.ExponentialDecay(0.99), ((0.9,), {})),
    "ReduceOnPlateau": Kind(lambda: brevix.ReduceOnPlateau(0.5, patience=2), ((), {"cooldown": 1})),
}

# The activation kinds, whose rows above are at their defaults, once more in their parametric form:
# a layer with a parameter of its own, a mix per feature.
ACTIVATIONS = {
    "ReLULayer": (),
    "LeakyReLULayer": (0.3,),
    "TanhLayer": (),
    "SigmoidLayer": (),
    "GELULayer": (),
    "SiLULayer": (),
    "SELULayer": (),
    "MishLayer": (),
}
PARAMETRIC = {
    f"{name}(parametric=True)": Kind(
        lambda name=name, args=args: getattr(brevix, name)(*args, parametric=True), ((), {}), 4, None
    )
    for name, args in ACTIVATIONS.items()
}

LAYERS = {name: kind for name, kind in KINDS.items() if issubclass(getattr(brevix, name), brevix.Layer)}
LAYERS.update(PARAMETRIC)


def declared_classes():
    """The module's classes of declared kinds, by name."""
    return {
        name: cls
        for name, cls in vars(brevix).items()
        if isinstance(cls, type) and "_declaration" in vars(cls)
    }


def fresh(cls):
    """One object of the module's class cls: of a kind, its table's; a Model, an empty one."""
    return brevix.Model() if cls is brevix.Model else KINDS[cls.__name__].make()
