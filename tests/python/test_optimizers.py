"""SGD's momentum and Nesterov's variant, Adam's constants and scikit-learn's combined
step, checked bit for bit against scikit-learn's own optimizer classes stepping float32
arrays, with the learning rate changed between two fits (the state carries on);
settings out of their ranges refused."""

import pickle

import brevix
import numpy as np
import pytest
from conftest import MT
from sklearn.neural_network._stochastic_optimizers import AdamOptimizer, SGDOptimizer

f32 = np.float32


def widened(value):
    """The double a float32 setting holds: what scikit-learn must compute with to
    see the engine's value."""
    return float(f32(value))


class ReferenceAdam:
    """Adam with the bias corrections applied to the moments, in float32 as the
    engine's default form (scikit-learn has no such form)."""

    def __init__(self, params, learning_rate_init, beta_1, beta_2, epsilon):
        self.learning_rate_init = learning_rate_init
        self.b1, self.b2, self.eps = f32(beta_1), f32(beta_2), f32(epsilon)
        self.t = 0
        self.moments = [[np.zeros_like(p), np.zeros_like(p)] for p in params]

    def update_params(self, params, grads):
        self.t += 1
        # The corrections are worked out in double and rounded once.
        c1 = f32(1.0 - float(self.b1) ** self.t)
        c2 = f32(1.0 - float(self.b2) ** self.t)
        lr = f32(self.learning_rate_init)
        for p, g, state in zip(params, grads, self.moments):
            state[0] = (f32(1) - self.b1) * g + self.b1 * state[0]
            state[1] = (g * g) * (f32(1) - self.b2) + self.b2 * state[1]
            m, v = state
            p -= ((m / c1) * lr) / (np.sqrt(v / c2) + self.eps)


def sgd(params, rate, momentum=0.0, nesterov=False):
    return SGDOptimizer(params, widened(rate), "constant", momentum, nesterov)


def adam(params, rate, beta_1=0.9, beta_2=0.999, epsilon=1e-8, combined_step=False):
    make = AdamOptimizer if combined_step else ReferenceAdam
    return make(params, widened(rate), widened(beta_1), widened(beta_2), widened(epsilon))


def set_rate(optimizer, rate):
    # scikit-learn's Adam recomputes its step from learning_rate_init at every step.
    if isinstance(optimizer, SGDOptimizer):
        optimizer.learning_rate = widened(rate)
    else:
        optimizer.learning_rate_init = widened(rate)


CASES = {
    # case: (engine class, settings, reference, (learning rate, passes) per fit)
    "sgd": ("SGD", {}, sgd, [(0.05, 2), (0.02, 2)]),
    "sgd-momentum": ("SGD", {"momentum": 0.9}, sgd, [(0.05, 3), (0.02, 2)]),
    "sgd-nesterov": ("SGD", {"momentum": 0.9, "nesterov": True}, sgd, [(0.05, 3), (0.02, 2)]),
    "sgd-momentum-1": ("SGD", {"momentum": 1.0, "nesterov": True}, sgd, [(0.01, 2), (0.005, 2)]),
    "adam-settings": ("Adam", {"beta_1": 0.5, "beta_2": 0.9, "epsilon": 1e-4}, adam, [(0.01, 3), (0.003, 2)]),
    "adam-combined": ("Adam", {"combined_step": True}, adam, [(0.01, 3), (0.003, 2)]),
    "adam-combined-settings": (
        "Adam",
        {"beta_1": 0.5, "beta_2": 0.9, "epsilon": 1e-4, "combined_step": True},
        adam,
        [(0.01, 3), (0.003, 2)],
    ),
}


def description(name, samples=6, outputs=3):
    """X is the identity, so every gradient is known exactly: a one-sample batch of
    sample s predicts p = W[s] + b, the loss's gradient is G = (p - y[s]) * 2, the
    weights' gradient is G in row s and zero elsewhere, the bias's is G."""
    engine_class, settings, _, fits = CASES[name]
    rng = np.random.default_rng(5)
    return {
        "weights": rng.uniform(-0.5, 0.5, size=(samples, outputs)).astype(f32),
        "bias": rng.uniform(-0.5, 0.5, size=(1, outputs)).astype(f32),
        "X": np.eye(samples, dtype=f32),
        "y": rng.normal(size=(samples, outputs)).astype(f32),
        "seed": 17,
        "optimizer": engine_class,
        "settings": settings,
        "fits": fits,
    }


def reference_run(name, run):
    """The fits of the description stepped by the reference optimizer, with the tests'
    own generator for the shuffles: weights and bias after each fit."""
    make = CASES[name][2]
    weights, bias = run["weights"].copy(), run["bias"].copy()
    params = [weights, bias]
    optimizer = make(params, run["fits"][0][0], **run["settings"])
    gen = MT(run["seed"])
    results = []
    for rate, epochs in run["fits"]:
        set_rate(optimizer, rate)
        order = list(range(len(run["y"])))  # every fit starts from the samples' own order
        for _ in range(epochs):
            gen.shuffle(order)
            for s in sorted(range(len(order)), key=order.__getitem__):  # sample s at position order[s]
                g = ((weights[s : s + 1] + bias) - run["y"][s : s + 1]) * f32(2)
                g_weights = np.zeros_like(weights)
                g_weights[s] = g[0]
                optimizer.update_params(params, [g_weights, g])
        results.append((weights.copy(), bias.copy()))
    return results


@pytest.mark.parametrize("name", CASES)
def test_optimizers_follow_their_rules_on_every_kernel_variant(tmp_path, run_child, kernel_variant, name):
    run = description(name)
    path = tmp_path / "run.pickle"
    path.write_bytes(pickle.dumps(run))
    result = run_child("optimizer_steps.py", path, env={"BREVIX_KERNELS": kernel_variant})
    trained = pickle.loads(bytes.fromhex(result.stdout))
    expected = reference_run(name, run)
    assert len(trained) == len(expected) == 2
    for fit, ((weights, bias), (ref_weights, ref_bias)) in enumerate(zip(trained, expected)):
        assert weights.tobytes() == ref_weights.tobytes(), f"weights after fit {fit}"
        assert bias.tobytes() == ref_bias.tobytes(), f"bias after fit {fit}"
    assert not np.array_equal(expected[0][0], expected[1][0])


TINY = float(np.finfo(f32).smallest_subnormal)
SMALLEST_NORMAL = float(np.finfo(f32).smallest_normal)
BELOW_ONE = float(np.nextafter(f32(1), f32(0)))
ACCEPTED = {
    "momentum-0": lambda: brevix.SGD(momentum=0.0, nesterov=True),
    "momentum-1": lambda: brevix.SGD(momentum=1.0),
    "betas-0": lambda: brevix.Adam(beta_1=0.0, beta_2=0.0),
    "betas-below-1": lambda: brevix.Adam(beta_1=BELOW_ONE, beta_2=BELOW_ONE),
    "epsilon-smallest": lambda: brevix.Adam(epsilon=SMALLEST_NORMAL),
    "epsilon-largest": lambda: brevix.Adam(epsilon=float(np.finfo(f32).max)),
}

REFUSED = {
    # case: (call, exception, message)
    "momentum-negative": (
        lambda: brevix.SGD(momentum=-0.1),
        ValueError,
        "momentum must be in [0, 1], got -0.1",
    ),
    "momentum-above-1": (
        lambda: brevix.SGD(momentum=1.0000001),
        ValueError,
        "SGD momentum must be in [0, 1], got 1.0000001",
    ),
    "momentum-nan": (lambda: brevix.SGD(momentum=float("nan")), ValueError, "got nan"),
    "beta-1-is-1": (
        lambda: brevix.Adam(beta_1=1.0),
        ValueError,
        "beta_1 must be in [0, 1) as a float32, got 1",
    ),
    # 0.99999999 is 1 in float32.
    "beta-2-rounds-to-1": (lambda: brevix.Adam(beta_2=0.99999999), ValueError, "beta_2 must be in [0, 1)"),
    "beta-2-nan": (lambda: brevix.Adam(beta_2=float("nan")), ValueError, "beta_2 must be in [0, 1)"),
    "epsilon-0": (lambda: brevix.Adam(epsilon=0.0), ValueError, "Adam epsilon must be positive and finite"),
    "epsilon-underflows": (
        lambda: brevix.Adam(epsilon=1e-50),
        ValueError,
        "epsilon must be positive and finite as a float32, got 0",
    ),
    "epsilon-inf": (lambda: brevix.Adam(epsilon=float("inf")), ValueError, "got inf"),
    # Training flushes subnormals to zero, where epsilon would act as 0.
    "epsilon-subnormal": (
        lambda: brevix.Adam(epsilon=1e-40),
        ValueError,
        "Adam epsilon must be at least 1.1754944e-38, the smallest normal float32 (training flushes smaller "
        "values to zero), got 1e-40",
    ),
    "epsilon-smallest-subnormal": (lambda: brevix.Adam(epsilon=TINY), ValueError, "got 1e-45"),
    "momentum-by-position": (
        lambda: brevix.SGD(0.1, 0.9),
        TypeError,
        "SGD() takes at most 1 argument by position, got 2; the others go by keyword. "
        "Call it as SGD(learning_rate=0.01, *, momentum=0.0, nesterov=False, clip_norm=None, schedule=None).",
    ),
    "combined-step-str": (
        lambda: brevix.Adam(combined_step="yes"),
        TypeError,
        "Adam(): combined_step must be True or False, got str 'yes'.",
    ),
    "rate-missing": (
        lambda: brevix.Adam().set_learning_rate(),
        TypeError,
        "Adam.set_learning_rate() is missing value (float).",
    ),
    "rate-str": (
        lambda: brevix.SGD().set_learning_rate("0.1"),
        TypeError,
        "SGD.set_learning_rate(): value must be a number (float), got str '0.1'.",
    ),
}


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_settings_at_the_ends_of_their_ranges_are_taken(make):
    optimizer = make()
    assert pickle.loads(pickle.dumps(optimizer)).__getstate__() == optimizer.__getstate__()


@pytest.mark.parametrize("call, exception, message", REFUSED.values(), ids=REFUSED.keys())
def test_settings_out_of_range_are_refused_by_name(call, exception, message):
    with pytest.raises(exception) as refused:
        call()
    assert message in str(refused.value)


# Taken: zero (1e-50 is 0 as float32) up to the largest float32; refused: negative, infinite
# (1e39 is infinite as float32) and NaN.
RATES_TAKEN = (0.0, 1e-50, np.float32(0.25), 3, float(np.finfo(f32).max))
RATES_REFUSED = {-1.0: "-1", -TINY: "-1e-45", float("inf"): "inf", 1e39: "inf", float("nan"): "nan"}


@pytest.mark.parametrize("optimizer", ["SGD", "Adam"])
def test_learning_rates_are_finite_and_not_negative_in_constructors_and_setters(optimizer):
    make = getattr(brevix, optimizer)
    for rate in RATES_TAKEN:
        assert make(rate).get_learning_rate() == f32(rate)
        trained = make(0.5)
        trained.set_learning_rate(rate)
        assert trained.get_learning_rate() == f32(rate)
    rule = "learning_rate must be finite and not negative as a float32, got "
    for rate, shown in RATES_REFUSED.items():
        with pytest.raises(ValueError, match=f"^{optimizer} {rule}{shown}$"):
            make(rate)
        kept = make(0.5)
        with pytest.raises(ValueError, match=f"^{rule}{shown}$"):
            kept.set_learning_rate(rate)
        assert kept.get_learning_rate() == 0.5


def test_penalty_strengths_are_finite_and_not_negative():
    for strength in RATES_TAKEN:
        assert brevix.L2Regularizer(strength).__getstate__() == (1, f32(strength))
    for strength, shown in RATES_REFUSED.items():
        with pytest.raises(
            ValueError, match=f"^L2Regularizer l2 must be finite and not negative as a float32, got {shown}$"
        ):
            brevix.L2Regularizer(strength, per_sample=True)
