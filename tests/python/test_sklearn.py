"""The scikit-learn estimators: scikit-learn's own estimator checks, the same bits as a
hand-written brevix.Model, scikit-learn's errors, progress lines, pickling and a parallel
grid search."""

import contextlib
import pickle

import brevix
import numpy as np
import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor
from numpy.testing import assert_array_equal
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, StratifiedKFold, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

f32 = np.float32

# Most fits here run a few passes on purpose; the warning that they did not converge is tested on its own.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


SAMPLE_WEIGHT_CHECKS = {
    "check_sample_weights_not_an_array": "fits with sample weights in an array-like",
    "check_sample_weights_list": "fits with sample weights in a list",
    "check_sample_weights_shape": "expects weights of the wrong shape to be told apart from other weights",
    "check_sample_weights_not_overwritten": "fits with sample weights",
    "check_sample_weight_equivalence_on_dense_data": "compares fits with weights against repeated rows",
    "check_all_zero_sample_weights_error": "expects an error message about zero weights",
    # Skipped where pandas is not installed.
    "check_sample_weights_pandas_series": "fits with sample weights in a pandas Series",
}


def expected_failed_checks(estimator):
    """brevix weighs every sample the same and refuses any sample_weight but None with a ValueError
    that names it; each of these checks needs weights honoured."""
    checks = dict(SAMPLE_WEIGHT_CHECKS)
    if isinstance(estimator, MLPClassifier):
        checks["check_classifiers_one_label_sample_weights"] = "fits with weights that leave one class"
    return {name: f"sample_weight is refused, and the check {reason}" for name, reason in checks.items()}


@parametrize_with_checks([MLPClassifier(), MLPRegressor()], expected_failed_checks=expected_failed_checks)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def data(rows=60, features=5, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, features))


def animal_labels(rows=60, seed=1):
    return np.random.default_rng(seed).choice(np.array(["emu", "cat", "dog"]), size=rows)


def regression_targets(X, columns):
    weights = np.linspace(-1.0, 1.0, X.shape[1] * columns).reshape(X.shape[1], columns)
    return np.sin(X @ weights)


# Each case: the estimator, a generator seed set just before its fit, the regression targets' column
# count (None: the three animal labels), and the same network written by hand (layers, optimizer, loss,
# regularizer, fit keywords), which is built after set_seed(3).
SAME_AS_HAND_WRITTEN = [
    pytest.param(
        MLPClassifier(hidden_layer_sizes=(16, 8), alpha=0.0, batch_size=32, max_iter=15, random_state=3),
        99,
        None,
        lambda: [
            brevix.DenseLayer(5, 16),
            brevix.ReLULayer(),
            brevix.DenseLayer(16, 8),
            brevix.ReLULayer(),
            brevix.DenseLayer(8, 3),
        ],
        lambda: (brevix.Adam(learning_rate=0.001), brevix.SoftmaxCrossEntropyLoss(), None),
        {"epochs": 15, "batch_size": 32, "tol": 1e-4, "n_iter_no_change": 10},
        id="classifier-adam-relu",
    ),
    pytest.param(
        MLPClassifier(
            hidden_layer_sizes=[12],
            activation="leaky_relu",
            leaky_alpha=0.2,
            solver="sgd",
            momentum=0.0,
            learning_rate_init=0.05,
            alpha=7e-3,
            batch_size=7,
            max_iter=40,
            tol=0.01,
            n_iter_no_change=2,
        ),
        3,
        None,  # random_state None: the generator is used as the caller left it
        lambda: [brevix.DenseLayer(5, 12), brevix.LeakyReLULayer(alpha=0.2), brevix.DenseLayer(12, 3)],
        lambda: (
            brevix.SGD(learning_rate=0.05),
            brevix.SoftmaxCrossEntropyLoss(),
            brevix.L2Regularizer(l2=7e-3 / 7),  # alpha / batch_size
        ),
        {"epochs": 40, "batch_size": 7, "tol": 0.01, "n_iter_no_change": 2},
        id="classifier-sgd-leaky-l2-early-stop",
    ),
    pytest.param(
        MLPRegressor(
            hidden_layer_sizes=(), learning_rate_init=0.01, batch_size=32, max_iter=25, random_state=3
        ),
        0,
        1,
        lambda: [brevix.DenseLayer(5, 1)],
        lambda: (brevix.Adam(learning_rate=0.01), brevix.MSELoss(), brevix.L2Regularizer(l2=2 * 1e-4 / 32)),
        {"epochs": 25, "batch_size": 32, "tol": 1e-4, "n_iter_no_change": 10},
        id="regressor-no-hidden-layer",
    ),
    pytest.param(
        MLPRegressor(
            hidden_layer_sizes=(10, 6),
            activation="leaky_relu",
            l2=1e-4,  # deprecated, and still brevix's own penalty
            batch_size=16,
            max_iter=30,
            random_state=3,
        ),
        7,
        2,
        lambda: [
            brevix.DenseLayer(5, 10),
            brevix.LeakyReLULayer(),
            brevix.DenseLayer(10, 6),
            brevix.LeakyReLULayer(),
            brevix.DenseLayer(6, 2),
        ],
        lambda: (brevix.Adam(), brevix.MSELoss(), brevix.L2Regularizer(l2=1e-4)),
        {"epochs": 30, "batch_size": 16, "tol": 1e-4, "n_iter_no_change": 10},
        id="regressor-two-outputs-deprecated-l2",
    ),
]


@pytest.mark.parametrize(
    "estimator, seed_before_fit, target_columns, layers, compile_args, fit_keywords", SAME_AS_HAND_WRITTEN
)
def test_estimator_trains_the_same_bits_as_a_hand_written_model(
    estimator, seed_before_fit, target_columns, layers, compile_args, fit_keywords
):
    X = data()
    is_classifier = target_columns is None
    if is_classifier:
        y = animal_labels()
        targets = (y[:, None] == np.array(["cat", "dog", "emu"])).astype(f32)  # one-hot, sorted label order
    else:
        targets = regression_targets(X, target_columns)
        y = targets.ravel() if target_columns == 1 else targets

    brevix.set_seed(seed_before_fit)
    with pytest.warns(FutureWarning, match="l2 is deprecated") if estimator.l2 else contextlib.nullcontext():
        estimator.fit(X, y)

    brevix.set_seed(3)
    model = brevix.Model()
    for layer in layers():
        model.add(layer)
    model.compile(*compile_args())
    model.fit(X, targets, verbose=False, **fit_keywords)
    expected = model.predict(X)

    assert estimator.model_.predict(X).tobytes() == expected.tobytes()
    if is_classifier:
        assert_array_equal(estimator.classes_, ["cat", "dog", "emu"])
        assert_array_equal(estimator.predict(X), estimator.classes_[expected.argmax(axis=1)])
        logits = expected.astype(np.float64)
        softmax = np.exp(logits - logits.max(axis=1, keepdims=True))
        softmax /= softmax.sum(axis=1, keepdims=True)
        np.testing.assert_allclose(estimator.predict_proba(X), softmax, rtol=1e-12)
        np.testing.assert_allclose(estimator.predict_proba(X).sum(axis=1), 1.0, rtol=1e-15)
    else:
        predicted = estimator.predict(X)
        assert predicted.shape == y.shape and predicted.dtype == np.float64
        assert_array_equal(predicted, expected.reshape(y.shape))


def test_every_fit_trains_a_fresh_network():
    estimator = MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0)
    estimator.fit(data(features=5), animal_labels())
    narrower, two_classes = data(features=3, seed=4), np.arange(60) % 2
    estimator.fit(narrower, two_classes)
    fresh = MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0).fit(narrower, two_classes)
    assert estimator.predict_proba(narrower).tobytes() == fresh.predict_proba(narrower).tobytes()
    assert estimator.n_features_in_ == 3 and list(estimator.classes_) == [0, 1]


def with_value(array, row, column, value):
    changed = np.array(array, dtype=np.float64)
    changed[row, column] = value
    return changed


X5 = data()
LABELS = animal_labels()
TARGETS = regression_targets(X5, 1).ravel()

# Each case: estimator, X, y, the error and the start of scikit-learn's message.
BAD_FIT = [
    (MLPClassifier(), with_value(X5, 3, 1, np.nan), LABELS, ValueError, "Input X contains NaN"),
    (MLPRegressor(), with_value(X5, 0, 4, np.inf), TARGETS, ValueError, "Input X contains infinity"),
    (MLPRegressor(), X5, with_value(TARGETS[:, None], 5, 0, np.nan), ValueError, "Input y contains NaN"),
    (
        MLPClassifier(),
        X5,
        with_value(TARGETS[:, None], 5, 0, -np.inf).ravel(),
        ValueError,
        "Input y contains infinity",
    ),
    (MLPRegressor(), X5, np.full(60, 1e300), ValueError, "Input y contains infinity or a value too large"),
    (MLPClassifier(), X5.reshape(60, 5, 1), LABELS, ValueError, "Found array with dim 3"),
    (MLPRegressor(), X5[:, 0], TARGETS, ValueError, "Expected 2D array, got 1D array instead"),
    (
        MLPRegressor(),
        X5,
        TARGETS[:59],
        ValueError,
        "Found input variables with inconsistent numbers of samples",
    ),
    (
        MLPClassifier(),
        X5,
        np.full(60, "cat"),
        ValueError,
        "MLPClassifier needs samples of at least 2 classes",
    ),
    (MLPClassifier(), X5, TARGETS, ValueError, "Unknown label type: continuous"),
    (
        MLPClassifier(),
        X5,
        np.eye(3)[np.arange(60) % 3],
        ValueError,
        "y of type 'multilabel-indicator' (shape (60, 3)) is not supported by brevix",
    ),
    (
        MLPClassifier(activation="tanh"),
        X5,
        LABELS,
        ValueError,
        "activation='tanh' is not supported by brevix: it supports 'relu' and 'leaky_relu'.",
    ),
    (
        MLPRegressor(solver="lbfgs"),
        X5,
        TARGETS,
        ValueError,
        "solver='lbfgs' is not supported by brevix: it supports 'adam' and 'sgd'.",
    ),
    (
        MLPRegressor(hidden_layer_sizes=-4),
        X5,
        TARGETS,
        ValueError,
        "The 'hidden_layer_sizes' parameter of MLPRegressor must be",
    ),
    (
        MLPClassifier(hidden_layer_sizes=(10, 0)),
        X5,
        LABELS,
        ValueError,
        "hidden_layer_sizes must hold positive integers, got (10, 0)",
    ),
    (
        MLPClassifier(hidden_layer_sizes=[10, 2.5]),
        X5,
        LABELS,
        ValueError,
        "hidden_layer_sizes must hold positive",
    ),
    (
        MLPRegressor(batch_size=0),
        X5,
        TARGETS,
        ValueError,
        "The 'batch_size' parameter of MLPRegressor must be",
    ),
    (
        MLPRegressor(random_state=2**32),
        X5,
        TARGETS,
        ValueError,
        "The 'random_state' parameter of MLPRegressor must be",
    ),
]


@pytest.mark.parametrize("estimator, X, y, error, message", BAD_FIT)
def test_bad_input_gets_scikit_learns_error_before_the_generator_is_touched(
    estimator, X, y, error, message, mt
):
    brevix.set_seed(5)
    with pytest.raises(error) as raised:
        estimator.fit(X, y)
    assert message in str(raised.value)
    assert not hasattr(estimator, "model_")
    assert_array_equal(brevix.DenseLayer(3, 2).get_weights(), mt(5).glorot(3, 2))


def test_predicting_needs_a_fit_and_data_of_the_fitted_width():
    classifier = MLPClassifier(hidden_layer_sizes=(4,), max_iter=2, random_state=0)
    for method in (classifier.predict, classifier.predict_proba):
        with pytest.raises(NotFittedError):
            method(X5)
    classifier.fit(X5, LABELS)
    with pytest.raises(ValueError, match="X has 4 features, but MLPClassifier is expecting 5 features"):
        classifier.predict(X5[:, :4])
    with pytest.raises(ValueError, match="Input X contains NaN"):
        classifier.predict_proba(with_value(X5, 0, 0, np.nan))


@pytest.mark.parametrize("verbose, passes_printed", [(False, []), (True, [0, 1, 2]), (2, [0, 1, 2])])
def test_verbose_maps_to_the_engines_progress_lines(progress, verbose, passes_printed):
    MLPRegressor(hidden_layer_sizes=(4,), max_iter=3, verbose=verbose, random_state=0).fit(X5, TARGETS)
    assert [epoch for epoch, _ in progress()] == passes_printed


@pytest.mark.parametrize(
    "estimator, y",
    [
        (MLPClassifier(hidden_layer_sizes=(6,), max_iter=5, random_state=1), LABELS),
        (MLPRegressor(hidden_layer_sizes=(6,), max_iter=5, random_state=1), regression_targets(X5, 2)),
    ],
    ids=["classifier", "regressor"],
)
def test_fitted_estimator_pickles_with_its_network(estimator, y):
    estimator.fit(X5, y)
    restored = pickle.loads(pickle.dumps(estimator))
    assert restored.get_params() == estimator.get_params()
    assert restored.predict(X5).tobytes() == estimator.predict(X5).tobytes()
    if isinstance(estimator, MLPClassifier):
        assert restored.predict_proba(X5).tobytes() == estimator.predict_proba(X5).tobytes()
    # Refitting the copy is an ordinary fit.
    assert restored.fit(X5, y).predict(X5).tobytes() == estimator.predict(X5).tobytes()


def test_fitted_estimators_come_back_from_worker_processes():
    X, y = load_digits(return_X_y=True)
    estimator = MLPClassifier(hidden_layer_sizes=(16,), max_iter=5, random_state=0)
    folds = list(StratifiedKFold(n_splits=2).split(X, y))
    returned = cross_validate(estimator, X, y, cv=folds, n_jobs=2, return_estimator=True)["estimator"]
    for (train, test), fitted in zip(folds, returned):
        here = clone(estimator).fit(X[train], y[train])
        assert fitted.predict_proba(X[test]).tobytes() == here.predict_proba(X[test]).tobytes()


def test_grid_search_of_a_pipeline_on_digits_in_two_processes():
    X, y = load_digits(return_X_y=True)
    pipeline = make_pipeline(StandardScaler(), MLPClassifier(batch_size=32, max_iter=15, random_state=0))
    grid = {
        "mlpclassifier__hidden_layer_sizes": [(16,), (48,)],
        "mlpclassifier__learning_rate_init": [1e-3, 1e-2],
    }
    search = GridSearchCV(pipeline, grid, cv=3, n_jobs=2).fit(X, y)
    scores = search.cv_results_["mean_test_score"]
    # A seeded fit gives the same bits in a worker process as here.
    serial = GridSearchCV(pipeline, grid, cv=3, n_jobs=1).fit(X, y)
    assert_array_equal(scores, serial.cv_results_["mean_test_score"])
    assert scores.shape == (4,) and np.all(scores > 0.8), scores
    assert search.best_score_ == scores.max() and search.best_score_ > 0.9
    best = search.best_estimator_[-1]
    assert (best.hidden_layer_sizes, best.learning_rate_init) == tuple(search.best_params_.values())
    assert search.score(X, y) > 0.95
