"""predict keeps each dense layer's weights packed, and a plan of the network, from one call to
the next: every way of changing the weights must reach the next predict, and copies keep
nothing in common."""

import copy
import pickle

import brevix
import numpy as np
import pytest
from brevix_sklearn import MLPRegressor

f32 = np.float32

# One row's first product is shared between threads for its stream of weights (300 x 440
# floats), the later layers leave partial slivers (37 and 5 columns); 300 rows go to the
# threads in blocks.
SIZES = [300, 440, 37, 5]


def forward(weights, biases, X):
    """The network's function in float64: dense layers with rectifiers between them."""
    out = np.asarray(X, np.float64)
    for i, (w, b) in enumerate(zip(weights, biases)):
        out = out @ np.asarray(w, np.float64) + np.asarray(b, np.float64).reshape(1, -1)
        if i < len(weights) - 1:
            out = np.maximum(out, 0.0)
    return out


def assert_close(expected, got):
    # A few float32 roundings of the outputs' scale; a stale copy of the weights is far off.
    assert got.shape == expected.shape
    assert np.abs(got - expected).max() <= 1e-5 * max(1.0, np.abs(expected).max())


def network(seed=3):
    brevix.set_seed(seed)
    layers = [brevix.DenseLayer(a, b) for a, b in zip(SIZES, SIZES[1:])]
    model = brevix.Model()
    for i, layer in enumerate(layers):
        if i:
            model.add(brevix.ReLULayer())
        model.add(layer)
    return model, layers


def data(rows, cols, seed):
    return np.random.default_rng(seed).normal(size=(rows, cols)).astype(f32)


def fit(model, optimizer, outputs):
    model.compile(optimizer, brevix.MSELoss())
    model.fit(data(64, SIZES[0], 1), data(64, outputs, 2), epochs=2, batch_size=16, verbose=False)


def fit_another_model_holding(layer):
    other = brevix.Model()
    other.add(layer)
    fit(other, brevix.SGD(0.05), layer.get_weights().shape[1])


WRITES = {
    "set-weights": lambda model, layers: layers[0].set_weights(layers[0].get_weights() + f32(0.01)),
    "set-bias": lambda model, layers: layers[1].set_bias(layers[1].get_bias() + f32(0.01)),
    "fit-sgd": lambda model, layers: fit(model, brevix.SGD(0.05), SIZES[-1]),
    "fit-sgd-momentum": lambda model, layers: fit(model, brevix.SGD(0.05, momentum=0.9), SIZES[-1]),
    "fit-sgd-nesterov": lambda model, layers: fit(
        model, brevix.SGD(0.05, momentum=0.9, nesterov=True), SIZES[-1]
    ),
    "fit-adam": lambda model, layers: fit(model, brevix.Adam(0.01), SIZES[-1]),
    "fit-adam-combined-step": lambda model, layers: fit(
        model, brevix.Adam(0.01, combined_step=True), SIZES[-1]
    ),
    "another-model-holding-a-layer-fits": lambda model, layers: fit_another_model_holding(layers[0]),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_every_write_to_the_weights_reaches_the_next_predict(write):
    model, layers = network()
    inputs = [data(1, SIZES[0], 4), data(300, SIZES[0], 5)]
    before = [model.predict(X) for X in inputs]
    write(model, layers)
    weights, biases = [layer.get_weights() for layer in layers], [layer.get_bias() for layer in layers]
    for X, earlier in zip(inputs, before):
        after = model.predict(X)
        assert not np.array_equal(after, earlier), "the write changed no result, so the case shows nothing"
        assert_close(forward(weights, biases, X), after)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("how", ["lbfgs-warm-start", "partial-fit"])
def test_scikit_learn_estimators_predict_with_their_latest_weights(how):
    X, y = data(200, SIZES[0], 6), data(200, SIZES[-1], 7)
    options = dict(hidden_layer_sizes=tuple(SIZES[1:-1]), random_state=0)
    if how == "lbfgs-warm-start":
        estimator = MLPRegressor(solver="lbfgs", max_iter=3, warm_start=True, **options)
        step = estimator.fit
    else:
        estimator = MLPRegressor(solver="adam", **options)
        step = estimator.partial_fit
    step(X, y)
    before = estimator.predict(X)
    step(X, y)
    after = estimator.predict(X)
    assert not np.array_equal(after, before)
    assert_close(forward(estimator.coefs_, estimator.intercepts_, X), after)


@pytest.mark.parametrize("make_copy", ["pickle", "deepcopy", "save-load"])
def test_a_copy_keeps_nothing_in_common_with_its_original(make_copy, tmp_path):
    model, layers = network()
    X = data(300, SIZES[0], 8)
    expected = model.predict(X)
    if make_copy == "pickle":
        twin = pickle.loads(pickle.dumps(model))
    elif make_copy == "deepcopy":
        twin = copy.deepcopy(model)
    else:
        model.save(tmp_path / "model.brx")
        twin = brevix.Model.load(tmp_path / "model.brx")
    assert np.array_equal(twin.predict(X), expected)
    fit(twin, brevix.SGD(0.05), SIZES[-1])
    twin_layers = [layer for layer in twin.get_layers() if isinstance(layer, brevix.DenseLayer)]
    weights, biases = (
        [layer.get_weights() for layer in twin_layers],
        [layer.get_bias() for layer in twin_layers],
    )
    assert_close(forward(weights, biases, X), twin.predict(X))
    assert np.array_equal(model.predict(X), expected)
