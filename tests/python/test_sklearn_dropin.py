"""brevix_sklearn as a drop-in for scikit-learn's MLPClassifier and MLPRegressor: the
parameters it honours and those it refuses, the fitted attributes, early stopping, warm
starts, partial_fit, the convergence warning, and fits that fail."""

import math
import warnings

import brevix
import numpy as np
import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier as ScikitLearnMLPClassifier

f32 = np.float32
INT32_MAX = 2**31 - 1

# Fits of a few passes on purpose; the warning is tested on its own below.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def features(rows=60, columns=5, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, columns))


X5 = features()
LABELS = np.random.default_rng(1).choice(np.array(["emu", "cat", "dog"]), size=60)
TARGETS = np.sin(X5 @ np.linspace(-1.0, 1.0, 5))


def digits(rows=600):
    X, y = load_digits(return_X_y=True)
    return (X[:rows] / 16.0).astype(f32), y[:rows]


def fit_data(estimator):
    return (X5, LABELS) if isinstance(estimator, MLPClassifier) else (X5, TARGETS)


def hand_built(widths, seed, activation=brevix.ReLULayer):
    """A network of DenseLayers with activations between them, built after set_seed(seed)."""
    brevix.set_seed(seed)
    model = brevix.Model()
    for index, (n_in, n_out) in enumerate(zip(widths, widths[1:])):
        if index > 0:
            model.add(activation())
        model.add(brevix.DenseLayer(n_in, n_out))
    return model


def one_hot(labels):
    return (labels[:, None] == np.unique(labels)).astype(f32)


def fitted_attributes(estimator):
    return {name: value for name, value in vars(estimator).items() if name.endswith("_")}


# ---- parameters ------------------------------------------------------------------------

NOT_SUPPORTED = "is not supported by brevix: "

# Each case: the estimator with values scikit-learn takes, and brevix's whole message.
REFUSED = [
    (
        MLPClassifier(activation="tanh"),
        "activation='tanh' " + NOT_SUPPORTED + "it supports 'relu' and 'leaky_relu'.",
    ),
    (
        MLPRegressor(activation="logistic"),
        "activation='logistic' " + NOT_SUPPORTED + "it supports 'relu' and",
    ),
    (
        MLPClassifier(activation="identity"),
        "activation='identity' " + NOT_SUPPORTED + "it supports 'relu' and",
    ),
    (MLPRegressor(solver="lbfgs"), "solver='lbfgs' " + NOT_SUPPORTED + "it supports 'adam' and 'sgd'."),
    (
        MLPClassifier(solver="sgd"),
        "momentum=0.9 " + NOT_SUPPORTED + "its 'sgd' solver has no momentum; set momentum=0.",
    ),
    (
        MLPRegressor(solver="sgd", momentum=0.0, learning_rate="invscaling"),
        "learning_rate='invscaling' " + NOT_SUPPORTED + "its learning rate is constant; use 'constant'.",
    ),
    (
        MLPClassifier(solver="sgd", momentum=0.0, learning_rate="adaptive"),
        "learning_rate='adaptive' " + NOT_SUPPORTED + "its learning rate is constant; use 'constant'.",
    ),
    (MLPClassifier(beta_1=0.8), "beta_1=0.8 " + NOT_SUPPORTED + "its Adam uses the constant beta_1=0.9."),
    # The next float32 above the engine's constant.
    (
        MLPClassifier(beta_1=float(np.nextafter(f32(0.9), f32(1)))),
        "beta_1=0.9000000357627869 " + NOT_SUPPORTED + "its Adam uses the constant beta_1=0.9.",
    ),
    (MLPRegressor(beta_2=0.99), "beta_2=0.99 " + NOT_SUPPORTED + "its Adam uses the constant beta_2=0.999."),
    (
        MLPRegressor(epsilon=1e-7),
        "epsilon=1e-07 " + NOT_SUPPORTED + "its Adam uses the constant epsilon=1e-08.",
    ),
    (
        MLPClassifier(shuffle=False),
        "shuffle=False " + NOT_SUPPORTED + "it shuffles the samples before every pass; use shuffle=True.",
    ),
    (MLPRegressor(loss="poisson"), "loss='poisson' " + NOT_SUPPORTED + "it supports 'squared_error'."),
    (
        MLPClassifier(max_iter=2**31),
        "max_iter=2147483648 " + NOT_SUPPORTED + "it runs at most 2147483647 passes.",
    ),
    (
        MLPRegressor(hidden_layer_sizes=(2**31,)),
        "hidden_layer_sizes=(2147483648,) " + NOT_SUPPORTED + "a layer is at most 2147483647 wide.",
    ),
    (
        MLPClassifier(hidden_layer_sizes=[4, 2**30]),
        "hidden_layer_sizes=[4, 1073741824] "
        + NOT_SUPPORTED
        + "a layer holds at most 2147483647 weights, and 4 inputs x 1073741824 outputs are more.",
    ),
    (
        MLPRegressor(hidden_layer_sizes=INT32_MAX),
        "hidden_layer_sizes=2147483647 "
        + NOT_SUPPORTED
        + "a layer holds at most 2147483647 weights, and 5 inputs x 2147483647 outputs are more.",
    ),
]


@pytest.mark.parametrize("method", ["fit", "partial_fit"])
@pytest.mark.parametrize("estimator, message", REFUSED, ids=[m.split(" ")[0] for _, m in REFUSED])
def test_what_brevix_cannot_do_is_refused_by_name(estimator, message, method, mt):
    X, y = fit_data(estimator)
    extra = (
        {"classes": np.unique(LABELS)}
        if method == "partial_fit" and isinstance(estimator, MLPClassifier)
        else {}
    )
    brevix.set_seed(5)
    with pytest.raises(ValueError) as raised:
        getattr(estimator, method)(X, y, **extra)
    assert str(raised.value).startswith(message)
    assert fitted_attributes(estimator) == {}
    # Refused before anything was drawn from the generator.
    np.testing.assert_array_equal(brevix.DenseLayer(3, 2).get_weights(), mt(5).glorot(3, 2))


@pytest.mark.parametrize("estimator", [MLPClassifier(), MLPRegressor()], ids=["classifier", "regressor"])
@pytest.mark.parametrize("weights", [np.ones(60), [1.0] * 60])
def test_sample_weight_other_than_none_is_refused(estimator, weights):
    with pytest.raises(
        ValueError, match=r"^sample_weight \((an array of shape \(60,\)|list)\) " + NOT_SUPPORTED
    ):
        estimator.fit(*fit_data(estimator), sample_weight=weights)
    estimator.set_params(max_iter=1).fit(*fit_data(estimator), sample_weight=None)


def test_layer_size_limit_sits_at_the_engines_element_count():
    check = MLPRegressor(hidden_layer_sizes=INT32_MAX)._check_engine_limits
    check([1, INT32_MAX, 1])  # exactly at the limit: accepted (building it is another matter)
    with pytest.raises(ValueError, match="2 inputs x 2147483647 outputs are more"):
        check([2, INT32_MAX, 1])


# Settings scikit-learn takes and ignores in this configuration (as it does): the same bits as without them.
IGNORED_AS_IN_SCIKIT_LEARN = [
    {"momentum": 0.5, "nesterovs_momentum": False},  # Adam has no momentum
    {"learning_rate": "adaptive", "power_t": 2.0},  # schedules are for sgd
    {"max_fun": 7},  # lbfgs only
    {"beta_1": f32(0.9), "beta_2": f32(0.999), "epsilon": f32(1e-8)},  # equal in the engine's precision
    {"validation_fraction": 0.5},  # without early stopping
]


@pytest.mark.parametrize("settings", IGNORED_AS_IN_SCIKIT_LEARN)
def test_settings_that_do_not_apply_change_nothing(settings):
    plain = MLPClassifier(hidden_layer_sizes=(6,), max_iter=4, random_state=2).fit(X5, LABELS)
    ignored = MLPClassifier(hidden_layer_sizes=(6,), max_iter=4, random_state=2, **settings).fit(X5, LABELS)
    assert ignored.predict_proba(X5).tobytes() == plain.predict_proba(X5).tobytes()


def test_sgd_ignores_adams_constants():
    sgd = {"solver": "sgd", "momentum": 0.0, "hidden_layer_sizes": (6,), "max_iter": 4, "random_state": 2}
    plain = MLPRegressor(**sgd).fit(X5, TARGETS)
    ignored = MLPRegressor(beta_1=0.5, epsilon=1.0, **sgd).fit(X5, TARGETS)
    assert ignored.predict(X5).tobytes() == plain.predict(X5).tobytes()


# rows, batch_size, the batch the engine gets
BATCHES = [(60, "auto", 60), (250, "auto", 200), (60, 60, 60), (60, 17, 17)]


@pytest.mark.parametrize("rows, batch_size, engine_batch", BATCHES)
def test_batch_size_and_alpha_reach_the_engine(rows, batch_size, engine_batch):
    X, y = features(rows), np.arange(rows) % 3
    estimator = MLPClassifier(
        hidden_layer_sizes=(4,), batch_size=batch_size, alpha=0.01, max_iter=3, random_state=8
    )
    estimator.fit(X, y)
    model = hand_built([5, 4, 3], 8)
    model.compile(
        brevix.Adam(), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(l2=0.01 / engine_batch)
    )
    model.fit(X, one_hot(y), 3, batch_size=engine_batch, verbose=False)
    assert estimator.model_.predict(X).tobytes() == model.predict(X).tobytes()


def test_batch_size_beyond_the_samples_is_clipped_with_scikit_learns_warning():
    with pytest.warns(UserWarning, match="It is going to be clipped"):
        clipped = MLPRegressor(hidden_layer_sizes=(4,), batch_size=61, max_iter=2, random_state=1).fit(
            X5, TARGETS
        )
    whole = MLPRegressor(hidden_layer_sizes=(4,), batch_size=60, max_iter=2, random_state=1).fit(X5, TARGETS)
    assert clipped.predict(X5).tobytes() == whole.predict(X5).tobytes()


def test_a_random_state_instance_seeds_with_the_seed_it_draws():
    drawn = int(np.random.RandomState(7).randint(0, 2**32, dtype=np.int64))
    given = MLPRegressor(hidden_layer_sizes=(4,), max_iter=2, random_state=np.random.RandomState(7))
    seeded = MLPRegressor(hidden_layer_sizes=(4,), max_iter=2, random_state=drawn)
    assert given.fit(X5, TARGETS).predict(X5).tobytes() == seeded.fit(X5, TARGETS).predict(X5).tobytes()


# ---- fitted attributes ----------------------------------------------------------------


@pytest.mark.parametrize(
    "estimator, y, outputs, activation",
    [
        (MLPClassifier(hidden_layer_sizes=(6, 4)), LABELS, 3, "softmax"),
        # Two classes train two softmax outputs, where scikit-learn trains one logistic output.
        (MLPClassifier(hidden_layer_sizes=(6, 4)), np.arange(60) % 2, 2, "softmax"),
        (MLPRegressor(hidden_layer_sizes=[6, 4]), TARGETS, 1, "identity"),
        (MLPRegressor(hidden_layer_sizes=[6, 4]), TARGETS[:, None], 1, "identity"),
        (MLPRegressor(hidden_layer_sizes=[6, 4]), np.c_[TARGETS, -TARGETS], 2, "identity"),
    ],
    ids=["three-classes", "two-classes", "1-D-target", "column-target", "two-targets"],
)
def test_fitted_attributes_have_scikit_learns_meaning_and_shapes(estimator, y, outputs, activation):
    estimator.set_params(max_iter=7, batch_size=16, random_state=0).fit(X5, y)
    assert (estimator.n_layers_, estimator.n_outputs_, estimator.out_activation_) == (4, outputs, activation)
    assert [w.shape for w in estimator.coefs_] == [(5, 6), (6, 4), (4, outputs)]
    assert [b.shape for b in estimator.intercepts_] == [(6,), (4,), (outputs,)]
    dense = [layer for layer in estimator.model_.__getstate__()[1] if isinstance(layer, brevix.DenseLayer)]
    for weights, bias, layer in zip(estimator.coefs_, estimator.intercepts_, dense):
        np.testing.assert_array_equal(weights, layer.get_weights())
        np.testing.assert_array_equal(bias, layer.get_bias().ravel())
        with pytest.raises(ValueError, match="read-only"):
            weights[0, 0] = 1.0
    assert estimator.loss_curve_ == estimator.model_.epoch_losses()
    assert estimator.n_iter_ == len(estimator.loss_curve_) == 7
    assert estimator.loss_ == estimator.loss_curve_[-1]
    assert estimator.best_loss_ == min(estimator.loss_curve_)
    assert estimator.validation_scores_ is None and estimator.best_validation_score_ is None
    assert estimator.t_ == 7 * 60
    assert estimator.n_features_in_ == 5
    predicted = estimator.predict(X5)
    assert predicted.shape == ((60,) if outputs == 1 or isinstance(estimator, MLPClassifier) else (60, 2))


# ---- the training loss without early stopping: the engine's rule --------------------------

# A tol of 1e9 lets only the first pass improve, so with n_iter_no_change=2 the engine stops after the third.
CONVERGENCE = [
    ({"max_iter": 2}, 2, True),
    ({"max_iter": 3}, 3, False),  # stops at the last pass allowed: converged
    ({"max_iter": 4}, 3, False),
    ({"max_iter": 5, "n_iter_no_change": np.inf}, 5, True),
    ({"max_iter": 3, "early_stopping": True, "tol": 1.0}, 3, True),
    # With a tol of 1 on the validation score no pass improves: the fourth is the third in a row, and stops.
    ({"max_iter": 4, "early_stopping": True, "tol": 1.0}, 4, False),
]


@pytest.mark.filterwarnings("error::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("settings, passes, warned", CONVERGENCE)
def test_convergence_warning_when_max_iter_ends_training(settings, passes, warned):
    estimator = MLPClassifier(hidden_layer_sizes=(4,), tol=1e9, n_iter_no_change=2, random_state=0)
    estimator.set_params(**settings)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        estimator.fit(X5, LABELS)
    messages = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
    expected = (
        f"Stochastic Optimizer: Maximum iterations ({settings['max_iter']}) reached and the optimization"
    )
    assert [m.startswith(expected) for m in messages] == ([True] if warned else [])
    assert estimator.n_iter_ == passes


# ---- early stopping -------------------------------------------------------------------


def stopping_pass(scores, tol, n_iter_no_change):
    """The number of passes after which scikit-learn's rule stops training, or None: a pass whose
    score is below the best so far plus tol counts, and more than n_iter_no_change in a row stop it."""
    best, count = -np.inf, 0
    for index, score in enumerate(scores):
        count = count + 1 if score < best + tol else 0
        best = max(best, score)
        if count > n_iter_no_change:
            return index + 1
    return None


def test_stopping_rule_is_scikit_learns():
    X, y = digits()
    # scikit-learn's own run, as the reference for the rule written out above.
    reference = ScikitLearnMLPClassifier((16,), early_stopping=True, n_iter_no_change=3, random_state=0)
    reference.fit(X, y)
    assert stopping_pass(reference.validation_scores_, 1e-4, 3) == reference.n_iter_ < 200
    ours = MLPClassifier((16,), early_stopping=True, n_iter_no_change=3, random_state=0).fit(X, y)
    assert stopping_pass(ours.validation_scores_, 1e-4, 3) == ours.n_iter_ < 200
    assert ours.best_validation_score_ == max(ours.validation_scores_)
    assert ours.best_loss_ is None and len(ours.loss_curve_) == ours.n_iter_


@pytest.mark.parametrize(
    "estimator, y, validation_fraction",
    [
        (MLPClassifier((16,)), None, 0.1),
        (MLPRegressor(hidden_layer_sizes=(16,)), "regression", 0.25),
    ],
    ids=["classifier-accuracy", "regressor-r2"],
)
def test_early_stopping_keeps_the_best_pass(estimator, y, validation_fraction):
    """Against one-pass fits of a hand-built network on scikit-learn's split, scored by NumPy."""
    X, labels = digits(500)
    classify = y is None
    targets = one_hot(labels) if classify else np.c_[np.sin(X[:, 20] * 3), X[:, 30] - X[:, 40]].astype(f32)
    estimator.set_params(
        early_stopping=True,
        validation_fraction=validation_fraction,
        tol=0.0,
        n_iter_no_change=2,
        batch_size=32,
        alpha=0.0,
        learning_rate_init=0.01,
        max_iter=80,
        random_state=5,
    )
    estimator.fit(X, labels if classify else targets)

    truth = labels if classify else targets.astype(np.float64)
    X_train, X_val, T_train, _, _, truth_val = train_test_split(
        X, targets, truth, test_size=validation_fraction, random_state=5, stratify=truth if classify else None
    )
    model = hand_built([64, 16, targets.shape[1]], 5)
    model.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss() if classify else brevix.MSELoss())
    losses, scores, outputs = [], [], []
    for _ in range(estimator.n_iter_):
        model.fit(X_train, T_train, 1, batch_size=32, verbose=False)
        losses.append(model.epoch_losses()[0])
        predicted = model.predict(X_val).astype(np.float64)
        if classify:
            scores.append(np.mean(np.unique(labels)[predicted.argmax(axis=1)] == truth_val))
        else:
            residual = ((truth_val - predicted) ** 2).sum(axis=0)
            spread = ((truth_val - truth_val.mean(axis=0)) ** 2).sum(axis=0)
            scores.append(np.mean(1 - residual / spread))
        outputs.append(model.predict(X))

    np.testing.assert_allclose(estimator.validation_scores_, scores, rtol=1e-12)
    assert estimator.loss_curve_ == losses
    assert stopping_pass(scores, 0.0, 2) == estimator.n_iter_ < 80
    best = int(np.argmax(scores))
    assert best < estimator.n_iter_ - 1, "the best pass must not be the last, or keeping it proves nothing"
    assert estimator.best_validation_score_ == estimator.validation_scores_[best]
    assert estimator.model_.predict(X).tobytes() == outputs[best].tobytes()
    assert estimator.t_ == estimator.n_iter_ * len(X_train)


def test_early_stopping_prints_one_line_per_pass(capsys):
    X, y = digits(300)
    estimator = MLPClassifier(
        (8,), early_stopping=True, n_iter_no_change=1, tol=0.5, verbose=True, random_state=0
    )
    estimator.fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    expected = [
        f"Epoch {e} | Loss: {loss:g} | Validation score: {score:g}"
        for e, (loss, score) in enumerate(zip(estimator.loss_curve_, estimator.validation_scores_))
    ]
    assert lines == expected + [
        "Validation score did not improve more than tol=0.500000 for 1 consecutive epochs. Stopping."
    ]


# ---- continuing: warm_start and partial_fit ------------------------------------------


def adam_steps(model):
    return model.__getstate__()[5][0]


def test_warm_start_continues_the_network_and_adams_state():
    X, y = digits(200)
    estimator = MLPClassifier((8,), warm_start=True, alpha=0.0, batch_size=50, max_iter=3, random_state=2)
    estimator.fit(X, y)
    estimator.set_params(max_iter=2).fit(X, y)

    model = hand_built([64, 8, 10], 2)
    model.compile(brevix.Adam(), brevix.SoftmaxCrossEntropyLoss())
    model.fit(X, one_hot(y), 3, batch_size=50, verbose=False)
    first = model.epoch_losses()
    model.fit(X, one_hot(y), 2, batch_size=50, verbose=False)
    assert estimator.model_.predict(X).tobytes() == model.predict(X).tobytes()
    assert estimator.loss_curve_ == first + model.epoch_losses()
    assert (estimator.n_iter_, estimator.t_, adam_steps(estimator.model_)) == (2, 5 * 200, 5 * 4)

    # A changed penalty applies from here on, and Adam's moments go on.
    estimator.set_params(alpha=0.5, max_iter=1).fit(X, y)
    assert adam_steps(estimator.model_) == 6 * 4
    assert estimator.model_.__getstate__()[4].__getstate__() == (1, f32(0.5 / 50))


def test_warm_started_early_stopping_keeps_the_earlier_best_when_no_pass_beats_it(monkeypatch):
    X, y = digits(200)
    estimator = MLPClassifier((8,), warm_start=True, early_stopping=True, max_iter=5, random_state=1).fit(
        X, y
    )
    before = estimator.model_.predict(X)
    best, scores = estimator.best_validation_score_, list(estimator.validation_scores_)
    monkeypatch.setattr(MLPClassifier, "_validation_score", lambda self, outputs, truth: 0.0)
    estimator.set_params(n_iter_no_change=2).fit(X, y)
    assert estimator.n_iter_ == 3 and estimator.validation_scores_ == scores + [0.0] * 3
    assert estimator.best_validation_score_ == best
    assert estimator.model_.predict(X).tobytes() == before.tobytes()


def test_partial_fit_equals_one_pass_fits_of_a_hand_built_network():
    X, y = X5, TARGETS
    estimator = MLPRegressor(hidden_layer_sizes=(8,), alpha=0.0, batch_size=16, random_state=3)
    for _ in range(3):
        estimator.partial_fit(X, y)
    assert (estimator.n_iter_, estimator.t_, len(estimator.loss_curve_)) == (1, 180, 3)

    model = hand_built([5, 8, 1], 3)
    model.compile(brevix.Adam(), brevix.MSELoss())
    losses = []
    for _ in range(3):
        model.fit(X, y[:, None], 1, batch_size=16, verbose=False)
        losses += model.epoch_losses()
    assert estimator.model_.predict(X).tobytes() == model.predict(X).tobytes()
    assert estimator.loss_curve_ == losses

    # Every engine fit starts its sample order afresh, so this is not one three-pass fit.
    three_passes = hand_built([5, 8, 1], 3)
    three_passes.compile(brevix.Adam(), brevix.MSELoss())
    three_passes.fit(X, y[:, None], 3, batch_size=16, verbose=False)
    assert three_passes.predict(X).tobytes() != model.predict(X).tobytes()


def test_partial_fit_after_fit_continues_without_reseeding():
    estimator = MLPClassifier((6,), max_iter=2, random_state=4).fit(X5, LABELS)
    weights = estimator.coefs_[0].copy()
    brevix.set_seed(4)
    estimator.partial_fit(X5, LABELS)
    assert estimator.n_iter_ == 1 and len(estimator.loss_curve_) == 3
    assert not np.array_equal(estimator.coefs_[0], weights)


# Each case: what happens to a fitted classifier (classes emu, cat, dog) and the error it gets.
CLASSES = np.array(["cat", "dog", "emu"])
CONTINUATION_ERRORS = [
    (
        lambda e: MLPClassifier().partial_fit(X5, LABELS),
        "classes must be passed on the first call to partial_fit.",
    ),
    (
        lambda e: e.partial_fit(X5, LABELS, classes=["cat", "dog", "emu", "owl"]),
        "`classes=['cat', 'dog', 'emu', 'owl']` is not the same as on last call to partial_fit",
    ),
    (
        lambda e: e.partial_fit(X5, np.where(LABELS == "emu", "owl", LABELS)),
        "`y` has classes not in `self.classes_`",
    ),
    (
        lambda e: e.set_params(early_stopping=True).partial_fit(X5, LABELS),
        "partial_fit does not support early_stopping=True",
    ),
    (
        lambda e: e.set_params(warm_start=True).fit(X5, np.where(LABELS == "emu", "cat", LABELS)),
        "warm_start can only be used where `y` has the same classes as in the previous call to fit.",
    ),
    (
        lambda e: e.set_params(warm_start=True, hidden_layer_sizes=(7,)).fit(X5, LABELS),
        "warm_start can only continue a network of the same architecture: the fitted one has layer widths "
        "[5, 6, 3] and activation 'relu', the parameters ask for [5, 7, 3]",
    ),
    (
        lambda e: e.set_params(activation="leaky_relu").partial_fit(X5, LABELS),
        "partial_fit can only continue a network of the same architecture",
    ),
    (
        lambda e: e.set_params(warm_start=True).fit(X5[:, :4], LABELS),
        "X has 4 features, but MLPClassifier is expecting 5 features as input.",
    ),
    # A size the engine cannot build, with another input width: n_features_in_ must survive.
    (
        lambda e: e.set_params(hidden_layer_sizes=(2**31,)).fit(X5[:, :3], LABELS),
        "hidden_layer_sizes=(2147483648,) is not supported by brevix",
    ),
]


@pytest.mark.parametrize("attempt, message", CONTINUATION_ERRORS)
def test_a_failed_fit_keeps_every_attribute_of_the_previous_one(attempt, message):
    estimator = MLPClassifier((6,), max_iter=3, random_state=0).partial_fit(X5, LABELS, classes=CLASSES)
    estimator.fit(X5, LABELS)
    before = fitted_attributes(estimator)
    probabilities = estimator.predict_proba(X5)
    with pytest.raises(ValueError) as raised:
        attempt(estimator)
    assert str(raised.value).startswith(message)
    after = fitted_attributes(estimator)
    assert after.keys() == before.keys() and all(after[name] is before[name] for name in before)
    assert estimator.predict_proba(X5).tobytes() == probabilities.tobytes()


def test_a_continued_fit_stopped_midway_leaves_the_network_as_it_was(monkeypatch):
    X, y = digits(200)
    estimator = MLPClassifier((8,), warm_start=True, early_stopping=True, max_iter=3, random_state=1).fit(
        X, y
    )
    before = fitted_attributes(estimator)
    outputs = estimator.model_.predict(X)
    passes = []

    def interrupted_after_two_passes(self, outputs, truth):
        passes.append(1)
        if len(passes) == 2:
            raise KeyboardInterrupt
        return 0.5

    monkeypatch.setattr(MLPClassifier, "_validation_score", interrupted_after_two_passes)
    with pytest.raises(KeyboardInterrupt):
        estimator.fit(X, y)
    assert all(fitted_attributes(estimator)[name] is value for name, value in before.items())
    assert estimator.model_.predict(X).tobytes() == outputs.tobytes()


def test_seeded_estimators_repeat_and_unseeded_ones_continue_the_generator():
    seeded = [
        MLPRegressor(hidden_layer_sizes=(4,), max_iter=2, random_state=9).fit(X5, TARGETS) for _ in range(2)
    ]
    assert seeded[0].predict(X5).tobytes() == seeded[1].predict(X5).tobytes()
    brevix.set_seed(9)
    unseeded = [MLPRegressor(hidden_layer_sizes=(4,), max_iter=2).fit(X5, TARGETS) for _ in range(2)]
    assert unseeded[0].predict(X5).tobytes() == seeded[0].predict(X5).tobytes()
    assert unseeded[1].predict(X5).tobytes() != seeded[0].predict(X5).tobytes()
    assert math.isfinite(unseeded[1].loss_)
