"""How the classes are exposed: hierarchy, signatures, keywords and argument checks."""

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
        (brevix.SGD.__init__.__doc__, "learning_rate: float = 0.009999999776482582"),
        (brevix.Adam.__init__.__doc__, "learning_rate: float = 0.0010000000474974513"),
        (brevix.L2Regularizer.__init__.__doc__, "l2: float = 9.999999747378752e-05"),
        (
            brevix.Model.fit.__doc__,
            f"X: {ARRAY_IN}, y: {ARRAY_IN}, epochs: int, batch_size: int = 32, "
            "tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True) -> None",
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
    brevix.SGD(learning_rate=0.1)
    brevix.Adam(learning_rate=0.02)
    brevix.L2Regularizer(l2=0.5)
    brevix.Sequential().add(layer=brevix.ReLULayer())
    model = brevix.Model()
    model.add(layer=brevix.DenseLayer(2, 2))
    model.compile(optimizer=brevix.SGD(), loss_fn=brevix.MSELoss(), regularizer=brevix.L2Regularizer())
    X = np.ones((3, 2), dtype=np.float32)
    model.fit(X=X, y=X, epochs=1, batch_size=2, tol=0.0, n_iter_no_change=1, verbose=False)
    assert model.predict(X=X).shape == (3, 2)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: brevix.DenseLayer(input_size=2, output_size=3), id="dense-keywords"),
        pytest.param(lambda: brevix.DenseLayer(2.5, 3), id="dense-float"),
        pytest.param(lambda: brevix.DenseLayer(2**31, 1), id="dense-overflow"),
        pytest.param(lambda: brevix.DenseLayer(2), id="dense-one-size"),
        pytest.param(lambda: brevix.LeakyReLULayer("0.1"), id="leaky-str"),
        pytest.param(lambda: brevix.Model().compile(brevix.MSELoss(), brevix.SGD()), id="compile-swapped"),
        pytest.param(
            lambda: brevix.Model().compile(brevix.SGD(), brevix.MSELoss(), brevix.SGD()), id="compile-bad-reg"
        ),
        pytest.param(lambda: brevix.Sequential().add(brevix.SGD()), id="seq-add-optimizer"),
        pytest.param(lambda: brevix.Model().add(brevix.MSELoss()), id="model-add-loss"),
        pytest.param(lambda: brevix.Model().add(brevix.Model()), id="model-add-model"),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_add_none_appends_nothing():
    X = np.arange(6, dtype=np.float32).reshape(3, 2)

    seq = brevix.Sequential()
    seq.add(brevix.LeakyReLULayer(0.5))
    with pytest.raises(TypeError):
        seq.add(None)
    model = brevix.Model()
    model.add(seq)
    with pytest.raises(TypeError):
        model.add(None)
    # Anything appended would have shown up as a null layer in the forward pass.
    np.testing.assert_array_equal(model.predict(-X), -X * np.float32(0.5))


def test_sequential_cannot_contain_itself():
    outer, middle, inner = brevix.Sequential(), brevix.Sequential(), brevix.Sequential()
    outer.add(middle)
    middle.add(inner)
    for container, member in [(outer, outer), (inner, outer), (inner, middle), (middle, outer)]:
        with pytest.raises(ValueError, match="^a Sequential cannot contain itself$"):
            container.add(member)

    # The refused adds appended nothing: the chain still ends in a plain layer.
    inner.add(brevix.LeakyReLULayer(0.5))
    model = brevix.Model()
    model.add(outer)
    np.testing.assert_array_equal(model.predict(np.array([[-2.0]])), [[-1.0]])

    # The same container twice side by side is no cycle.
    outer.add(middle)
    np.testing.assert_array_equal(model.predict(np.array([[-2.0]])), [[-0.5]])
