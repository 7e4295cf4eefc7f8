"""How the classes are exposed: hierarchy, signatures and keywords."""

import brevix
import numpy as np
import pytest

ARRAY_IN = "numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]"
ARRAY_OUT = "numpy.ndarray[numpy.float32[m, n]]"


@pytest.mark.parametrize("base", [brevix.Layer, brevix.Loss, brevix.Regularizer, brevix.Optimizer])
def test_abstract_bases_cannot_be_built(base):
    with pytest.raises(TypeError, match=r": No constructor defined!$"):
        base()


@pytest.mark.parametrize(
    "make, base",
    [
        (lambda: brevix.SGD(), brevix.Optimizer),
        (lambda: brevix.Adam(), brevix.Optimizer),
        (lambda: brevix.MSELoss(), brevix.Loss),
        (lambda: brevix.SoftmaxCrossEntropyLoss(), brevix.Loss),
        (lambda: brevix.L2Regularizer(), brevix.Regularizer),
        (lambda: brevix.DenseLayer(2, 3), brevix.Layer),
        (lambda: brevix.ReLULayer(), brevix.Layer),
        (lambda: brevix.LeakyReLULayer(), brevix.Layer),
        (lambda: brevix.TanhLayer(), brevix.Layer),
        (lambda: brevix.SigmoidLayer(), brevix.Layer),
        (lambda: brevix.Sequential(), brevix.Layer),
    ],
)
def test_concrete_classes_derive_from_their_base(make, base):
    obj = make()
    assert isinstance(obj, base)
    others = {brevix.Layer, brevix.Loss, brevix.Regularizer, brevix.Optimizer} - {base}
    assert not any(isinstance(obj, other) for other in others)


@pytest.mark.parametrize(
    "doc, fragment",
    [
        (brevix.LeakyReLULayer.__init__.__doc__, "alpha: float = 0.009999999776482582"),
        (
            brevix.SGD.__init__.__doc__,
            "learning_rate: float = 0.009999999776482582, *, momentum: float = 0.0, nesterov: bool = False, "
            "clip_norm: Optional[float] = None, schedule: brevix.Schedule = None)",
        ),
        (
            brevix.Adam.__init__.__doc__,
            "learning_rate: float = 0.0010000000474974513, *, beta_1: float = 0.8999999761581421, "
            "beta_2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09, "
            "combined_step: bool = False, clip_norm: Optional[float] = None, "
            "schedule: brevix.Schedule = None)",
        ),
        (brevix.SGD.set_learning_rate.__doc__, "(self: brevix.SGD, value: float) -> None"),
        (brevix.Adam.get_learning_rate.__doc__, "(self: brevix.Adam) -> float"),
        (brevix.L2Regularizer.__init__.__doc__, "l2: float = 9.999999747378752e-05"),
        (
            brevix.Model.fit.__doc__,
            f"X: {ARRAY_IN}, y: {ARRAY_IN}, epochs: int, batch_size: int = 32, "
            "tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, "
            "shuffle: bool = True, order: numpy.typing.ArrayLike = None, "
            "sample_weight: numpy.typing.ArrayLike | float = None, *, "
            "validation_data: tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike] = None, "
            "validation_sample_weight: numpy.typing.ArrayLike | float = None, "
            "restore_best: bool = False, seed: int | None = None) -> None",
        ),
        (
            brevix.Model.compile.__doc__,
            "optimizer: brevix.Optimizer, loss_fn: brevix.Loss, regularizer: brevix.Regularizer = None",
        ),
        (brevix.Model.predict.__doc__, f"X: {ARRAY_IN}) -> {ARRAY_OUT}"),
        (brevix.DenseLayer.get_weights.__doc__, f"-> {ARRAY_OUT}"),
        (brevix.DenseLayer.get_bias.__doc__, f"-> {ARRAY_OUT}"),
        (brevix.Sequential.add.__doc__, "layer: brevix.Layer"),
        (brevix.Model.add.__doc__, "layer: brevix.Layer"),
    ],
)
def test_signatures(doc, fragment):
    assert fragment in doc


def test_keyword_arguments():
    brevix.LeakyReLULayer(alpha=0.2)
    brevix.SGD(learning_rate=0.1, momentum=0.5, nesterov=True)
    adam = brevix.Adam(learning_rate=0.02, beta_1=0.5, beta_2=0.5, epsilon=0.5, combined_step=True)
    adam.set_learning_rate(value=0.1)
    brevix.L2Regularizer(l2=0.5)
    brevix.Sequential().add(layer=brevix.ReLULayer())
    model = brevix.Model()
    model.add(layer=brevix.DenseLayer(2, 2))
    model.compile(optimizer=brevix.SGD(), loss_fn=brevix.MSELoss(), regularizer=brevix.L2Regularizer())
    X = np.ones((3, 2), dtype=np.float32)
    model.fit(X=X, y=X, epochs=1, batch_size=2, tol=0.0, n_iter_no_change=1, verbose=False)
    assert model.predict(X=X).shape == (3, 2)
