"""Refused compile and fit calls: exact types and messages, and nothing changed."""

import brevix
import numpy as np
import pytest


def model_4_to_2(loss=None):
    brevix.set_seed(2)
    model = brevix.Model()
    model.add(brevix.DenseLayer(4, 3))
    model.add(brevix.ReLULayer())
    dense = brevix.DenseLayer(3, 2)
    model.add(dense)
    model.compile(brevix.Adam(0.1), loss or brevix.MSELoss(), brevix.L2Regularizer(0.1))
    return model, dense


def rows(n, cols):
    return np.linspace(-1.0, 1.0, n * cols, dtype=np.float32).reshape(n, cols)


@pytest.mark.parametrize(
    "optimizer, loss",
    [(None, brevix.MSELoss()), (brevix.SGD(), None), (None, None)],
    ids=["no-optimizer", "no-loss", "neither"],
)
def test_compile_needs_optimizer_and_loss(optimizer, loss):
    with pytest.raises(ValueError, match=r"^Optimizer and loss function must be provided\.$"):
        brevix.Model().compile(optimizer, loss)


def test_failed_compile_keeps_model_uncompiled():
    model = brevix.Model()
    with pytest.raises(ValueError):
        model.compile(brevix.SGD(), None)
    with pytest.raises(RuntimeError, match=r"^Model must be compiled before fitting\.$"):
        model.fit(rows(4, 2), rows(4, 2), epochs=1, verbose=False)


@pytest.mark.parametrize("y_rows", [10, 9], ids=["rows-agree", "rows-disagree"])
def test_fit_needs_compile_first(y_rows):
    model = brevix.Model()
    model.add(brevix.DenseLayer(4, 2))
    with pytest.raises(RuntimeError, match=r"^Model must be compiled before fitting\.$"):
        model.fit(rows(10, 4), rows(y_rows, 2), epochs=1, batch_size=0, verbose=False)


@pytest.mark.parametrize(
    "X, y, batch_size, loss, message",
    [
        (rows(10, 4), rows(9, 2), 32, brevix.MSELoss, r"^Number of samples in X and y must match\.$"),
        (rows(10, 4), rows(10, 2), 0, brevix.MSELoss, r"^batch_size must be at least 1$"),
        (rows(10, 4), rows(10, 2), -5, brevix.SoftmaxCrossEntropyLoss, r"^batch_size must be at least 1$"),
        (rows(10, 5), rows(10, 2), 4, brevix.MSELoss, r"^DenseLayer expects 4 input features, got 5$"),
        (rows(10, 3), rows(10, 2), 4, brevix.SoftmaxCrossEntropyLoss, r"^DenseLayer expects 4 input features"),
        (rows(10, 4), rows(10, 3), 4, brevix.MSELoss, None),
        (rows(10, 4), rows(10, 1), 4, brevix.MSELoss, None),
        (rows(10, 4), rows(10, 3), 4, brevix.SoftmaxCrossEntropyLoss, None),
        (rows(10, 4), rows(10, 1), 4, brevix.SoftmaxCrossEntropyLoss, None),
    ],
    ids=["row-mismatch", "batch-zero", "batch-negative", "x-wide", "x-narrow",
         "y-wide-mse", "y-narrow-mse", "y-wide-softmax", "y-narrow-softmax"],
)
def test_refused_fit_changes_nothing(X, y, batch_size, loss, message):
    model, dense = model_4_to_2(loss())
    probe = rows(3, 4)
    before_prediction = model.predict(probe)
    before_weights, before_bias = dense.get_weights(), dense.get_bias()

    with pytest.raises(ValueError, match=message):
        model.fit(X, y, epochs=3, batch_size=batch_size, verbose=False)

    np.testing.assert_array_equal(dense.get_weights(), before_weights)
    np.testing.assert_array_equal(dense.get_bias(), before_bias)
    np.testing.assert_array_equal(model.predict(probe), before_prediction)


def test_refused_fit_leaves_no_stale_gradient():
    # Whatever a refused pass got through (forward, optimizer state, gradients)
    # must not leak into the next fit: compare with a model that never failed.
    X, y = rows(8, 4), rows(8, 2)
    failed, _ = model_4_to_2()
    with pytest.raises(ValueError):
        failed.fit(X, rows(8, 3), epochs=1, verbose=False)
    brevix.set_seed(99)
    failed.fit(X, y, epochs=2, batch_size=3, verbose=False)

    clean, _ = model_4_to_2()
    brevix.set_seed(99)
    clean.fit(X, y, epochs=2, batch_size=3, verbose=False)
    np.testing.assert_array_equal(failed.predict(X), clean.predict(X))


def test_predict_with_wrong_width():
    model, _ = model_4_to_2()
    with pytest.raises(ValueError, match=r"^DenseLayer expects 4 input features, got 3$"):
        model.predict(rows(2, 3))
