"""Model.loss_and_gradients: the objective over all rows and its gradient for every distinct dense
layer, against a NumPy forward pass in double precision and its central differences; it changes
nothing, and gives the same bits on any number of threads on every kernel variant."""

import pickle

import brevix
import numpy as np
import pytest

f32, f64 = np.float32, np.float64
EPS32 = float(np.finfo(f32).eps)


def network(seed, n_out):
    """3 -> A -> ReLU -> [S -> LeakyReLU(0.1)] -> S -> B -> n_out, S shared; returns the
    model and its distinct dense layers in the order they are first applied."""
    brevix.set_seed(seed)
    a, s, b = brevix.DenseLayer(3, 5), brevix.DenseLayer(5, 5), brevix.DenseLayer(5, n_out)
    inner = brevix.Sequential()
    inner.add(s)
    inner.add(brevix.LeakyReLULayer(0.1))
    model = brevix.Model()
    for layer in (a, brevix.ReLULayer(), inner, s, b):
        model.add(layer)
    return model, [a, s, b]


def forward(params, X):
    """The network above in double precision; also the smallest distance of a pre-activation from
    a rectifier's kink."""
    (wa, ba), (ws, bs), (wb, bb) = params
    first = X @ wa + ba
    second = np.maximum(first, 0) @ ws + bs
    h = np.where(second > 0, second, 0.1 * second)
    return (h @ ws + bs) @ wb + bb, min(np.abs(first).min(), np.abs(second).min())


def xlogy(a, b):
    return np.where(a == 0, 0.0, a * np.log(np.where(a == 0, 1.0, b)))


def row_losses(kind, z, t, gradient_form=False):
    if kind == "mse":
        return ((z - t) ** 2).sum(axis=1)
    if kind == "half-mse":
        # scikit-learn reports half the mean over the outputs and descends half their sum.
        return 0.5 * ((z - t) ** 2).sum(axis=1) / (1 if gradient_form else z.shape[1])
    if kind == "softmax":
        shifted = z - z.max(axis=1, keepdims=True)
        return -(t * (shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True)))).sum(axis=1)
    if kind == "binary":
        p = np.clip(1 / (1 + np.exp(-z)), EPS32, 1 - EPS32)
        return -(xlogy(t, p) + xlogy(1 - t, 1 - p)).sum(axis=1)
    rate = np.exp(z)  # poisson
    return (xlogy(t, t / rate) - t + rate).sum(axis=1)


def objective(kind, params, X, t, weights, l2, per_sample, gradient_form=False):
    z, _ = forward(params, X)
    w = np.ones(len(X)) if weights is None else weights
    value = w @ row_losses(kind, z, t, gradient_form) / w.sum()
    if per_sample:
        value += 0.5 * l2 * sum((weights_**2).sum() for weights_, _ in params) / w.sum()
    else:
        value += 0.5 * l2 * sum((wt**2).sum() + (bias**2).sum() for wt, bias in params)
    return value


LOSSES = {
    "mse": brevix.MSELoss,
    "half-mse": lambda: brevix.MSELoss(half=True),
    "softmax": brevix.SoftmaxCrossEntropyLoss,
    "binary": brevix.BinaryCrossEntropyLoss,
    "poisson": brevix.PoissonLoss,
}


def targets(kind, rng, rows, n_out):
    if kind in ("mse", "half-mse"):
        return rng.normal(size=(rows, n_out)).astype(f32)
    if kind == "softmax":
        return np.eye(n_out, dtype=f32)[rng.integers(0, n_out, size=rows)]
    if kind == "binary":
        return rng.choice([0.0, 0.25, 1.0], size=(rows, n_out)).astype(f32)
    return rng.integers(0, 4, size=(rows, n_out)).astype(f32)


# (loss, outputs, L2 strength or None, per_sample, weighted, rows)
CASES = {
    "mse": ("mse", 2, None, False, False, 9),
    "mse-l2-weighted": ("mse", 2, 0.01, False, True, 9),
    "half-mse-per-sample-weighted": ("half-mse", 3, 0.05, True, True, 9),
    "softmax-l2-weighted": ("softmax", 3, 0.02, False, True, 9),
    "binary-per-sample": ("binary", 2, 0.05, True, False, 9),
    "binary-weighted": ("binary", 2, None, False, True, 9),
    "poisson-per-sample-weighted": ("poisson", 2, 0.05, True, True, 9),
    # More rows than a block of the computation, the last block short.
    "half-mse-weighted-many-rows": ("half-mse", 2, 0.05, True, True, 2100),
}


@pytest.mark.parametrize("kind, n_out, l2, per_sample, weighted, rows", CASES.values(), ids=CASES.keys())
def test_loss_and_gradients_match_a_double_precision_forward_pass_and_its_differences(
    kind, n_out, l2, per_sample, weighted, rows
):
    model, dense = network(8, n_out)
    regularizer = None if l2 is None else brevix.L2Regularizer(l2, per_sample=per_sample)
    model.compile(brevix.SGD(), LOSSES[kind](), regularizer)
    rng = np.random.default_rng(9)
    X = rng.normal(size=(rows, 3)).astype(f32)
    y = targets(kind, rng, rows, n_out)
    # Uneven weights, one of them negative, as scikit-learn takes them.
    weights = rng.uniform(0.2, 3.0, size=rows) if weighted else None
    if weighted:
        weights[1] = -0.5

    loss, gradients = model.loss_and_gradients(X, y, sample_weight=weights)

    assert type(loss) is float
    assert [layer for layer, _, _ in gradients] == dense and all(
        got is want for (got, _, _), want in zip(gradients, dense)
    )
    params = [(layer.get_weights().astype(f64), layer.get_bias().astype(f64)) for layer in dense]
    strength = 0.0 if l2 is None else float(f32(l2))
    _, nearest_kink = forward(params, X.astype(f64))
    # A step moves a pre-activation by a few times 1e-6 at most; closer to a kink than this, the
    # difference would straddle it.
    assert nearest_kink > 1e-5, "a pre-activation sits on a kink; pick another seed"
    expected = objective(kind, params, X.astype(f64), y.astype(f64), weights, strength, per_sample)
    assert loss == pytest.approx(expected, rel=1e-5)

    step = 1e-6
    checked = None if rows < 100 else 6  # with many rows, the first elements of each array
    for (_, weights_gradient, bias_gradient), (w, b) in zip(gradients, params):
        assert weights_gradient.shape == w.shape and bias_gradient.shape == b.shape
        assert weights_gradient.dtype == f32 and bias_gradient.dtype == f32
        for gradient, values in ((weights_gradient, w), (bias_gradient, b)):
            differences = []
            for k in range(min(values.size, checked or values.size)):
                kept = values.flat[k]
                values.flat[k] = kept + step
                up = objective(
                    kind, params, X.astype(f64), y.astype(f64), weights, strength, per_sample, True
                )
                values.flat[k] = kept - step
                down = objective(
                    kind, params, X.astype(f64), y.astype(f64), weights, strength, per_sample, True
                )
                values.flat[k] = kept
                differences.append((up - down) / (2 * step))
            np.testing.assert_allclose(gradient.flat[: len(differences)], differences, rtol=1e-3, atol=1e-5)


def test_it_changes_nothing_and_training_goes_on_as_without_it():
    X = np.random.default_rng(2).normal(size=(30, 3)).astype(f32)
    y = X[:, :2] ** 2
    runs = []
    for ask in (False, True):
        model, _ = network(4, 2)
        model.compile(
            brevix.Adam(0.01), brevix.MSELoss(half=True), brevix.L2Regularizer(0.01, per_sample=True)
        )
        brevix.set_seed(40)
        model.fit(X, y, 2, batch_size=8, verbose=False)
        record = model.epoch_losses()
        if ask:
            state = pickle.dumps(model)
            first = model.loss_and_gradients(X, y)
            second = model.loss_and_gradients(X, y, sample_weight=np.linspace(1, 2, 30))
            assert pickle.dumps(model) == state  # parameters and optimizer state
            assert model.epoch_losses() == record
            again = model.loss_and_gradients(X, y)  # every gradient back at zero in between
            assert again[0] == first[0]
            assert all(a[1].tobytes() == b[1].tobytes() for a, b in zip(again[1], first[1]))
            assert second[0] != first[0]
        model.fit(X, y, 2, batch_size=8, verbose=False)  # draws from the generator where it was left
        runs.append(
            (
                model.predict(X).tobytes(),
                model.epoch_losses(),
                brevix.DenseLayer(2, 2).get_weights().tobytes(),
            )
        )
    assert runs[0] == runs[1]


def test_a_loaded_model_hands_back_its_own_layers(tmp_path):
    model, _ = network(3, 2)
    model.compile(brevix.SGD(), brevix.MSELoss())
    model.save(tmp_path / "m.brx")
    loaded = brevix.Model.load(tmp_path / "m.brx")
    layers = [layer for layer, _, _ in loaded.loss_and_gradients(np.ones((2, 3)), np.ones((2, 2)))[1]]
    first, _, inner, shared, last = loaded.get_layers()
    assert layers[0] is first and layers[1] is inner.get_layers()[0] is shared and layers[2] is last


def test_it_needs_a_compiled_model_and_weights_that_do_not_sum_to_zero():
    model, _ = network(3, 2)
    X, y = np.ones((4, 3), f32), np.ones((4, 2), f32)
    with pytest.raises(
        RuntimeError, match=r"^Model must be compiled before computing its loss and gradients\.$"
    ):
        model.loss_and_gradients(X, y)
    model.compile(brevix.SGD(), brevix.MSELoss())
    with pytest.raises(
        ValueError, match=r"^the sample weights sum to zero; the objective divides by their sum$"
    ):
        model.loss_and_gradients(X, y, sample_weight=[1.0, -1.0, 0.5, -0.5])
    with pytest.raises(ValueError, match=r"^Number of samples in X and y must match\.$"):
        model.loss_and_gradients(X, y[:3])
    with pytest.raises(ValueError, match="the data does not fit the network's first layer"):
        model.loss_and_gradients(X[:, :2], y)


def test_the_same_bits_on_any_thread_count(run_child, kernel_variant):
    results = {
        threads: run_child(
            "objective_hash.py", env={"OMP_NUM_THREADS": str(threads), "BREVIX_KERNELS": kernel_variant}
        ).stdout
        for threads in (1, 2, 3)
    }
    assert len(set(results.values())) == 1, results


# Log-rates where e^z, or t / e^z, leaves float32's range: the float form of the deviance gave -inf
# (t / e^z flushed to zero) or NaN (e^z infinite); scikit-learn's float64 loss is finite there. The
# first lies on the edge, t / e^z just above the smallest normal float32.
POISSON_EDGES = {
    "edge": (87.33, 1.0),
    "rate-near-the-largest-float": (88.7, 3.0),
    "ratio-subnormal": (87.5, 1.0),
    "ratio-subnormal-small-target": (85.5, 0.1),
    "rate-overflows": (88.8, 1.0),
    "rate-overflows-zero-target": (100.0, 0.0),
    "rate-far-beyond-float": (300.0, 2.0),
    "rate-flushes-to-zero": (-100.0, 5.0),
}


def test_the_poisson_loss_matches_scikit_learns_float64_loss_where_the_rate_leaves_float32():
    from sklearn.neural_network._base import poisson_loss

    z = f32([[zi] for zi, _ in POISSON_EDGES.values()])
    t = f32([[ti] for _, ti in POISSON_EDGES.values()])
    identity = brevix.DenseLayer.from_parameters(np.ones((1, 1), f32), np.zeros((1, 1), f32))
    model = brevix.Model()
    model.add(identity)
    model.compile(brevix.SGD(0.0), brevix.PoissonLoss())
    for name, row in zip(POISSON_EDGES, range(len(z))):
        loss, _ = model.loss_and_gradients(z[row : row + 1], t[row : row + 1])
        expected = poisson_loss(t[row : row + 1].astype(f64), np.exp(z[row : row + 1].astype(f64)))
        assert loss == pytest.approx(expected, rel=1e-6), name
    # fit reads the same value as its pass loss (in float32, where 3.3e38 still fits).
    model.fit(z[1:2], t[1:2], epochs=1, batch_size=1, verbose=False)
    assert model.epoch_losses() == [pytest.approx(3.3259768e38, rel=1e-6)]


def test_a_forward_pass_that_would_hold_more_than_a_gibibyte_a_row_is_refused_before_it_runs(run_child):
    """A model of a few hundred bytes applying one rectifier 2**20 times: on 200 features each
    row's outputs and gradients need 1.6 GB, and blocks of 1024 rows asked for terabytes. Run
    with the address space capped 4 GiB above the interpreter's."""
    assert run_child("many_applications.py").stdout == (
        "MemoryError: loss_and_gradients needs 1677722400 bytes for each row of X: its forward pass "
        "applies 1048576 layers and keeps each output with its gradient, more than the 1073741824 "
        "bytes it works in (containers shared at many places multiply the applications)\n"
    )
