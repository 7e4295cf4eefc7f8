"""Training checked against a NumPy model of the same computation.

The reference below repeats every step of a fit in float32 with the tests' own
generator: initial weights, per-pass shuffles, batches, forward and backward rules,
losses, the L2 penalty, the optimizer updates, the epoch loss, the progress schedule
and early stopping. Only the order of additions inside sums and products may differ
from the engine, hence the 1e-4 relative tolerance on losses and predictions.
"""

import math

import brevix
import numpy as np
import pytest

f32 = np.float32


# ---- reference layers ---------------------------------------------------------


class RefDense:
    def __init__(self, gen, n_in, n_out):
        self.params = [gen.glorot(n_in, n_out), np.zeros((1, n_out), dtype=f32)]
        self.grads = []

    def forward(self, x):
        self.x = x
        weights, bias = self.params
        return x @ weights + bias

    def backward(self, g):
        weights, _ = self.params
        self.grads = [self.x.T @ g, g.sum(axis=0, keepdims=True)]
        return g @ weights.T


class RefReLU:
    params = grads = ()

    def forward(self, x):
        self.x = x
        return np.where(x < 0, f32(0), x)

    def backward(self, g):
        return np.where(self.x > 0, g, f32(0))


class RefLeakyReLU:
    params = grads = ()

    def __init__(self, alpha):
        self.alpha = f32(alpha)

    def forward(self, x):
        self.x = x
        return np.where(x > 0, x, self.alpha * x)

    def backward(self, g):
        return np.where(self.x > 0, g, self.alpha * g)


# ---- reference losses: (batch loss, gradient of the prediction) ---------------


def ref_mse(p, t):
    n = f32(p.shape[0])
    d = p - t
    return f32(np.sum(d * d, dtype=f32) / n), (d * f32(2)) / n


def ref_softmax_cross_entropy(z, t):
    n = f32(z.shape[0])
    shifted = z - z.max(axis=1, keepdims=True)
    exps = np.exp(shifted)
    sums = exps.sum(axis=1, keepdims=True, dtype=f32)
    loss = -np.sum((shifted - np.log(sums)) * t, dtype=f32) / n
    return f32(loss), (exps / sums - t) / n


# ---- reference optimizers -------------------------------------------------------


class RefSGD:
    def __init__(self, lr):
        self.lr = f32(lr)

    def step(self, params, grads):
        for p, g in zip(params, grads):
            p -= g * self.lr


class RefAdam:
    b1, b2, eps = f32(0.9), f32(0.999), f32(1e-8)

    def __init__(self, lr):
        self.lr = f32(lr)
        self.t = 0
        self.moments = None

    def step(self, params, grads):
        if self.moments is None:
            self.moments = [[np.zeros_like(p), np.zeros_like(p)] for p in params]
        self.t += 1
        # The bias corrections are worked out in double and rounded once.
        c1 = f32(1.0 - float(self.b1) ** self.t)
        c2 = f32(1.0 - float(self.b2) ** self.t)
        keep1, keep2 = f32(1) - self.b1, f32(1) - self.b2
        for p, g, state in zip(params, grads, self.moments):
            state[0] = keep1 * g + self.b1 * state[0]
            state[1] = (g * g) * keep2 + self.b2 * state[1]
            m, v = state
            p -= ((m / c1) * self.lr) / (np.sqrt(v / c2) + self.eps)


def ref_fit(layers, optimizer, loss_fn, l2, X, y, gen, epochs, batch_size, tol, n_iter_no_change):
    """Returns the progress lines a verbose fit prints, as (epoch, loss), and the
    smallest distance of an early-stopping decision from its threshold."""
    n = len(X)
    order = list(range(n))
    best = f32(np.inf)
    no_improvement = 0
    printed = []
    closest_call = np.inf
    report_every = max(1, epochs // 10)
    for epoch in range(epochs):
        gen.shuffle(order)
        X_pass, y_pass = np.empty_like(X), np.empty_like(y)
        X_pass[order] = X  # sample k goes to row order[k]
        y_pass[order] = y

        loss_sum = f32(0)
        batches = 0
        for start in range(0, n, batch_size):
            out = X_pass[start : start + batch_size]
            target = y_pass[start : start + batch_size]
            for layer in layers:
                out = layer.forward(out)
            batch_loss, g = loss_fn(out, target)
            for layer in reversed(layers):
                g = layer.backward(g)
            params = [p for layer in layers for p in layer.params]
            grads = [grad for layer in layers for grad in layer.grads]
            loss_sum = f32(loss_sum + batch_loss)
            if l2 is not None:
                penalty = f32(0)
                for p, grad in zip(params, grads):
                    penalty = f32(penalty + (l2 * f32(0.5)) * np.sum(p * p, dtype=f32))
                    grad[...] = p * l2 + grad
                loss_sum = f32(loss_sum + penalty)
            optimizer.step(params, grads)
            batches += 1

        epoch_loss = f32(loss_sum / f32(batches))
        if epoch % report_every == 0 or epoch == epochs - 1:
            printed.append((epoch, epoch_loss))
        gain = f32(best - epoch_loss)
        if math.isfinite(gain):
            closest_call = min(
                closest_call, abs(float(gain) - float(tol)) / max(abs(float(epoch_loss)), 1e-6)
            )
        if gain > tol:
            best = epoch_loss
            no_improvement = 0
        else:
            no_improvement += 1
            if no_improvement >= n_iter_no_change:
                break
    return printed, closest_call


def ref_predict(layers, X):
    for layer in layers:
        X = layer.forward(X)
    return X


# ---- building both sides from one description -----------------------------------
# A network is a list of ("dense", in, out), ("relu",), ("leaky", alpha) and
# ("nest", [...]); layers are built in list order, so both sides draw the same weights.


def build_engine(description):
    built = []
    for kind, *args in description:
        if kind == "dense":
            built.append(brevix.DenseLayer(*args))
        elif kind == "relu":
            built.append(brevix.ReLULayer())
        elif kind == "leaky":
            built.append(brevix.LeakyReLULayer(args[0]))
        else:
            nested = brevix.Sequential()
            for layer in build_engine(args[0]):
                nested.add(layer)
            built.append(nested)
    return built


def build_reference(description, gen):
    built = []
    for kind, *args in description:
        if kind == "dense":
            built.append(RefDense(gen, *args))
        elif kind == "relu":
            built.append(RefReLU())
        elif kind == "leaky":
            built.append(RefLeakyReLU(args[0]))
        else:
            built.extend(build_reference(args[0], gen))
    return built


def io_widths(layers):
    weights = [layer.params[0] for layer in layers if isinstance(layer, RefDense)]
    return weights[0].shape[0], weights[-1].shape[1]


def make_data(seed, n, n_in, n_out, loss):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_in)).astype(f32)
    if loss == "mse":
        y = rng.normal(size=(n, n_out)).astype(f32)
    elif loss == "onehot":
        y = np.eye(n_out, dtype=f32)[rng.integers(0, n_out, size=n)]
    else:  # soft labels
        w = rng.random(size=(n, n_out)).astype(f32)
        y = (w / w.sum(axis=1, keepdims=True)).astype(f32)
    return X, y


CASES = {
    "sgd-mse-relu-remainder": dict(
        net=[("dense", 3, 6), ("relu",), ("dense", 6, 2)],
        loss="mse",
        opt=("sgd", 0.05),
        l2=None,
        n=13,
        batch=4,
        epochs=8,
    ),
    "adam-onehot-leaky-l2": dict(
        net=[("dense", 4, 8), ("leaky", 0.1), ("dense", 8, 3)],
        loss="onehot",
        opt=("adam", 0.01),
        l2=0.01,
        n=11,
        batch=3,
        epochs=6,
    ),
    "sgd-soft-labels-l2": dict(
        net=[("dense", 3, 5), ("relu",), ("dense", 5, 4)],
        loss="soft",
        opt=("sgd", 0.1),
        l2=0.001,
        n=12,
        batch=5,
        epochs=5,
    ),
    "adam-mse-nested": dict(
        net=[
            ("nest", [("dense", 2, 4), ("leaky", 0.3)]),
            ("nest", [("nest", [("dense", 4, 4)]), ("relu",)]),
            ("dense", 4, 1),
        ],
        loss="mse",
        opt=("adam", 0.005),
        l2=None,
        n=10,
        batch=7,
        epochs=7,
    ),
    "adam-mse-l2-single-samples": dict(
        net=[("dense", 3, 3), ("leaky", 0.05), ("dense", 3, 2)],
        loss="mse",
        opt=("adam", 0.02),
        l2=0.05,
        n=6,
        batch=1,
        epochs=4,
    ),
    "sgd-onehot-one-batch-25-passes": dict(
        net=[("dense", 2, 4), ("relu",), ("dense", 4, 2)],
        loss="onehot",
        opt=("sgd", 0.2),
        l2=None,
        n=9,
        batch=32,
        epochs=25,
        tol=-1.0,
    ),
    "sgd-mse-stops-early": dict(
        net=[("dense", 2, 3), ("relu",), ("dense", 3, 1)],
        loss="mse",
        opt=("sgd", 0.02),
        l2=None,
        n=10,
        batch=4,
        epochs=19,
        tol=0.02,
        patience=3,
        stops_early=True,
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("seed", [3, 2718])
def test_fit_matches_reference(case, seed, mt, progress):
    gen = mt(seed)
    layers = build_reference(case["net"], gen)
    n_in, n_out = io_widths(layers)
    X, y = make_data(seed, case["n"], n_in, n_out, case["loss"])
    tol = case.get("tol", 1e-4)
    patience = case.get("patience", 10)
    kind, lr = case["opt"]

    brevix.set_seed(seed)
    model = brevix.Model()
    for layer in build_engine(case["net"]):
        model.add(layer)
    optimizer = brevix.SGD(lr) if kind == "sgd" else brevix.Adam(lr)
    loss = brevix.MSELoss() if case["loss"] == "mse" else brevix.SoftmaxCrossEntropyLoss()
    regularizer = None if case["l2"] is None else brevix.L2Regularizer(case["l2"])
    model.compile(optimizer, loss, regularizer)
    model.fit(X, y, epochs=case["epochs"], batch_size=case["batch"], tol=tol, n_iter_no_change=patience)
    printed = progress()

    expected, closest_call = ref_fit(
        layers,
        RefSGD(lr) if kind == "sgd" else RefAdam(lr),
        ref_mse if case["loss"] == "mse" else ref_softmax_cross_entropy,
        None if case["l2"] is None else f32(case["l2"]),
        X,
        y,
        gen,
        case["epochs"],
        case["batch"],
        f32(tol),
        patience,
    )
    # The case must not hinge on a stopping decision closer to its threshold than
    # the tolerance the losses are compared with.
    assert closest_call > 1e-4
    assert (expected[-1][0] < case["epochs"] - 1) == case.get("stops_early", False)

    assert [epoch for epoch, _ in printed] == [epoch for epoch, _ in expected]
    np.testing.assert_allclose(
        [float(text) for _, text in printed], [loss for _, loss in expected], rtol=1e-4, atol=1e-6
    )
    probe = np.concatenate([X, make_data(seed + 1, 5, n_in, n_out, "mse")[0]])
    np.testing.assert_allclose(model.predict(probe), ref_predict(layers, probe), rtol=1e-4, atol=1e-5)


def test_second_fit_continues_from_the_first(mt, progress):
    # Adam's step count and moments and the generator carry over from one fit to
    # the next; the sample order starts again from 0..n-1.
    net = [("dense", 3, 4), ("relu",), ("dense", 4, 2)]
    X, y = make_data(5, 8, 3, 2, "mse")
    brevix.set_seed(5)
    model = brevix.Model()
    for layer in build_engine(net):
        model.add(layer)
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    model.fit(X, y, epochs=3, batch_size=3, tol=-1.0, verbose=False)
    model.fit(X, y, epochs=4, batch_size=3, tol=-1.0)
    printed = progress()

    gen = mt(5)
    layers = build_reference(net, gen)
    adam = RefAdam(0.01)
    ref_fit(layers, adam, ref_mse, None, X, y, gen, 3, 3, f32(-1.0), 10)
    expected, _ = ref_fit(layers, adam, ref_mse, None, X, y, gen, 4, 3, f32(-1.0), 10)

    assert [epoch for epoch, _ in printed] == [0, 1, 2, 3]
    np.testing.assert_allclose(
        [float(t) for _, t in printed], [loss for _, loss in expected], rtol=1e-4, atol=1e-6
    )
    np.testing.assert_allclose(model.predict(X), ref_predict(layers, X), rtol=1e-4, atol=1e-5)


def test_shuffle_rejection_costs_a_draw(mt):
    # With seed 73 the first pass over 20000 samples meets one draw in the
    # incomplete top bucket of uniform_index; that draw is rejected and redrawn,
    # which shows in where the generator stands after the pass.
    n = 20000
    gen = mt(73)
    gen.shuffle(list(range(n)))
    assert gen.draws == n  # n - 1 accepted draws and one rejected

    brevix.set_seed(73)
    model = brevix.Model()
    model.compile(brevix.SGD(), brevix.MSELoss())
    X = np.zeros((n, 1), dtype=f32)
    model.fit(X, X, epochs=1, batch_size=n, verbose=False)
    assert brevix.DenseLayer(3, 3).get_weights().tobytes() == gen.glorot(3, 3).tobytes()


def stacked_model(late, compile_first):
    """Dense-ReLU inside a Sequential, then a second Dense; with compile_first the
    second Dense joins after compile, into the model itself or into the Sequential."""
    brevix.set_seed(8)
    first, second = brevix.DenseLayer(3, 4), brevix.DenseLayer(4, 2)
    inner = brevix.Sequential()
    inner.add(first)
    inner.add(brevix.ReLULayer())
    model = brevix.Model()
    model.add(inner)
    add_second = model.add if late == "model" else inner.add
    if not compile_first:
        add_second(second)
    model.compile(brevix.SGD(0.1), brevix.MSELoss())
    if compile_first:
        add_second(second)
    return model, second


@pytest.mark.parametrize("late", ["model", "nested"])
def test_layers_added_after_compile_are_trained(late):
    X, y = make_data(8, 12, 3, 2, "mse")
    results = []
    for compile_first in (False, True):
        model, second = stacked_model(late, compile_first)
        before = second.get_weights()
        model.fit(X, y, epochs=3, batch_size=5, verbose=False)
        assert not np.array_equal(second.get_weights(), before)
        results.append(model.predict(X))
    np.testing.assert_array_equal(results[1], results[0])


def test_optimizer_shared_by_two_models_trains_each():
    # SGD keeps no state, so compiling the same one into a second model must not
    # change what the first one learns.
    X, y = make_data(4, 12, 3, 2, "mse")
    results = []
    for share in (False, True):
        brevix.set_seed(4)
        model, other = brevix.Model(), brevix.Model()
        model.add(brevix.DenseLayer(3, 2))
        other.add(brevix.DenseLayer(3, 2))
        sgd = brevix.SGD(0.1)
        model.compile(sgd, brevix.MSELoss())
        other.compile(sgd if share else brevix.SGD(0.1), brevix.MSELoss())
        model.fit(X, y, epochs=3, batch_size=5, verbose=False)
        results.append(model.predict(X))
    np.testing.assert_array_equal(results[1], results[0])
