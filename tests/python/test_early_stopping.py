"""When fit stops before its last epoch. Passes are counted through the progress
lines, so every run here has fewer than 20 epochs and prints every pass."""

import brevix
import numpy as np
import pytest

f32 = np.float32


def frozen_model(kind):
    """A model whose loss is the same on every pass."""
    brevix.set_seed(6)
    model = brevix.Model()
    if kind == "no-parameters":
        model.add(brevix.LeakyReLULayer(0.5))
        model.compile(brevix.Adam(), brevix.MSELoss())
    else:
        model.add(brevix.DenseLayer(2, 3))
        model.compile(brevix.SGD(0.0), brevix.MSELoss(), brevix.L2Regularizer(0.1))
    return model


def data(n=6):
    # Identical rows: every shuffle gives the same batches, so a frozen model's
    # epoch loss is the same to the last bit.
    X = np.tile(np.array([[0.5, -2.0]], dtype=f32), (n, 1))
    return X, np.concatenate([X, X[:, :1] + 1], axis=1)


@pytest.mark.parametrize("kind", ["no-parameters", "zero-learning-rate"])
@pytest.mark.parametrize("n_iter_no_change, passes", [(10, 11), (4, 5), (1, 2), (0, 2), (-3, 2)])
def test_constant_loss_stops_after_patience(kind, n_iter_no_change, passes, progress):
    # Pass 0 always improves on the infinite starting point; every later one ties.
    X, y = data()
    model = frozen_model(kind)
    inputs = X if kind == "zero-learning-rate" else y
    model.fit(inputs, y, epochs=19, batch_size=4, n_iter_no_change=n_iter_no_change)
    lines = progress()
    assert [epoch for epoch, _ in lines] == list(range(passes))
    assert len({text for _, text in lines}) == 1


def test_default_patience_is_ten(progress):
    _, y = data()
    frozen_model("no-parameters").fit(y, y, epochs=19)
    assert len(progress()) == 11


def test_negative_tol_counts_ties_as_improvements(progress):
    _, y = data()
    frozen_model("no-parameters").fit(y, y, epochs=19, tol=-1e-3, n_iter_no_change=1)
    assert len(progress()) == 19


# One sample with input 0 trains only the bias: p = b, loss = (b - 1)², and SGD
# moves b by a fixed fraction of its distance to 1, so the loss changes by about
# 2% a pass (down for a small learning rate; up for one a little above 1, whose
# steps overshoot 1 by more each pass). Every step of that is a single float32
# operation, so the test can repeat it exactly.


def scalar_run(learning_rate, passes):
    lr, target, bias = f32(learning_rate), f32(1.0), f32(0.0)
    losses, biases = [], []
    for _ in range(passes):
        d = f32(bias - target)
        losses.append(f32(d * d))
        gradient = f32(d * f32(2))
        bias = f32(bias - f32(gradient * lr))
        biases.append(bias)
    return losses, biases


@pytest.mark.parametrize(
    "learning_rate, tol, n_iter_no_change, passes",
    [
        # Each pass gains less than tol, but three together do: improvements at
        # passes 0, 3, 6, 9; passes 10-12 add up to less than tol.
        (0.005, 0.05, 3, 13),
        (0.005, 0.05, 2, 3),
        (0.005, 0.0, 1, 19),
        # A rise smaller than -tol counts as an improvement and becomes the new best.
        (1.005, -0.05, 1, 19),
        (1.005, -0.01, 2, 3),
    ],
)
def test_stopping_follows_best_loss(learning_rate, tol, n_iter_no_change, passes, progress):
    losses, biases = scalar_run(learning_rate, 19)
    relative_gains = [(a - b) / a for a, b in zip(losses, losses[1:])]
    assert all(0.015 < abs(gain) < 0.025 and (gain > 0) == (learning_rate < 1) for gain in relative_gains)

    brevix.set_seed(0)
    model = brevix.Model()
    model.add(brevix.DenseLayer(1, 1))
    model.compile(brevix.SGD(learning_rate), brevix.MSELoss())
    model.fit(np.zeros((1, 1)), np.ones((1, 1)), epochs=19, tol=tol, n_iter_no_change=n_iter_no_change)

    assert progress() == [(epoch, f"{loss:g}") for epoch, loss in enumerate(losses[:passes])]
    assert model.predict(np.zeros((1, 1)))[0, 0] == biases[passes - 1]


def test_nan_loss_never_improves(progress):
    brevix.set_seed(2)
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 1))
    model.compile(brevix.SGD(), brevix.MSELoss())
    X = np.ones((5, 2), dtype=f32)
    X[3, 1] = np.nan
    model.fit(X, np.ones((5, 1)), epochs=19, batch_size=2, tol=-np.inf, n_iter_no_change=3)
    lines = progress()
    assert [epoch for epoch, _ in lines] == [0, 1, 2]
    assert all(text in ("nan", "-nan") for _, text in lines)


@pytest.mark.parametrize("epochs", [19, 0])
def test_zero_samples_are_refused_before_any_pass(epochs, progress):
    # No batch: every pass would step nothing and report 0 / 0.
    brevix.set_seed(2)
    model = brevix.Model()
    dense = brevix.DenseLayer(3, 2)
    model.add(dense)
    model.compile(brevix.Adam(0.1), brevix.MSELoss(), brevix.L2Regularizer(0.5))
    weights = dense.get_weights()

    with pytest.raises(ValueError, match="^X has no rows; a fit needs at least one to train on$"):
        model.fit(np.zeros((0, 3)), np.zeros((0, 2)), epochs=epochs, n_iter_no_change=4)
    assert progress() == []
    assert model.epoch_losses() == []
    np.testing.assert_array_equal(dense.get_weights(), weights)
    np.testing.assert_array_equal(dense.get_bias(), np.zeros((1, 2)))


@pytest.mark.parametrize("epochs", [0, -1, -(2**31)])
def test_no_epochs_does_nothing(epochs, mt, progress):
    brevix.set_seed(9)
    model = brevix.Model()
    dense = brevix.DenseLayer(2, 3)
    model.add(dense)
    model.compile(brevix.Adam(0.5), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(1.0))
    X, y = data()
    weights = dense.get_weights()

    brevix.set_seed(13)
    model.fit(X, y, epochs=epochs)
    assert progress() == []
    # Nothing was drawn: the next layer gets the first numbers after the seed.
    assert brevix.DenseLayer(3, 3).get_weights().tobytes() == mt(13).glorot(3, 3).tobytes()
    np.testing.assert_array_equal(dense.get_weights(), weights)
    np.testing.assert_array_equal(dense.get_bias(), np.zeros((1, 3)))


@pytest.mark.parametrize("epochs", [0, -3])
def test_no_epochs_leaves_a_shared_optimizer_alone(epochs):
    # Compiling one Adam into a second model makes the first model's parameter
    # list stale. A fit of the first model that runs no pass must not take the
    # optimizer back, which would restart the moments the second one relies on.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(6, 2)).astype(f32)
    y = rng.normal(size=(6, 3)).astype(f32)
    results = []
    for interleave in (False, True):
        brevix.set_seed(5)
        first, second = brevix.Model(), brevix.Model()
        first.add(brevix.DenseLayer(2, 3))
        second.add(brevix.DenseLayer(2, 3))
        adam = brevix.Adam(0.1)
        first.compile(adam, brevix.MSELoss())
        second.compile(adam, brevix.MSELoss())
        second.fit(X, y, epochs=2, batch_size=4, verbose=False)
        if interleave:
            first.fit(X, y, epochs=epochs, verbose=False)
        second.fit(X, y, epochs=2, batch_size=4, verbose=False)
        results.append(second.predict(X))
    assert results[1].tobytes() == results[0].tobytes()
