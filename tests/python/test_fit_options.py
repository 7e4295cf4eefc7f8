"""Model.fit's shuffle, order and sample_weight, the new losses' targets, and the pass loss as
scikit-learn reports it (epoch_losses(per_sample=True))."""

import brevix
import numpy as np
import pytest
from sklearn.utils.validation import _check_sample_weight

f32, f64 = np.float32, np.float64


def dense_relu_dense(seed, n_in=3, hidden=5, n_out=2, lr=0.1, loss=None, regularizer=None):
    brevix.set_seed(seed)
    first, second = brevix.DenseLayer(n_in, hidden), brevix.DenseLayer(hidden, n_out)
    model = brevix.Model()
    for layer in (first, brevix.ReLULayer(), second):
        model.add(layer)
    model.compile(brevix.SGD(lr), loss or brevix.MSELoss(), regularizer)
    return model, first, second


def data(rows=11, n_in=3, n_out=2, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, n_in)).astype(f32), rng.normal(size=(rows, n_out)).astype(f32)


def plain_sgd(first, second, X, y, batches, lr, epochs):
    """Dense-ReLU-Dense trained on the squared error with plain SGD, in float64, each batch
    holding the rows listed; returns the parameters it ends with."""
    (W1, b1), (W2, b2) = [(w.astype(f64), b.astype(f64)) for w, b in (first, second)]
    X, y = X.astype(f64), y.astype(f64)
    for _ in range(epochs):
        for rows in batches:
            x, t = X[rows], y[rows]
            before = x @ W1 + b1
            h = np.maximum(before, 0)
            g = 2 * (h @ W2 + b2 - t) / len(rows)
            g_h = (g @ W2.T) * (before > 0)
            W2, b2 = W2 - lr * (h.T @ g), b2 - lr * g.sum(axis=0, keepdims=True)
            W1, b1 = W1 - lr * (x.T @ g_h), b1 - lr * g_h.sum(axis=0, keepdims=True)
    return W1, b1, W2, b2


def batches_of(rows, size):
    return [rows[start : start + size] for start in range(0, len(rows), size)]


@pytest.mark.parametrize(
    "keywords, rows",
    [
        ({"shuffle": False}, np.arange(11)),
        ({"order": [3, 10, 0, 7, 1, 9, 2, 8, 5, 4, 6]}, [3, 10, 0, 7, 1, 9, 2, 8, 5, 4, 6]),
        # The order wins over shuffle; any integer dtype is taken.
        (
            {"order": np.array([10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0], np.uint8), "shuffle": True},
            np.arange(11)[::-1],
        ),
    ],
    ids=["unshuffled", "order", "order-over-shuffle"],
)
def test_rows_are_taken_in_order_or_in_the_order_given_and_nothing_is_drawn(keywords, rows, mt):
    X, y = data()
    model, first, second = dense_relu_dense(7)
    start = [(layer.get_weights(), layer.get_bias()) for layer in (first, second)]
    model.fit(X, y, epochs=3, batch_size=4, verbose=False, **keywords)

    expected = plain_sgd(*start, X, y, batches_of(list(rows), 4), 0.1, 3)
    got = (first.get_weights(), first.get_bias(), second.get_weights(), second.get_bias())
    for value, reference in zip(got, expected):
        np.testing.assert_allclose(value, reference, rtol=1e-5, atol=1e-6)

    gen = mt(7)
    gen.glorot(3, 5), gen.glorot(5, 2)
    assert brevix.DenseLayer(4, 4).get_weights().tobytes() == gen.glorot(4, 4).tobytes()


def test_an_order_is_the_data_reordered_unshuffled_to_the_bit():
    X, y = data(rows=13)
    order = np.random.default_rng(1).permutation(13)
    runs = []
    for keywords, inputs, targets in [({"order": order}, X, y), ({"shuffle": False}, X[order], y[order])]:
        model = dense_relu_dense(2, regularizer=brevix.L2Regularizer(0.01))[0]
        model.fit(inputs, targets, epochs=4, batch_size=5, verbose=False, **keywords)
        runs.append((model.predict(X).tobytes(), model.epoch_losses(), model.epoch_losses(per_sample=True)))
    assert runs[0] == runs[1]


def dyadic(rng, *shape):
    """Quarters in [-1, 1]: sums and products of a few of them are exact in float32."""
    return (rng.integers(-4, 5, size=shape) / 4).astype(f32)


@pytest.mark.parametrize(
    "loss, regularizer",
    [
        (brevix.MSELoss(), None),
        (brevix.MSELoss(half=True), brevix.L2Regularizer(0.25, per_sample=True)),
        (brevix.MSELoss(), brevix.L2Regularizer(0.5)),
    ],
    ids=["squared-error", "half-squared-error-per-sample-l2", "squared-error-l2"],
)
def test_a_weight_of_two_trains_as_the_row_given_twice(loss, regularizer):
    # Eight rows in all, one batch: every division is by 8 and every value below is exact in float32,
    # so both runs take the same steps to the bit.
    rng = np.random.default_rng(3)
    X, y, weights = dyadic(rng, 7, 3), dyadic(rng, 7, 2), dyadic(rng, 3, 2)
    runs = []
    for inputs, targets, sample_weight in [
        (X, y, [2, 1, 1, 1, 1, 1, 1]),
        (np.r_[X[:1], X], np.r_[y[:1], y], np.ones(8)),
    ]:
        layer = brevix.DenseLayer(3, 2)
        layer.set_weights(weights)
        model = brevix.Model()
        model.add(layer)
        model.compile(brevix.SGD(0.125), loss, regularizer)
        model.fit(inputs, targets, 3, batch_size=8, shuffle=False, sample_weight=sample_weight, verbose=False)
        runs.append((layer.get_weights().tobytes(), layer.get_bias().tobytes(), model.epoch_losses()))
    assert runs[0] == runs[1]


def scikit_learn_batch_losses(W, b, X, y, weights, batches, l2):
    """Half squared error and scikit-learn's per-sample penalty of a linear layer, per batch."""
    losses = []
    for rows in batches:
        w = weights[rows]
        errors = 0.5 * ((X[rows] @ W + b - y[rows]) ** 2).mean(axis=1)
        losses.append((w @ errors + 0.5 * l2 * (W**2).sum()) / w.sum())
    return losses


def test_the_per_sample_pass_loss_weighs_each_batch_by_its_rows():
    X, y = data(rows=10, n_in=3, n_out=2, seed=4)
    weights = np.random.default_rng(5).uniform(0.5, 2.0, size=10)
    layer = brevix.DenseLayer(3, 2)
    model = brevix.Model()
    model.add(layer)
    # Frozen parameters: every pass has the same batch losses, known from outside the engine.
    model.compile(brevix.SGD(0.0), brevix.MSELoss(half=True), brevix.L2Regularizer(0.5, per_sample=True))
    model.fit(X, y, 2, batch_size=4, shuffle=False, sample_weight=weights, verbose=False)

    batches = batches_of(np.arange(10), 4)  # 4, 4 and 2 rows
    losses = scikit_learn_batch_losses(
        layer.get_weights().astype(f64), layer.get_bias().astype(f64), X, y, weights, batches, f32(0.5)
    )
    accumulated = f32(0)
    for loss, rows in zip(losses, batches):
        accumulated = f32(accumulated + f32(loss) * f32(len(rows)))
    per_sample = accumulated / f32(10)
    np.testing.assert_allclose(model.epoch_losses(per_sample=True), [per_sample] * 2, rtol=1e-6)
    np.testing.assert_allclose(model.epoch_losses(), [np.mean(losses)] * 2, rtol=1e-6)
    assert abs(per_sample - np.mean(losses)) > 1e-3 * per_sample  # the two records differ here
    assert all(loss == f32(loss) for loss in model.epoch_losses(per_sample=True))


def test_a_batch_whose_weights_sum_to_zero_takes_no_step_and_counts_in_no_loss():
    X, y = data(rows=6, seed=6)
    runs = []
    for inputs, targets, weights in [(X, y, [1, -1, 3, 1, 2, 1]), (X[2:], y[2:], [3, 1, 2, 1])]:
        model = dense_relu_dense(4)[0]
        model.fit(inputs, targets, 3, batch_size=2, shuffle=False, sample_weight=weights, verbose=False)
        runs.append(model)
    skipping, without = runs
    assert skipping.predict(X).tobytes() == without.predict(X).tobytes()
    assert skipping.epoch_losses() == without.epoch_losses()
    # The skipped batch's rows still count in the division by all rows.
    np.testing.assert_allclose(
        np.multiply(skipping.epoch_losses(per_sample=True), 6),
        np.multiply(without.epoch_losses(per_sample=True), 4),
        rtol=1e-6,
    )


# ---- what sample_weight takes and refuses -----------------------------------------------------------


X10, Y10 = data(rows=10)

# Refused by scikit-learn's own _check_sample_weight: the message must be its message.
REFUSED_AS_SCIKIT_LEARN_DOES = {
    "nan": np.r_[np.nan, np.ones(9)],
    "infinity": np.r_[np.ones(9), -np.inf],
    "infinity-float32": np.r_[np.inf, np.ones(9)].astype(f32),
    "infinity-in-a-list": [1.0] * 9 + [float("inf")],
    "nan-before-infinity": [np.inf, np.nan] + [1.0] * 8,
    "nan-in-2-d": np.full((2, 5), np.nan),
    "too-short": np.ones(5),
    "too-long": list(range(1, 12)),
    "2-d": np.ones((10, 1)),
    "3-d": np.ones((2, 5, 1)),
    "empty": np.ones(0),
    "no-columns": np.ones((10, 0)),
    "all-zero": np.zeros(10),
    "zero": 0,
    "zero-float32": np.float32(0.0),
}

OVERFLOWING_WEIGHTS = (
    "Sample weights must add up within float64's range, but their magnitudes sum to inf; scale them down."
)

# What scikit-learn takes but this engine refuses, or refuses otherwise.
REFUSED_OTHERWISE = {
    "scalar-nan": (float("nan"), "sample_weight must be a finite number, got nan"),
    "scalar-infinity": (np.float64(-np.inf), "sample_weight must be a finite number, got -inf"),
    "0-d-array": (
        np.array(2.0),
        "Sample weights must be 1D array or scalar, got 0D array. Expected either a scalar value or a 1D "
        "array of length 10.",
    ),
    "complex": (1j, "Complex data not supported: sample_weight must be a real number or an array"),
    # A loss divides by the weights' sum: past float64's range it weighs every row 0.
    "magnitudes-overflow": (np.r_[1e308, -1e308, np.ones(8)], OVERFLOWING_WEIGHTS),
    "scalar-overflows": (1e308, OVERFLOWING_WEIGHTS),
}


def compiled(seed=1):
    return dense_relu_dense(seed)[0]


def both_calls(model, sample_weight):
    """fit and loss_and_gradients, each given sample_weight."""
    return [
        lambda: model.fit(X10, Y10, 2, sample_weight=sample_weight, verbose=False),
        lambda: model.loss_and_gradients(X10, Y10, sample_weight=sample_weight),
    ]


@pytest.mark.parametrize(
    "weights", REFUSED_AS_SCIKIT_LEARN_DOES.values(), ids=REFUSED_AS_SCIKIT_LEARN_DOES.keys()
)
def test_weights_are_refused_with_scikit_learns_messages(weights):
    with pytest.raises(ValueError) as refused:
        _check_sample_weight(weights, X10)
    model = compiled()
    before = model.predict(X10)
    for call in both_calls(model, weights):
        with pytest.raises(ValueError) as ours:
            call()
        assert str(ours.value) == str(refused.value)
    assert model.predict(X10).tobytes() == before.tobytes()


@pytest.mark.parametrize("weights, message", REFUSED_OTHERWISE.values(), ids=REFUSED_OTHERWISE.keys())
def test_weights_scikit_learn_would_take_or_refuse_otherwise(weights, message):
    for call in both_calls(compiled(), weights):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == message


@pytest.mark.parametrize(
    "weights",
    [
        np.r_[-1.0, np.ones(9)],
        list(range(10)),
        np.arange(1, 11, dtype=np.int8),
        np.linspace(0.5, 2, 10, dtype=f32),
        np.ones(10, dtype=bool),
        2.5,
        np.float32(3),
        True,
    ],
    ids=["negative", "list", "int8", "float32", "bool", "float", "numpy-float", "True"],
)
def test_weights_scikit_learn_takes_are_taken(weights):
    _check_sample_weight(weights, X10)
    model = compiled()
    for call in both_calls(model, weights):
        call()


def test_a_scalar_weight_is_every_row_weighing_the_same():
    model = compiled()
    loss, gradients = model.loss_and_gradients(X10, Y10)
    # 2 scales every term and the total by a power of two: the same bits.
    assert model.loss_and_gradients(X10, Y10, sample_weight=2.0)[0] == loss
    for (_, weights, bias), (_, w2, b2) in zip(gradients, model.loss_and_gradients(X10, Y10, 2)[1]):
        assert weights.tobytes() == w2.tobytes() and bias.tobytes() == b2.tobytes()


# ---- what order takes and refuses ------------------------------------------------------------------

REFUSED_ORDERS = {
    "too-short": (np.arange(9), "order must list each of the 10 rows once, but it has 9 entries"),
    "repeated": (
        [0, 1, 2, 3, 4, 5, 6, 7, 2, 9],
        "order lists row 2 twice, at order[2] and order[8]; it must list each row once",
    ),
    "past-the-end": ([0, 1, 2, 3, 4, 5, 6, 7, 8, 10], "order[9] is 10, not a row index in 0 ... 9"),
    "negative": ([-1, 1, 2, 3, 4, 5, 6, 7, 8, 0], "order[0] is -1, not a row index in 0 ... 9"),
    "huge": (
        np.array([*range(9), 2**64 - 1], dtype=np.uint64),
        "order[9] is 9223372036854775807, not a row index in 0 ... 9",
    ),
    "floats": (np.arange(10.0), "order must hold integers, the row indices, got an array of dtype float64"),
    "bools": (np.ones(10, bool), "order must hold integers, the row indices, got an array of dtype bool"),
    "2-d": (np.arange(10).reshape(2, 5), "order must be a 1-D array of row indices, got a 2-D array"),
}


@pytest.mark.parametrize("order, message", REFUSED_ORDERS.values(), ids=REFUSED_ORDERS.keys())
def test_orders_that_do_not_list_every_row_once_are_refused(order, message):
    model = compiled()
    before = model.predict(X10)
    with pytest.raises(ValueError) as refused:
        model.fit(X10, Y10, 2, order=order, verbose=False)
    assert str(refused.value) == message
    assert model.predict(X10).tobytes() == before.tobytes()


# ---- targets the new losses refuse -----------------------------------------------------------------


@pytest.mark.parametrize(
    "loss, bad, message",
    [
        (
            brevix.BinaryCrossEntropyLoss(),
            1.5,
            "BinaryCrossEntropyLoss takes targets in [0, 1]; the target at row 3, column 1 is 1.5",
        ),
        (
            brevix.BinaryCrossEntropyLoss(),
            np.nan,
            "BinaryCrossEntropyLoss takes targets in [0, 1]; the target at row 3, column 1 is nan",
        ),
        (
            brevix.PoissonLoss(),
            np.inf,
            "PoissonLoss takes finite targets; the target at row 3, column 1 is inf",
        ),
    ],
)
def test_targets_a_loss_cannot_take_are_refused_before_training(loss, bad, message, mt):
    model, first, _ = dense_relu_dense(5, loss=loss)
    before = first.get_weights()
    y = np.zeros((10, 2), f32)
    y[3, 1] = bad
    for call in (lambda: model.fit(X10, y, 2, verbose=False), lambda: model.loss_and_gradients(X10, y)):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == message
    assert first.get_weights().tobytes() == before.tobytes()
    gen = mt(5)
    gen.glorot(3, 5), gen.glorot(5, 2)
    assert brevix.DenseLayer(2, 2).get_weights().tobytes() == gen.glorot(2, 2).tobytes()


def test_poisson_takes_negative_targets_and_reports_nan_while_training_on():
    model, first, _ = dense_relu_dense(5, loss=brevix.PoissonLoss(), lr=0.01)
    y = np.abs(Y10)
    y[0, 0] = -1.0
    before = first.get_weights()
    model.fit(X10, y, 2, verbose=False)
    assert np.isnan(model.epoch_losses()).all()
    assert np.isfinite(first.get_weights()).all() and not np.array_equal(first.get_weights(), before)


def test_set_regularizer_replaces_the_penalty_and_keeps_the_velocities():
    """Momentum SGD on one full batch of a linear layer, two passes: the first without a penalty,
    the second with scikit-learn's after set_regularizer. NumPy in float64 keeps the velocity
    across both; compile would have restarted it."""
    X, y = data(rows=8, n_in=3, n_out=1)
    W0 = np.array([[0.4], [-0.3], [0.2]], dtype=f32)
    layer = brevix.DenseLayer.from_parameters(W0, np.zeros((1, 1), dtype=f32))
    model = brevix.Model()
    model.add(layer)
    model.compile(brevix.SGD(0.1, momentum=0.9), brevix.MSELoss(half=True))
    model.fit(X, y, 1, batch_size=8, shuffle=False, verbose=False)
    model.set_regularizer(brevix.L2Regularizer(0.5, per_sample=True))
    model.fit(X, y, 1, batch_size=8, shuffle=False, verbose=False)

    W, b = W0.astype(f64), np.zeros((1, 1))
    velocity = [np.zeros_like(W), np.zeros_like(b)]
    for alpha in (0.0, 0.5):
        residual = (X @ W + b - y) / len(X)
        gradients = [X.T @ residual + alpha * W / len(X), residual.sum(axis=0, keepdims=True)]
        velocity = [0.9 * v - 0.1 * g for v, g in zip(velocity, gradients)]
        W, b = W + velocity[0], b + velocity[1]
    np.testing.assert_allclose(layer.get_weights(), W, rtol=1e-5)
    np.testing.assert_allclose(layer.get_bias(), b, rtol=1e-5)
    # None removes it: the objective loses 0.5 * alpha * sum(W**2) / rows.
    with_penalty = model.loss_and_gradients(X, y)[0]
    model.set_regularizer(None)
    penalty = 0.25 * np.sum(layer.get_weights().astype(f64) ** 2) / len(X)
    np.testing.assert_allclose(with_penalty - model.loss_and_gradients(X, y)[0], penalty, rtol=1e-4)


def test_set_regularizer_needs_a_compiled_model():
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 1))
    with pytest.raises(RuntimeError, match=r"^Model must be compiled before its regularizer is replaced\.$"):
        model.set_regularizer(brevix.L2Regularizer())
    with pytest.raises(TypeError, match="regularizer"):
        model.set_regularizer(brevix.MSELoss())
