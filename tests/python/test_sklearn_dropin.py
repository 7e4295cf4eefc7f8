"""brevix_sklearn as a drop-in for scikit-learn's MLPClassifier and MLPRegressor, checked against
scikit-learn's own runs: every parameter honoured, the first passes of every solver, activation
and loss, L-BFGS, the number of passes of whole fits, and scikit-learn's errors."""

import warnings

import brevix
import numpy as np
import pytest
import scipy.sparse
from brevix_sklearn import MLPClassifier, MLPRegressor
from numpy.testing import assert_array_equal
from sklearn.datasets import load_digits, make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier as ScikitLearnMLPClassifier
from sklearn.neural_network import MLPRegressor as ScikitLearnMLPRegressor
from sklearn.preprocessing import StandardScaler
from sklearn_cases import assert_trains_as_scikit_learn, digits, regression, spread, task

f32 = np.float32

# Most fits here run a few passes on purpose.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

BASE = {"hidden_layer_sizes": (8,), "max_iter": 10, "batch_size": 50, "random_state": 0}


def fitted_pair(kind, parameters, procedure=None, loss=True):
    """brevix's estimator and scikit-learn's, built with the same parameters (and the loss of the
    kind of target, unless told not to) and fitted alike."""
    ours_type, theirs_type, X, y, kind_loss = task(kind)
    procedure = procedure or (lambda estimator, X, y: estimator.fit(X, y))
    pair = []
    for estimator_type in (ours_type, theirs_type):
        settings = {
            **BASE,
            **(kind_loss if loss else {}),
            **(parameters() if callable(parameters) else parameters),
        }
        estimator = estimator_type(**settings)
        procedure(estimator, X, y)
        pair.append(estimator)
    return pair


# ---- the first passes of every solver, activation and loss ------------------------------


@pytest.mark.parametrize("kind", ["multiclass", "binary", "multilabel", "squared_error", "poisson"])
@pytest.mark.parametrize("activation", ["identity", "logistic", "tanh", "relu"])
@pytest.mark.parametrize(
    "solver", [{"solver": "adam"}, {"solver": "sgd", "learning_rate_init": 0.02}], ids=["adam", "sgd"]
)
def test_the_first_ten_passes_are_scikit_learns(solver, activation, kind):
    ours, theirs = fitted_pair(kind, {**solver, "activation": activation, "alpha": 1e-3})
    assert_trains_as_scikit_learn(ours, theirs)


# ---- every parameter ----------------------------------------------------------------------

rng = np.random.default_rng(3)
WEIGHTS = rng.integers(0, 4, size=300).astype(np.float64)  # zeros included


def fit_twice(estimator, X, y):
    estimator.fit(X, y)
    estimator.set_params(max_iter=4, learning_rate_init=0.01).fit(X, y)


def partial_fits(estimator, X, y, **keywords):
    for _ in range(3):
        estimator.partial_fit(X, y, **keywords)


# Each case: the kind of target, the parameters (or a function making them), and how to fit.
PARAMETERS = [
    pytest.param("multiclass", {"hidden_layer_sizes": 5}, None, id="hidden_layer_sizes-int"),
    pytest.param("squared_error", {"hidden_layer_sizes": (6, 4)}, None, id="hidden_layer_sizes-two"),
    pytest.param("binary", {"hidden_layer_sizes": ()}, None, id="hidden_layer_sizes-none"),
    pytest.param("multiclass", {"alpha": 0.0}, None, id="alpha-0"),
    pytest.param("squared_error", {"alpha": 0.5}, None, id="alpha"),
    pytest.param("multiclass", {"batch_size": 7}, None, id="batch_size"),
    pytest.param("squared_error", {"batch_size": "auto"}, None, id="batch_size-auto"),
    pytest.param(
        "multiclass",
        {"solver": "sgd", "learning_rate": "invscaling", "power_t": 0.25, "learning_rate_init": 0.5},
        None,
        id="learning_rate-invscaling-power_t",
    ),
    pytest.param(
        "multiclass",
        {"solver": "sgd", "learning_rate": "adaptive", "tol": 0.02, "n_iter_no_change": 1, "max_iter": 40},
        None,
        id="learning_rate-adaptive",
    ),
    pytest.param("squared_error", {"learning_rate_init": 0.01}, None, id="learning_rate_init"),
    pytest.param("multiclass", {"max_iter": 3}, None, id="max_iter"),
    pytest.param("binary", {"shuffle": False}, None, id="shuffle"),
    pytest.param("multiclass", {"random_state": 7}, None, id="random_state-int"),
    pytest.param(
        "squared_error", lambda: {"random_state": np.random.RandomState(7)}, None, id="random_state-instance"
    ),
    pytest.param("multiclass", {"tol": 0.1, "n_iter_no_change": 2, "max_iter": 50}, None, id="tol"),
    pytest.param(
        "binary", {"tol": 1e9, "n_iter_no_change": np.inf, "max_iter": 15}, None, id="n_iter_no_change-inf"
    ),
    pytest.param("multiclass", {"warm_start": True}, fit_twice, id="warm_start"),
    pytest.param("multiclass", {"solver": "sgd", "momentum": 0.5}, None, id="momentum"),
    pytest.param(
        "squared_error", {"solver": "sgd", "nesterovs_momentum": False}, None, id="nesterovs_momentum"
    ),
    pytest.param(
        "multiclass",
        {"early_stopping": True, "validation_fraction": 0.2, "n_iter_no_change": 2, "max_iter": 60},
        None,
        id="early_stopping-validation_fraction",
    ),
    pytest.param("binary", {"early_stopping": True, "max_iter": 30}, None, id="early_stopping-stratified"),
    pytest.param(
        "squared_error",
        {"early_stopping": True, "n_iter_no_change": 2, "tol": 1e-3, "max_iter": 60},
        None,
        id="early_stopping-r2",
    ),
    pytest.param("multiclass", {"beta_1": 0.8}, None, id="beta_1"),
    pytest.param("squared_error", {"beta_2": 0.99}, None, id="beta_2"),
    pytest.param("multiclass", {"epsilon": 1e-3}, None, id="epsilon"),
    pytest.param("poisson", {}, None, id="loss-poisson"),
    pytest.param("multiclass", {}, lambda e, X, y: e.fit(X, y, sample_weight=WEIGHTS), id="sample_weight"),
    pytest.param(
        "squared_error",
        {"early_stopping": True, "n_iter_no_change": 2, "max_iter": 40},
        lambda e, X, y: e.fit(X, y, sample_weight=WEIGHTS[: len(y)]),
        id="sample_weight-early_stopping",
    ),
    pytest.param(
        "multiclass",
        {},
        lambda e, X, y: partial_fits(e, X, y, classes=np.arange(10), sample_weight=WEIGHTS),
        id="partial_fit-classes-sample_weight",
    ),
    pytest.param(
        "multilabel",
        {"solver": "sgd"},
        lambda e, X, y: partial_fits(e, X, y, classes=[0, 1, 2]),
        id="partial_fit-multilabel",
    ),
    pytest.param("squared_error", {}, lambda e, X, y: partial_fits(e, X, y), id="partial_fit-regressor"),
]


@pytest.mark.parametrize("kind, parameters, procedure", PARAMETERS)
def test_every_parameter_is_honoured_as_scikit_learn_honours_it(kind, parameters, procedure):
    ours, theirs = fitted_pair(kind, parameters, procedure)
    assert_trains_as_scikit_learn(ours, theirs)
    # The setting takes effect: scikit-learn's own run with the defaults, by fit, differs.
    _, plain = fitted_pair(kind, {}, loss=False)
    assert plain.loss_curve_ != theirs.loss_curve_ or plain.n_iter_ != theirs.n_iter_


# Settings scikit-learn ignores in this configuration: the same bits as without them.
IGNORED_AS_IN_SCIKIT_LEARN = [
    {"momentum": 0.5, "nesterovs_momentum": False},  # Adam has no momentum
    {"learning_rate": "adaptive", "power_t": 2.0},  # schedules are for sgd
    {"max_fun": 7},  # lbfgs only
    {"validation_fraction": 0.5},  # without early stopping
    {"l2": None, "leaky_alpha": 0.5},  # brevix's own, for leaky_relu
]


@pytest.mark.parametrize("settings", IGNORED_AS_IN_SCIKIT_LEARN)
def test_settings_that_do_not_apply_change_nothing(settings):
    X, y = digits(100)
    plain = MLPClassifier(**BASE).fit(X, y)
    ignored = MLPClassifier(**BASE, **settings).fit(X, y)
    assert ignored.predict_proba(X).tobytes() == plain.predict_proba(X).tobytes()


def test_sgd_ignores_adams_constants():
    X, y = regression()
    sgd = {**BASE, "solver": "sgd"}
    plain = MLPRegressor(**sgd).fit(X, y)
    ignored = MLPRegressor(beta_1=0.5, epsilon=1.0, **sgd).fit(X, y)
    assert ignored.predict(X).tobytes() == plain.predict(X).tobytes()


def test_leaky_relu_with_slope_zero_is_relu_and_its_slope_takes_effect():
    X, y = digits()
    relu = MLPClassifier(**BASE).fit(X, y)
    flat = MLPClassifier(**BASE, activation="leaky_relu", leaky_alpha=0.0).fit(X, y)
    leaky = MLPClassifier(**BASE, activation="leaky_relu", leaky_alpha=0.3).fit(X, y)
    assert flat.predict_proba(X).tobytes() == relu.predict_proba(X).tobytes()
    assert spread(leaky.coefs_[0], relu.coefs_[0]) > 1e-3
    assert isinstance(leaky.model_.get_layers()[1], brevix.LeakyReLULayer)
    assert leaky.model_.get_layers()[1].get_alpha() == f32(0.3)


def test_the_deprecated_l2_is_brevixs_penalty_on_weights_and_biases():
    """One pass of one full batch with plain SGD: the step is the gradient of the half squared error
    plus l2 times every parameter, biases included (NumPy in float64 as the reference)."""
    X, y = regression(20)
    settings = {"hidden_layer_sizes": (), "solver": "sgd", "momentum": 0.0, "learning_rate_init": 0.1}
    settings.update(max_iter=1, batch_size=20, shuffle=False, random_state=0, alpha=0.0)
    start = MLPRegressor(**settings).fit(X, y)  # alpha=0: the same draw and no penalty
    with pytest.warns(FutureWarning, match="l2 is deprecated"):
        penalised = MLPRegressor(**settings, l2=0.5).fit(X, y)
    rs = np.random.RandomState(0)
    bound = np.sqrt(6 / 9)
    W, b = rs.uniform(-bound, bound, (8, 1)), rs.uniform(-bound, bound, 1)
    W, b = W.astype(f32).astype(np.float64), b.astype(f32).astype(np.float64)
    residual = (X @ W + b - y[:, None]) / 20
    np.testing.assert_allclose(start.coefs_[0], W - 0.1 * (X.T @ residual), rtol=1e-5)
    np.testing.assert_allclose(penalised.coefs_[0], W - 0.1 * (X.T @ residual + 0.5 * W), rtol=1e-5)
    np.testing.assert_allclose(penalised.intercepts_[0], b - 0.1 * (residual.sum(0) + 0.5 * b), rtol=1e-5)


# ---- L-BFGS ----------------------------------------------------------------------------

# L-BFGS-B runs on brevix's float32 objective: on a problem with one clear minimum (a strong penalty)
# it ends where scikit-learn's float64 run ends, within these bounds (measured: 1e-5, 3e-4 and 5%).
LBFGS_LOSS_RTOL = 3e-5
LBFGS_PREDICTION_SCALE = 1e-3
LBFGS_ITERATIONS = 0.1


# Every activation with every loss but one: a rectifier network classifying has several minima,
# and the two runs may end in different ones.
LBFGS_CASES = [
    (activation, kind)
    for activation in ("identity", "logistic", "tanh", "relu")
    for kind in ("binary", "squared_error", "poisson")
    if (activation, kind) != ("relu", "binary")
]


@pytest.mark.parametrize("activation, kind", LBFGS_CASES)
def test_lbfgs_ends_where_scikit_learns_ends(activation, kind):
    ours, theirs = fitted_pair(
        kind,
        {"solver": "lbfgs", "activation": activation, "hidden_layer_sizes": (4,), "alpha": 1.0, "tol": 1e-7},
        None,
    )
    np.testing.assert_allclose(ours.loss_, theirs.loss_, rtol=LBFGS_LOSS_RTOL)
    _, _, X, _, _ = task(kind)
    predict = "predict_proba" if kind == "binary" else "predict"
    assert spread(getattr(ours, predict)(X), getattr(theirs, predict)(X)) <= LBFGS_PREDICTION_SCALE
    assert abs(ours.n_iter_ - theirs.n_iter_) <= LBFGS_ITERATIONS * theirs.n_iter_
    assert not hasattr(ours, "loss_curve_") and not hasattr(ours, "_optimizer")


@pytest.mark.parametrize("estimator_type", [MLPClassifier, MLPRegressor])
def test_lbfgs_stops_at_max_fun_with_scikit_learns_warning(estimator_type):
    X, y = digits(100)
    estimator = estimator_type(solver="lbfgs", hidden_layer_sizes=(20,), max_fun=10, max_iter=150, tol=0.0)
    with pytest.warns(
        ConvergenceWarning, match=r"lbfgs failed to converge after \d+ iteration\(s\) \(status=1\)"
    ):
        estimator.fit(X, y)
    assert estimator.n_iter_ <= 10


def test_lbfgs_sample_weights_are_repeated_rows():
    """An integer weight is its row repeated (compared on the objective's gradient, which is exact
    here up to float32 rounding), and a weight of zero is its row left out."""
    X, y = regression(40)
    weights = WEIGHTS[:40]
    settings = {"solver": "lbfgs", "hidden_layer_sizes": (3,), "max_iter": 5, "random_state": 0, "tol": 0.0}
    weighted = MLPRegressor(**settings).fit(X, y, sample_weight=weights)
    repeated = MLPRegressor(**settings).fit(X.repeat(weights.astype(int), 0), y.repeat(weights.astype(int)))
    np.testing.assert_allclose(weighted.loss_, repeated.loss_, rtol=1e-5)
    assert spread(weighted.predict(X), repeated.predict(X)) <= 1e-4


# ---- passes of whole fits ---------------------------------------------------------------


def scaled_digits(rows):
    X, y = load_digits(return_X_y=True)
    return StandardScaler().fit_transform(X[:rows]), y[:rows]


PASS_COUNTS = [
    pytest.param(ScikitLearnMLPClassifier, MLPClassifier, lambda: scaled_digits(600), id="digits"),
    pytest.param(
        ScikitLearnMLPClassifier,
        MLPClassifier,
        lambda: make_classification(n_samples=500, n_features=10, class_sep=2.0, random_state=0),
        id="make_classification",
    ),
    pytest.param(
        ScikitLearnMLPRegressor,
        MLPRegressor,
        lambda: make_regression(n_samples=400, n_features=10, noise=5.0, random_state=0),
        id="make_regression",
    ),
]


@pytest.mark.parametrize("solver", ["adam", "sgd"])
@pytest.mark.parametrize("theirs_type, ours_type, data", PASS_COUNTS)
def test_whole_fits_run_as_many_passes_as_scikit_learns(theirs_type, ours_type, data, solver):
    """On float64 data, which scikit-learn trains in float64 and brevix in float32."""
    X, y = data()
    if ours_type is MLPRegressor:
        y = y / y.std()
    settings = {"hidden_layer_sizes": (32,), "solver": solver, "random_state": 0, "max_iter": 1000}
    if solver == "sgd":
        settings["learning_rate_init"] = 0.01
    theirs = theirs_type(**settings).fit(X, y)
    ours = ours_type(**settings).fit(X, y)
    assert theirs.n_iter_ < 1000
    assert abs(ours.n_iter_ - theirs.n_iter_) <= 0.1 * theirs.n_iter_


# ---- what scikit-learn refuses, and where it fails -----------------------------------------


def test_partial_fit_is_where_scikit_learn_has_it():
    assert not hasattr(MLPClassifier(solver="lbfgs"), "partial_fit")
    assert not hasattr(ScikitLearnMLPClassifier(solver="lbfgs"), "partial_fit")
    with pytest.raises(AttributeError, match="has no attribute 'partial_fit'") as raised:
        MLPClassifier(solver="lbfgs").partial_fit  # noqa: B018
    assert "partial_fit is only available for stochastic optimizers" in str(raised.value.__cause__)
    # scikit-learn 1.9's regressor keeps it, and runs a whole L-BFGS fit from the current network.
    X, y = regression(50)
    settings = {"solver": "lbfgs", "hidden_layer_sizes": (4,), "alpha": 1.0, "tol": 1e-7, "random_state": 0}
    ours, theirs = MLPRegressor(**settings), ScikitLearnMLPRegressor(**settings)
    for estimator in (ours, theirs):
        estimator.partial_fit(X, y)
        first = estimator.n_iter_
        estimator.partial_fit(X, y)
        assert estimator.n_iter_ < first / 2  # it starts where the first call ended
    np.testing.assert_allclose(ours.loss_, theirs.loss_, rtol=LBFGS_LOSS_RTOL)


def test_non_finite_parameters_raise_scikit_learns_error():
    X = np.finfo(np.float64).max * np.random.RandomState(0).uniform(size=(10, 2))
    y = np.random.RandomState(1).standard_normal(10)
    estimator = MLPRegressor(max_iter=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ValueError, match="Solver produced non-finite parameter weights"):
            estimator.fit(X, y)
    assert not hasattr(estimator, "model_")


# Each case: the estimator's class, its parameters and data, and scikit-learn's error.
EARLY_STOPPING_ERRORS = [
    ("regressor", make_regression(n_samples=2, n_features=5, random_state=0), "validation set is too small"),
    (
        "classifier",
        ([[1, 2], [2, 3], [3, 4], [4, 5]], [0, 0, 0, 1]),
        r"The least populated classes in y have only 1 member.*Classes with too few members are: \['True'\]",
    ),
]


@pytest.mark.parametrize("estimator_kind, data, message", EARLY_STOPPING_ERRORS)
def test_early_stopping_refuses_tiny_splits_as_scikit_learn(estimator_kind, data, message):
    pairs = {
        "regressor": (MLPRegressor, ScikitLearnMLPRegressor),
        "classifier": (MLPClassifier, ScikitLearnMLPClassifier),
    }
    for estimator_type in pairs[estimator_kind]:
        with pytest.raises(ValueError, match=message):
            estimator_type(early_stopping=True, random_state=0).fit(*data)


# ---- outputs ------------------------------------------------------------------------------

# Each case: the labels, the outputs and output activation scikit-learn gives them.
CLASSIFIER_SHAPES = [
    (np.array(["emu", "cat", "dog"])[np.arange(60) % 3], 3, "softmax"),
    (np.arange(60) % 2 == 0, 1, "logistic"),
    (np.full(60, 7), 1, "logistic"),  # one class
    (np.c_[np.arange(60) % 2, np.arange(60) % 3 == 0], 2, "logistic"),  # multilabel
]


@pytest.mark.parametrize(
    "y, outputs, activation", CLASSIFIER_SHAPES, ids=["3-classes", "2-classes", "1-class", "multilabel"]
)
def test_classifier_outputs_are_scikit_learns(y, outputs, activation):
    X = np.random.default_rng(0).normal(size=(60, 4)).astype(f32)
    ours = MLPClassifier((5,), max_iter=5, random_state=0).fit(X, y)
    theirs = ScikitLearnMLPClassifier((5,), max_iter=5, random_state=0).fit(X, y)
    assert (
        (ours.n_outputs_, ours.out_activation_)
        == (theirs.n_outputs_, theirs.out_activation_)
        == (outputs, activation)
    )
    assert_array_equal(ours.classes_, theirs.classes_)
    assert ours.coefs_[-1].shape == theirs.coefs_[-1].shape == (5, outputs)
    probabilities, expected = ours.predict_proba(X), theirs.predict_proba(X)
    assert probabilities.shape == expected.shape and probabilities.dtype == expected.dtype == f32
    np.testing.assert_allclose(probabilities, expected, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(ours.predict_log_proba(X), np.log(probabilities), rtol=1e-6)
    assert_array_equal(ours.predict(X), theirs.predict(X))
    assert ours.predict(X).dtype == theirs.predict(X).dtype


def test_two_classes_read_one_logistic_output_as_scikit_learn_does():
    """predict_proba is [1 - p, p] with p the logistic of the network's one output, and predict
    takes the second class where p > 0.5 (NumPy in float64 as the reference)."""
    X, y = digits(200)
    classifier = MLPClassifier((6,), max_iter=3, random_state=0).fit(X, np.where(y > 4, "big", "small"))
    logits = classifier.model_.predict(X).astype(np.float64).ravel()
    p = 1 / (1 + np.exp(-logits))
    np.testing.assert_allclose(classifier.predict_proba(X), np.c_[1 - p, p], rtol=1e-6)
    assert_array_equal(classifier.predict(X), np.where(p > 0.5, "small", "big"))


# fit's dtype, predict's dtype, and the outputs' dtype scikit-learn gives them.
DTYPES = [
    (f32, f32, f32),
    (np.float64, np.float64, np.float64),
    (np.float64, f32, np.float64),
    (f32, np.int64, np.float64),
]


@pytest.mark.parametrize("fitted_on, predicted_on, expected", DTYPES)
@pytest.mark.parametrize("estimator_type", [MLPClassifier, MLPRegressor])
def test_outputs_have_the_dtype_scikit_learn_gives_them(estimator_type, fitted_on, predicted_on, expected):
    X, y = digits(100)
    estimator = estimator_type(hidden_layer_sizes=(4,), max_iter=2, random_state=0).fit(
        X.astype(fitted_on), y
    )
    method = estimator.predict_proba if estimator_type is MLPClassifier else estimator.predict
    assert method((X * 16).astype(predicted_on)).dtype == expected
    # The parameters stay float32, whatever the data.
    assert {w.dtype for w in estimator.coefs_ + estimator.intercepts_} == {np.dtype(f32)}


@pytest.mark.parametrize("sparse", [scipy.sparse.csr_matrix, scipy.sparse.csc_array])
@pytest.mark.parametrize("estimator_type", [MLPClassifier, MLPRegressor])
def test_sparse_X_trains_and_predicts_as_the_dense_one(estimator_type, sparse):
    X, y = digits(100)
    dense = estimator_type(hidden_layer_sizes=(4,), max_iter=3, random_state=0).fit(X, y)
    from_sparse = estimator_type(hidden_layer_sizes=(4,), max_iter=3, random_state=0).fit(sparse(X), y)
    assert from_sparse.predict(sparse(X)).tobytes() == dense.predict(X).tobytes()


# ---- the stopping rule -------------------------------------------------------------------

# A tol of 1e9 lets only the first pass improve; with n_iter_no_change=2 the fourth pass stops training.
CONVERGENCE = [
    ({"max_iter": 3}, 3, True),
    ({"max_iter": 4}, 4, False),  # stops at the last pass allowed: converged
    ({"max_iter": 6}, 4, False),
    ({"max_iter": 5, "n_iter_no_change": np.inf}, 5, True),
    ({"max_iter": 3, "early_stopping": True, "tol": 1.0}, 3, True),
    ({"max_iter": 4, "early_stopping": True, "tol": 1.0}, 4, False),
]


@pytest.mark.parametrize("settings, passes, warned", CONVERGENCE)
def test_convergence_warning_when_max_iter_ends_training(settings, passes, warned):
    X, y = digits(100)
    for estimator_type in (MLPClassifier, ScikitLearnMLPClassifier):
        estimator = estimator_type((4,), tol=1e9, n_iter_no_change=2, random_state=0).set_params(**settings)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            estimator.fit(X, y)
        messages = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
        expected = f"Stochastic Optimizer: Maximum iterations ({settings['max_iter']}) reached"
        assert [m.startswith(expected) for m in messages] == ([True] if warned else [])
        assert estimator.n_iter_ == passes


def test_the_stopping_count_carries_over_a_warm_start_as_in_scikit_learn():
    """scikit-learn keeps the count of passes without improvement, and the best loss, across warm
    starts: a fit after one that stopped stops after its first pass without improvement."""
    X, y = digits(100)
    settings = {
        "hidden_layer_sizes": (4,),
        "tol": 0.05,
        "n_iter_no_change": 2,
        "warm_start": True,
        "random_state": 0,
    }
    for estimator in (MLPClassifier(**settings), ScikitLearnMLPClassifier(**settings)):
        estimator.fit(X, y)
        assert estimator._no_improvement_count == 3
        assert estimator.fit(X, y).n_iter_ == 1


# ---- continuing, and fits that fail ------------------------------------------------------

X5 = np.random.default_rng(0).normal(size=(60, 5))
LABELS = np.random.default_rng(1).choice(np.array(["emu", "cat", "dog"]), size=60)


def fitted_attributes(estimator):
    return {
        name: value for name, value in vars(estimator).items() if name.endswith("_") or name.startswith("_")
    }


# Each case: what happens to a fitted classifier (classes emu, cat, dog) and the error it gets.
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
        lambda e: e.set_params(warm_start=True).fit(X5[:, :4], LABELS),
        "X has 4 features, but MLPClassifier is expecting 5 features as input.",
    ),
    # Where scikit-learn would train the fitted network regardless, brevix refuses.
    (
        lambda e: e.set_params(warm_start=True, hidden_layer_sizes=(7,)).fit(X5, LABELS),
        "warm_start can only continue a network of the same architecture: the fitted one has layer widths "
        "[5, 6, 3] and activation 'relu', the parameters and data ask for [5, 7, 3]",
    ),
    (
        lambda e: e.set_params(activation="tanh").partial_fit(X5, LABELS),
        "partial_fit can only continue a network of the same architecture",
    ),
    # A size the engine cannot build, with another input width: n_features_in_ must survive.
    (
        lambda e: e.set_params(hidden_layer_sizes=(2**31,)).fit(X5[:, :3], LABELS),
        "hidden_layer_sizes=(2147483648,) is beyond brevix: a layer holds at most 2147483647 weights",
    ),
    (
        lambda e: e.set_params(hidden_layer_sizes=(10, 0)).fit(X5, LABELS),
        "hidden_layer_sizes must be > 0, got [10, 0].",
    ),
    (
        lambda e: e.set_params(hidden_layer_sizes=[10, 2.5]).fit(X5, LABELS),
        "hidden_layer_sizes must hold integers, got [10, 2.5].",
    ),
]


@pytest.mark.parametrize("attempt, message", CONTINUATION_ERRORS)
def test_a_failed_fit_keeps_every_attribute_of_the_previous_one(attempt, message):
    estimator = MLPClassifier((6,), max_iter=3, random_state=0).partial_fit(
        X5, LABELS, classes=np.unique(LABELS)
    )
    estimator.fit(X5, LABELS)
    before = fitted_attributes(estimator)
    probabilities = estimator.predict_proba(X5)
    with pytest.raises(ValueError) as raised:
        attempt(estimator)
    assert str(raised.value).startswith(message)
    after = fitted_attributes(estimator)
    assert after.keys() == before.keys() and all(after[name] is before[name] for name in before)
    assert estimator.predict_proba(X5).tobytes() == probabilities.tobytes()


def test_an_error_midway_leaves_the_network_as_it_was_and_an_interrupt_keeps_the_passes_run(monkeypatch):
    X, y = digits(200)
    settings = {"warm_start": True, "early_stopping": True, "max_iter": 3, "random_state": 1}
    estimator = MLPClassifier((8,), **settings).fit(X, y)
    before = fitted_attributes(estimator)
    outputs = estimator.model_.predict(X)
    passes = []

    def failing_on_the_second_pass(self, network, X, y, sample_weight):
        passes.append(1)
        if len(passes) == 2:
            raise failure
        return 0.5

    monkeypatch.setattr(MLPClassifier, "_score", failing_on_the_second_pass)
    failure = MemoryError()
    with pytest.raises(MemoryError):
        estimator.fit(X, y)
    assert all(fitted_attributes(estimator)[name] is value for name, value in before.items())
    assert estimator.model_.predict(X).tobytes() == outputs.tobytes()

    # As scikit-learn: an interrupt ends training with a warning, and the estimator keeps what ran.
    passes.clear()
    failure = KeyboardInterrupt()
    with pytest.warns(UserWarning, match="Training interrupted by user."):
        estimator.fit(X, y)
    assert estimator.validation_scores_[-1:] == [0.5] and len(estimator.validation_scores_) == 4


@pytest.mark.parametrize(
    "first, second",
    [
        ({"solver": "lbfgs"}, {"solver": "adam"}),
        ({}, {"early_stopping": True}),
        ({"early_stopping": True}, {"early_stopping": False}),
    ],
    ids=["after-lbfgs", "early-stopping-on", "early-stopping-off"],
)
def test_a_warm_start_that_scikit_learn_cannot_continue_starts_its_records_afresh(first, second):
    X, y = digits(100)
    theirs = ScikitLearnMLPClassifier((4,), warm_start=True, max_iter=5, random_state=0, **first).fit(X, y)
    with pytest.raises((AttributeError, TypeError)):
        theirs.set_params(**second).fit(X, y)
    ours = MLPClassifier((4,), warm_start=True, max_iter=5, random_state=0, **first).fit(X, y)
    weights = ours.coefs_[0]
    ours.set_params(**second).fit(X, y)
    assert len(ours.loss_curve_) == ours.n_iter_ == 5 and not np.array_equal(ours.coefs_[0], weights)
    assert (ours.validation_scores_ is None) == (not ours.early_stopping)
