"""fit's validation data: the loss of the validation rows after every pass (against NumPy),
early stopping on it, restore_best against a run stopped by hand at the best pass (with and
without validation data), the progress line, and the arguments refused by name."""

import brevix
import numpy as np
import pytest

f32 = np.float32


def regression(rows=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)).astype(f32)
    y = (np.sin(X[:, :1] * 2) + X[:, 1:2] * X[:, 2:3] + rng.normal(scale=0.3, size=(rows, 1))).astype(f32)
    return X, y


def network(optimizer=None):
    brevix.set_seed(4)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(3, 32), brevix.ReLULayer(), brevix.DenseLayer(32, 1)):
        model.add(layer)
    model.compile(optimizer or brevix.Adam(0.05), brevix.MSELoss())
    return model


def parameters(model):
    return [a for layer in model.get_layers()[::2] for a in (layer.get_weights(), layer.get_bias())]


X, y = regression()
X_VAL, Y_VAL = regression(50, seed=1)
WEIGHTS = np.random.default_rng(2).uniform(0.0, 3.0, size=50)


@pytest.mark.parametrize("weights", [None, WEIGHTS], ids=["unweighted", "weighted"])
def test_the_validation_loss_is_the_loss_of_the_validation_rows_after_each_pass(weights):
    model = network()
    losses = []
    for _ in range(4):
        model.fit(
            X, y, epochs=1, verbose=False, validation_data=(X_VAL, Y_VAL), validation_sample_weight=weights
        )
        errors = ((model.predict(X_VAL).astype(np.float64) - Y_VAL) ** 2).sum(axis=1)
        w = np.ones(50) if weights is None else weights
        losses.append(np.sum(w * errors) / np.sum(w))
        assert model.validation_losses() == [pytest.approx(losses[-1], rel=1e-6)]
    model.fit(X, y, epochs=3, verbose=False, validation_data=(X_VAL, Y_VAL))
    assert len(model.validation_losses()) == 3
    model.fit(X, y, epochs=2, verbose=False)
    assert model.validation_losses() == []


def passes_run(losses, tol, n_iter_no_change):
    """How many passes fit's rule runs, judging them by `losses`; and the best pass, the last
    that improved."""
    best, best_pass, bad = np.inf, None, 0
    for k, loss in enumerate(losses):
        if best - loss > tol:
            best, best_pass, bad = loss, k, 0
        else:
            bad += 1
            if bad >= n_iter_no_change:
                return k + 1, best_pass
    return len(losses), best_pass


def test_early_stopping_judges_the_validation_loss():
    model = network(brevix.Adam(0.2))  # fast enough to overfit and stop
    model.fit(X, y, epochs=300, verbose=False, tol=1e-3, n_iter_no_change=5, validation_data=(X_VAL, Y_VAL))
    validation = model.validation_losses()
    assert len(validation) < 300
    assert passes_run(validation, np.float32(1e-3), 5)[0] == len(validation) == len(model.epoch_losses())


@pytest.mark.parametrize("validated", [True, False], ids=["validation-loss", "training-loss"])
def test_restore_best_gives_the_run_stopped_by_hand_at_the_best_pass(validated):
    """The parameters after the pass that last improved, as a fit of just that many passes
    leaves them, bit for bit; the optimizer's state stays the last pass's."""
    extra = {"validation_data": (X_VAL, Y_VAL)} if validated else {}
    restored = network(brevix.Adam(0.2))
    restored.fit(
        X,
        y,
        epochs=60,
        batch_size=40,
        verbose=False,
        tol=1e-3,
        n_iter_no_change=8,
        restore_best=True,
        **extra,
    )
    judged = restored.validation_losses() if validated else restored.epoch_losses()
    ran, best = passes_run(judged, np.float32(1e-3), 8)
    assert ran == len(judged) and best < ran - 1  # it went past its best pass
    by_hand = network(brevix.Adam(0.2))
    by_hand.fit(X, y, epochs=best + 1, batch_size=40, verbose=False, tol=1e-3, n_iter_no_change=8, **extra)
    for mine, theirs in zip(parameters(restored), parameters(by_hand)):
        assert np.array_equal(mine, theirs)
    assert np.array_equal(restored.predict(X_VAL), by_hand.predict(X_VAL))
    step_count = restored.__getstate__()[5][0]
    assert step_count == 3 * ran  # three batches a pass, every pass that ran


def test_without_restore_best_the_last_pass_stays():
    model = network(brevix.Adam(0.2))
    model.fit(X, y, epochs=40, batch_size=40, verbose=False, validation_data=(X_VAL, Y_VAL))
    by_hand = network(brevix.Adam(0.2))
    by_hand.fit(X, y, epochs=len(model.epoch_losses()), batch_size=40, verbose=False, n_iter_no_change=1000)
    assert np.array_equal(model.predict(X_VAL), by_hand.predict(X_VAL))


def test_a_verbose_fit_prints_the_validation_loss_beside_the_training_loss(capfd):
    model = network()
    capfd.readouterr()
    model.fit(X, y, epochs=3, validation_data=(X_VAL, Y_VAL))
    out, _ = capfd.readouterr()
    expected = [
        f"Epoch {k} | Loss: {train:.6g} | Validation loss: {validation:.6g}"
        for k, (train, validation) in enumerate(zip(model.epoch_losses(), model.validation_losses()))
    ]
    assert out.splitlines() == expected


def test_validation_arrays_are_taken_as_the_training_arrays_are():
    """Lists, float64 and 1-D targets convert as X and y do; the fit reads them in place."""
    model = network()
    model.fit(X, y, epochs=2, verbose=False, validation_data=(X_VAL, Y_VAL))
    again = network()
    again.fit(X, y, epochs=2, verbose=False, validation_data=(X_VAL.astype(np.float64).tolist(), Y_VAL[:, 0]))
    assert again.validation_losses() == model.validation_losses()


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (
            {"validation_data": X_VAL},
            TypeError,
            "Model.fit(): validation_data must be a tuple (X_val, y_val) of two arrays, got ndarray",
        ),
        (
            {"validation_data": (X_VAL,)},
            TypeError,
            "Model.fit(): validation_data must be a tuple (X_val, y_val) of two arrays, got 1 items",
        ),
        ({"validation_data": (X_VAL, None)}, TypeError, "Model.fit(): y_val must be an array, 2-D"),
        ({"validation_data": (X_VAL[None], Y_VAL)}, TypeError, "Model.fit(): X_val must be 2-D"),
        ({"validation_data": (X_VAL[:, :2], Y_VAL)}, ValueError, "validation_data: "),
        (
            {"validation_data": (X_VAL, Y_VAL[:40])},
            ValueError,
            "validation_data: X_val has 50 samples and y_val 40; they must match",
        ),
        (
            {"validation_data": (X_VAL[:0], Y_VAL[:0])},
            ValueError,
            "validation_data: X_val has no samples; the validation loss is a mean over them",
        ),
        (
            {"validation_data": (X_VAL, np.hstack([Y_VAL, Y_VAL]))},
            ValueError,
            "validation_data: the target's shape 50x2 differs from the prediction's shape 50x1",
        ),
        (
            {"validation_data": (X_VAL, Y_VAL), "validation_sample_weight": WEIGHTS[:10]},
            ValueError,
            "validation_sample_weight: sample_weight.shape == (10,), expected (50,)!",
        ),
        (
            {"validation_data": (X_VAL, Y_VAL), "validation_sample_weight": np.r_[1.0, -1.0, np.zeros(48)]},
            ValueError,
            "validation_sample_weight: the weights sum to zero; the validation loss divides by their sum",
        ),
        (
            {"validation_sample_weight": WEIGHTS},
            ValueError,
            "Model.fit(): validation_sample_weight needs validation_data",
        ),
        (
            {"validation_data": (X_VAL, Y_VAL), "restore_best": "yes"},
            TypeError,
            "Model.fit(): restore_best must be True or False",
        ),
    ],
)
def test_refused_before_anything_is_drawn_or_trained(arguments, error, message):
    model = network()
    before = parameters(model)
    brevix.set_seed(11)
    with pytest.raises(error) as refused:
        model.fit(X, y, epochs=3, verbose=False, **arguments)
    assert str(refused.value).startswith(message)
    assert all(np.array_equal(a, b) for a, b in zip(before, parameters(model)))
    drawn = brevix.DenseLayer(1, 1).get_weights()
    brevix.set_seed(11)
    assert np.array_equal(drawn, brevix.DenseLayer(1, 1).get_weights())
