"""DenseLayer.set_weights and set_bias: shapes checked by name, input converted like every
array argument and copied in, and another tool's trained weights give its predictions."""

import warnings

import brevix
import numpy as np
import pytest

f32 = np.float32


@pytest.mark.parametrize(
    "method, value, message",
    [
        ("set_weights", np.zeros((4, 3)), r"weights must have shape \(3, 4\), got \(4, 3\)"),
        ("set_weights", np.zeros(12), r"weights must have shape \(3, 4\), got \(12, 1\)"),
        ("set_bias", np.zeros((1, 3)), r"bias must have shape \(1, 4\), got \(1, 3\)$"),
        ("set_bias", np.zeros((2, 4)), r"bias must have shape \(1, 4\), got \(2, 4\)$"),
        # A 1-D array is a column, as for every array argument; the message says how to pass a row.
        ("set_bias", np.zeros(4), r"got \(4, 1\); pass a 1-D bias as a row, for example b.reshape\(1, -1\)"),
    ],
)
def test_a_wrong_shape_is_refused_naming_both_shapes(method, value, message):
    layer = brevix.DenseLayer(3, 4)
    weights, bias = layer.get_weights(), layer.get_bias()
    with pytest.raises(ValueError, match=message):
        getattr(layer, method)(value)
    assert np.array_equal(layer.get_weights(), weights) and np.array_equal(layer.get_bias(), bias)


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: np.asfortranarray(a),
        lambda a: a.tolist(),
        lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],  # a reversed view
    ],
    ids=["float64", "fortran", "lists", "reversed-view"],
)
def test_values_convert_like_any_array_argument_and_are_copied_in(convert):
    rng = np.random.default_rng(1)
    weights = rng.normal(size=(3, 4)).astype(f32)
    bias = rng.normal(size=(1, 4)).astype(f32)
    layer = brevix.DenseLayer(3, 4)
    assert layer.set_weights(convert(weights)) is None
    assert layer.set_bias(convert(bias)) is None
    assert np.array_equal(layer.get_weights(), weights)
    assert np.array_equal(layer.get_bias(), bias)
    # The caller's array is not the layer's: changing it afterwards changes nothing.
    source = weights.copy()
    layer.set_weights(source)
    source[:] = 0
    assert np.array_equal(layer.get_weights(), weights)
    # An int array and a 1x1 bias given as a 1-D array of one value convert too.
    small = brevix.DenseLayer(2, 1)
    small.set_weights(np.array([[1], [2]]))
    small.set_bias([3.5])
    assert small.get_weights().tolist() == [[1.0], [2.0]] and small.get_bias().tolist() == [[3.5]]


def network_from(coefs, intercepts):
    """The same architecture as scikit-learn's MLP with ReLU hidden layers."""
    model = brevix.Model()
    for i, (W, b) in enumerate(zip(coefs, intercepts)):
        if i:
            model.add(brevix.ReLULayer())
        layer = brevix.DenseLayer(*W.shape)
        layer.set_weights(W)
        layer.set_bias(b.reshape(1, -1))
        model.add(layer)
    return model


def test_scikit_learn_weights_give_scikit_learn_predictions():
    neural_network = pytest.importorskip("sklearn.neural_network")
    rng = np.random.default_rng(4)
    X = rng.normal(size=(200, 5)).astype(f32)

    # Whether scikit-learn's training converged does not matter here, only its weights.
    warnings.simplefilter("ignore", pytest.importorskip("sklearn.exceptions").ConvergenceWarning)
    regressor = neural_network.MLPRegressor(hidden_layer_sizes=(16, 8), max_iter=300, random_state=0)
    regressor.fit(X, X[:, 0] * X[:, 1] + np.sin(X[:, 2]))
    predicted = network_from(regressor.coefs_, regressor.intercepts_).predict(X)
    np.testing.assert_allclose(predicted[:, 0], regressor.predict(X), rtol=1e-5, atol=1e-5)

    labels = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)
    classifier = neural_network.MLPClassifier(hidden_layer_sizes=(12,), max_iter=300, random_state=0)
    classifier.fit(X, labels)
    logits = network_from(classifier.coefs_, classifier.intercepts_).predict(X).astype(np.float64)
    probabilities = np.exp(logits - logits.max(axis=1, keepdims=True))
    probabilities /= probabilities.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(probabilities, classifier.predict_proba(X), rtol=1e-5, atol=1e-6)
    assert np.array_equal(logits.argmax(axis=1), classifier.predict(X))


def test_from_parameters_holds_copies_of_the_values_and_draws_nothing(mt):
    rng = np.random.default_rng(2)
    weights, bias = rng.normal(size=(3, 4)), rng.normal(size=(1, 4))
    expected = weights.astype(f32), bias.astype(f32)
    brevix.set_seed(9)
    layer = brevix.DenseLayer.from_parameters(weights, bias)
    weights[:] = 0  # the layer holds copies
    assert np.array_equal(layer.get_weights(), expected[0]) and np.array_equal(layer.get_bias(), expected[1])
    assert np.array_equal(brevix.DenseLayer(2, 2).get_weights(), mt(9).glorot(2, 2))
    with pytest.raises(ValueError, match=r"got \(4, 1\); pass a 1-D bias as a row"):
        brevix.DenseLayer.from_parameters(np.zeros((3, 4)), np.zeros(4))
    with pytest.raises(ValueError, match=r"DenseLayer bias must have shape \(1, 4\), got \(1, 3\)"):
        brevix.DenseLayer.from_parameters(np.zeros((3, 4)), np.zeros((1, 3)))
