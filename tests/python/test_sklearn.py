"""The scikit-learn estimators: scikit-learn's own estimator checks, scikit-learn's errors and
progress lines, pickling, worker processes and a parallel grid search, determinism that travels
with a pickled estimator, estimators pickled by earlier versions (softmax only; the network as
objects), states that do not fit, and predicting while another thread refits."""

import pickle
import re
import runpy
import subprocess
import sys
import threading

import brevix
import joblib
import numpy as np
import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor
from conftest import CHILDREN
from numpy.testing import assert_array_equal
from sklearn.base import clone, is_classifier
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, StratifiedKFold, cross_validate
from sklearn.neural_network import MLPClassifier as ScikitLearnMLPClassifier
from sklearn.neural_network import MLPRegressor as ScikitLearnMLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import shuffle
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.estimator_checks import parametrize_with_checks
from sklearn_cases import digits, object_state_pickle, softmax_only_pickle

f32 = np.float32

# Most fits here run a few passes on purpose; the warning that they did not converge is tested on its own.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


# These checks compare a fit with integer weights against a fit on the rows repeated, at a relative
# 1e-7: float64 arithmetic's precision. brevix trains in float32, where the two fits' sums run in
# other orders and differ by a few float32 roundings (about 1e-6); scikit-learn's own MLPs fail
# them too once they train on float32 data (1e-3 for its classifier). The same comparison at
# float32's precision follows below.
FLOAT32_PRECISION = "training in float32 cannot meet the check's relative 1e-7"
WEIGHTS_AGAINST_REPEATS = {
    "check_sample_weight_equivalence_on_dense_data": FLOAT32_PRECISION,
    "check_sample_weight_equivalence_on_sparse_data": FLOAT32_PRECISION,
}


@parametrize_with_checks(
    [MLPClassifier(), MLPRegressor()], expected_failed_checks=lambda estimator: WEIGHTS_AGAINST_REPEATS
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", [MLPClassifier(), MLPRegressor()], ids=["classifier", "regressor"])
def test_integer_weights_train_as_repeated_rows_to_float32_precision(estimator):
    """scikit-learn's check of weights against repeated rows (its data, its random states), at the
    precision of float32 training: the same labels, and outputs within a few float32 roundings."""
    rng = np.random.RandomState(42)
    X = rng.rand(15, 30)
    y = rng.randint(0, 3, size=15)
    weights = rng.randint(0, 5, size=15)
    X_repeated, y_repeated = X.repeat(weights, axis=0), y.repeat(weights)
    X_weighted, y_weighted, weights = shuffle(X, y, weights, random_state=0)
    weighted = clone(estimator).set_params(random_state=0).fit(X_weighted, y_weighted, sample_weight=weights)
    repeated = clone(estimator).set_params(random_state=0).fit(X_repeated, y_repeated)
    if is_classifier(estimator):
        assert_array_equal(weighted.predict(X), repeated.predict(X))
    output = "predict_proba" if is_classifier(estimator) else "predict"
    np.testing.assert_allclose(
        getattr(weighted, output)(X), getattr(repeated, output)(X), rtol=1e-5, atol=1e-7
    )


def data(rows=60, features=5, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, features))


def animal_labels(rows=60, seed=1):
    return np.random.default_rng(seed).choice(np.array(["emu", "cat", "dog"]), size=rows)


def regression_targets(X, columns):
    weights = np.linspace(-1.0, 1.0, X.shape[1] * columns).reshape(X.shape[1], columns)
    return np.sin(X @ weights)


def with_value(array, row, column, value):
    changed = np.array(array, dtype=np.float64)
    changed[row, column] = value
    return changed


X5 = data()
LABELS = animal_labels()
TARGETS = regression_targets(X5, 1).ravel()

# Each case: the estimator's parameters, X, y, and a part of scikit-learn's message.
BAD_FIT = [
    ("classifier", {}, with_value(X5, 3, 1, np.nan), LABELS, "Input X contains NaN"),
    ("regressor", {}, with_value(X5, 0, 4, np.inf), TARGETS, "Input X contains infinity"),
    ("regressor", {}, X5, with_value(TARGETS[:, None], 5, 0, np.nan), "Input y contains NaN"),
    ("classifier", {}, X5, with_value(TARGETS[:, None], 5, 0, -np.inf).ravel(), "Input y contains infinity"),
    ("classifier", {}, X5.reshape(60, 5, 1), LABELS, "Found array with dim 3"),
    ("regressor", {}, X5[:, 0], TARGETS, "Expected 2D array, got 1D array instead"),
    ("regressor", {}, X5, TARGETS[:59], "Found input variables with inconsistent numbers of samples"),
    ("classifier", {}, X5, TARGETS, "Unknown label type"),
    (
        "regressor",
        {"hidden_layer_sizes": -4},
        X5,
        TARGETS,
        "The 'hidden_layer_sizes' parameter of MLPRegressor",
    ),
    (
        "classifier",
        {"hidden_layer_sizes": (10, 0)},
        X5,
        LABELS,
        "hidden_layer_sizes must be > 0, got [10, 0].",
    ),
    ("regressor", {"batch_size": 0}, X5, TARGETS, "The 'batch_size' parameter of MLPRegressor must be"),
    (
        "regressor",
        {"random_state": 2**32},
        X5,
        TARGETS,
        "The 'random_state' parameter of MLPRegressor must be",
    ),
    ("classifier", {"activation": "softsign"}, X5, LABELS, "The 'activation' parameter of MLPClassifier"),
]
ESTIMATORS = {
    "classifier": (MLPClassifier, ScikitLearnMLPClassifier),
    "regressor": (MLPRegressor, ScikitLearnMLPRegressor),
}


@pytest.mark.parametrize("kind, parameters, X, y, message", BAD_FIT)
def test_bad_input_gets_scikit_learns_error_before_the_generator_is_touched(
    kind, parameters, X, y, message, mt
):
    ours, theirs = (estimator_type(**parameters) for estimator_type in ESTIMATORS[kind])
    with pytest.raises(ValueError, match=".") as expected:
        theirs.fit(X, y)
    brevix.set_seed(5)
    with pytest.raises(ValueError) as raised:
        ours.fit(X, y)
    assert message in str(raised.value) and message in str(expected.value)
    assert not hasattr(ours, "model_")
    assert_array_equal(brevix.DenseLayer(3, 2).get_weights(), mt(5).glorot(3, 2))


OVERFLOWING = "Sample weights must add up within float64's range, but their magnitudes sum to inf"
# Fits that could train nothing, refused before a step, with what scikit-learn does with them: raise
# after training, divide by zero, or report a NaN loss_. The estimator keeps its previous fit.
TRAINING_NOTHING = {
    "weights-overflow-adam": ({}, np.full(60, 1e308), OVERFLOWING, ValueError),
    "weights-overflow-sgd": ({"solver": "sgd"}, np.full(60, 1e308), OVERFLOWING, ValueError),
    "weights-overflow-lbfgs": ({"solver": "lbfgs"}, np.full(60, 1e308), OVERFLOWING, None),
    "every-batch-weighs-zero": (
        {"batch_size": 2, "shuffle": False},
        np.tile([1.0, -1.0], 30),
        "the sample weights of every batch sum to zero, so no batch would take a step",
        ZeroDivisionError,
    ),
}


@pytest.mark.parametrize(
    "parameters, weights, message, theirs", TRAINING_NOTHING.values(), ids=TRAINING_NOTHING.keys()
)
def test_fits_that_could_train_nothing_are_refused(parameters, weights, message, theirs):
    estimator = MLPRegressor(hidden_layer_sizes=(4,), max_iter=3, random_state=0).fit(X5, TARGETS)
    before = estimator.predict(X5)
    with pytest.raises(ValueError, match=message):
        estimator.set_params(**parameters).fit(X5, TARGETS, sample_weight=weights)
    assert estimator.predict(X5).tobytes() == before.tobytes()
    scikit_learn = ScikitLearnMLPRegressor(hidden_layer_sizes=(4,), max_iter=3, random_state=0, **parameters)
    with np.errstate(all="ignore"):
        if theirs is None:
            assert np.isnan(scikit_learn.fit(X5, TARGETS, sample_weight=weights).loss_)
        else:
            with pytest.raises(theirs):
                scikit_learn.fit(X5, TARGETS, sample_weight=weights)


def test_a_subnormal_adam_epsilon_trains_with_the_smallest_normal_float32():
    """The engine flushes subnormals to zero, where epsilon would act as 0 and a weight whose
    gradient is 0 would step by 0 / 0; scikit-learn trains with it in float64."""
    X = np.c_[X5, np.zeros(60)].astype(f32)  # a feature that is always 0: its weights' gradient is 0
    for epsilon in (1e-40, 1e-50):
        tiny = MLPClassifier((8,), epsilon=epsilon, max_iter=5, random_state=0).fit(X, LABELS)
        smallest = MLPClassifier(
            (8,), epsilon=float(np.finfo(f32).smallest_normal), max_iter=5, random_state=0
        )
        smallest.fit(X, LABELS)
        for ours, theirs in zip(tiny.coefs_ + tiny.intercepts_, smallest.coefs_ + smallest.intercepts_):
            assert np.isfinite(ours).all() and ours.tobytes() == theirs.tobytes()
        assert tiny.loss_ == pytest.approx(
            ScikitLearnMLPClassifier((8,), epsilon=epsilon, max_iter=5, random_state=0).fit(X, LABELS).loss_,
            rel=1e-5,
        )


def test_values_beyond_float32_make_the_parameters_non_finite():
    """brevix trains in float32, where scikit-learn's float64 run can still train: values beyond
    float32's range become infinite, and the fit ends in scikit-learn's error for what it cannot train."""
    with pytest.raises(ValueError, match="Solver produced non-finite parameter weights"):
        MLPRegressor(max_iter=2).fit(X5, np.full(60, 1e300))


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


# Each case: the kind of estimator, its parameters and how it is fitted.
VERBOSE = [
    pytest.param("regressor", {"solver": "sgd", "max_iter": 3}, "fit", id="passes"),
    pytest.param("classifier", {"tol": 0.5, "n_iter_no_change": 1}, "fit", id="training-loss-stops"),
    pytest.param(
        "classifier",
        {"early_stopping": True, "tol": 0.5, "n_iter_no_change": 1},
        "fit",
        id="validation-stops",
    ),
    pytest.param(
        "classifier",
        {"solver": "sgd", "learning_rate": "adaptive", "tol": 0.5, "n_iter_no_change": 1, "max_iter": 50},
        "fit",
        id="adaptive-rate",
    ),
    pytest.param("regressor", {"max_iter": 3}, "partial_fit", id="partial_fit"),
    pytest.param("regressor", {"solver": "lbfgs", "max_iter": 3}, "fit", id="lbfgs"),
]


@pytest.mark.parametrize("kind, parameters, method", VERBOSE)
def test_verbose_lines_are_scikit_learns_through_sys_stdout(kind, parameters, method, capsys):
    X, y = digits(150)
    printed, fitted = [], []
    for estimator_type in ESTIMATORS[kind]:
        estimator = estimator_type(hidden_layer_sizes=(4,), random_state=0, verbose=True, **parameters)
        getattr(estimator, method)(X, y)
        printed.append(capsys.readouterr().out.splitlines())
        fitted.append(estimator)
    (ours, theirs), estimator = printed, fitted[0]
    # The same lines, where scikit-learn's float64 numbers may differ in their last digits.
    assert [re.sub(r"\d+\.\d{3,}", "#", line) for line in ours] == [
        re.sub(r"\d+\.\d{3,}", "#", line) for line in theirs
    ]
    iterations = [line for line in ours if line.startswith("Iteration")]
    losses = getattr(estimator, "loss_curve_", [])[-len(iterations) :] if iterations else []
    assert iterations == [f"Iteration {n}, loss = {loss:.8f}" for n, loss in enumerate(losses, 1)]
    assert [line for line in ours if line.startswith("Validation score: ")] == [
        f"Validation score: {score:f}" for score in getattr(estimator, "validation_scores_", None) or []
    ]
    quiet = ESTIMATORS[kind][0](hidden_layer_sizes=(4,), random_state=0, **parameters)
    getattr(quiet, method)(X, y)
    assert capsys.readouterr().out == ""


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


def test_a_seeded_lbfgs_fit_gives_the_same_bits_on_any_blas_thread_count_and_in_a_worker(run_child):
    """L-BFGS-B's vector sums go through BLAS, which splits them over its threads (OMP_NUM_THREADS
    sets how many, and joblib's workers limit them); the fit holds BLAS to one thread."""
    fit_hash = runpy.run_path(str(CHILDREN / "lbfgs_fit_hash.py"))["fit_hash"]
    here = fit_hash()
    for threads in (1, 2, 5):
        child = run_child("lbfgs_fit_hash.py", env={"OMP_NUM_THREADS": str(threads)})
        assert child.stdout.strip() == here, f"OMP_NUM_THREADS={threads}"
    assert joblib.Parallel(n_jobs=2)(joblib.delayed(fit_hash)() for _ in range(2)) == [here, here]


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


# ---- determinism that travels ------------------------------------------------------------

PICKLED_PARTIAL_FIT = """
import pickle, sys
estimator, X, y = pickle.load(sys.stdin.buffer)
estimator.partial_fit(X, y)
sys.stdout.buffer.write(pickle.dumps([w.tobytes() for w in estimator.coefs_ + estimator.intercepts_]))
"""


def parameter_bytes(estimator):
    return [w.tobytes() for w in estimator.coefs_ + estimator.intercepts_]


@pytest.mark.parametrize("solver", ["adam", "sgd"])
def test_a_pickled_estimators_next_partial_fit_repeats_bit_for_bit(solver):
    X, y = digits(200)
    estimator = MLPClassifier((8,), solver=solver, batch_size=32, random_state=3)
    estimator.partial_fit(X, y, classes=np.arange(10)).partial_fit(X, y)
    blob = pickle.dumps(estimator)
    brevix.set_seed(11)  # brevix's own generator plays no part
    here = pickle.loads(blob).partial_fit(X, y)
    brevix.set_seed(12)
    again = pickle.loads(blob).partial_fit(X, y)
    child = subprocess.run(
        [sys.executable, "-c", PICKLED_PARTIAL_FIT],
        input=pickle.dumps((pickle.loads(blob), X, y)),
        capture_output=True,
        check=True,
    )
    assert parameter_bytes(here) == parameter_bytes(again) == pickle.loads(child.stdout)
    assert parameter_bytes(here) == parameter_bytes(estimator.partial_fit(X, y))
    assert parameter_bytes(here) != parameter_bytes(pickle.loads(blob))


@pytest.mark.parametrize(
    "estimator",
    [
        MLPClassifier((4,), solver="adam", early_stopping=True, max_iter=3, random_state=0),
        MLPClassifier((4,), solver="sgd", max_iter=3, random_state=None),
        MLPRegressor(hidden_layer_sizes=(4,), solver="lbfgs", max_iter=3, random_state=0),
    ],
    ids=["adam-early-stopping", "sgd-unseeded", "lbfgs"],
)
def test_estimators_draw_nothing_from_brevixs_generator(estimator, mt):
    X, y = digits(100)
    brevix.set_seed(5)
    estimator.fit(X, y)
    if not estimator.early_stopping:
        estimator.partial_fit(X, y)
    assert_array_equal(brevix.DenseLayer(3, 2).get_weights(), mt(5).glorot(3, 2))


# ---- pickles of the softmax-only version -------------------------------------------------


def test_a_softmax_only_pickle_loads_predicts_the_same_labels_and_trains_on():
    X, y = digits(120)
    labels = np.where(y > 4, "big", "small")
    loaded = pickle.loads(softmax_only_pickle(X, labels))
    logits = loaded.model_.predict(X).astype(np.float64)
    assert_array_equal(loaded.predict(X), loaded.classes_[logits.argmax(axis=1)])
    softmax = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(
        loaded.predict_proba(X), softmax / softmax.sum(axis=1, keepdims=True), rtol=1e-12
    )
    # It trains on, with its two outputs.
    loaded.partial_fit(X, labels)
    loaded.set_params(warm_start=True).fit(X, labels)
    assert (loaded.n_outputs_, loaded.coefs_[-1].shape, loaded.t_) == (2, (4, 2), 3 * 120 + 120 + 3 * 120)
    assert loaded.score(X, labels) > 0.5


# ---- pickles with the network as objects ---------------------------------------------------

CONTINUED = [
    MLPClassifier((6,), solver="adam", max_iter=3, random_state=0),
    MLPClassifier((6,), solver="sgd", learning_rate="invscaling", max_iter=3, random_state=0),
    MLPRegressor(hidden_layer_sizes=(6,), solver="sgd", max_iter=3, random_state=0),
    MLPRegressor(hidden_layer_sizes=(6,), solver="lbfgs", max_iter=3, random_state=0),
]


@pytest.mark.parametrize(
    "estimator", CONTINUED, ids=lambda e: f"{type(e).__name__}-{e.solver}-{e.learning_rate}"
)
@pytest.mark.parametrize("pickled", [object_state_pickle, pickle.dumps], ids=["objects", "plain"])
def test_a_pickle_with_the_network_as_objects_or_plain_predicts_and_trains_on_as_the_original(
    estimator, pickled
):
    X, y = digits(120)
    y = y if is_classifier(estimator) else X[:, 0]
    estimator.fit(X, y)
    loaded = pickle.loads(pickled(estimator))
    assert loaded.predict(X).tobytes() == estimator.predict(X).tobytes()
    # The optimizer is the one the model trains with: a schedule's rate reaches it.
    assert loaded.model_ is loaded._network.model
    for fitted in (estimator, loaded):
        fitted.partial_fit(X, y).partial_fit(X, y)
    assert parameter_bytes(loaded) == parameter_bytes(estimator)
    # And it pickles plain from then on.
    assert "model_" not in loaded.__getstate__()


@pytest.fixture(scope="module")
def plain_state():
    """A fitted classifier's state, its network plain."""
    X, y = digits(60)
    return MLPClassifier((3,), max_iter=2, random_state=0).fit(X, y).__getstate__()


@pytest.mark.parametrize(
    "network, message",
    [
        ({"model": {"brevix": "system", "state": ()}}, "'system' is no brevix class that a state builds"),
        ({"model": {"brevix": "Layer", "state": ()}}, "'Layer' is no brevix class that a state builds"),
        ({"model": {"brevix object": 3}}, "no brevix object 3 was built before it"),
        ({"model": {"class": "Model"}}, "a brevix object needs the keys brevix and state, got ['class']"),
        ({"model": {"brevix": "ReLULayer", "state": (1,)}}, "the network is a ReLULayer, not a Model"),
        ({"optimizer": {"engine": None}}, "the optimizer has the keys ['engine']"),
        ({"extra": 1}, "the network has the keys ['dtype', 'extra', 'label_binarizer', 'model', "),
    ],
    ids=[
        "not brevix's",
        "abstract",
        "no such object",
        "no class",
        "no model",
        "optimizer keys",
        "network keys",
    ],
)
def test_a_plain_network_state_that_does_not_fit_is_refused_by_name(plain_state, network, message):
    state = {**plain_state, "_network": {**plain_state["_network"], **network}}
    with pytest.raises(ValueError) as refused:
        MLPClassifier.__new__(MLPClassifier).__setstate__(state)
    assert message in str(refused.value)


# ---- predicting while another thread refits ----------------------------------------------


def test_a_predict_while_another_thread_refits_uses_one_network_and_its_classes():
    """Two fits give different networks with different classes; every predict made while the
    estimator is refitted over and over gives the labels of one of them, never the network of one
    with the classes of the other."""
    X, y = digits(300)
    fits = [(X, y), (X, 100 + (y + 1) % 10)]
    estimator = MLPClassifier((16,), max_iter=1, random_state=0)
    expected = [estimator.fit(*data).predict(X) for data in fits]
    assert not np.isin(expected[0], expected[1]).any()
    rows = np.tile(X, (40, 1))
    stop, mixed, predicted = threading.Event(), [], []

    def refit():
        k = 0
        while not stop.is_set():
            estimator.fit(*fits[k % 2])
            k += 1

    refitting = threading.Thread(target=refit)
    refitting.start()
    try:
        for _ in range(200):
            labels = estimator.predict(rows)[: len(X)]
            predicted.append(labels[0])
            if not any(np.array_equal(labels, e) for e in expected):
                mixed.append(labels)
    finally:
        stop.set()
        refitting.join()
    assert not mixed, f"{len(mixed)} of {len(predicted)} predicts mixed two fits"
    assert {int(label) >= 100 for label in predicted} == {False, True}, "the refits must interleave"


class PausedWeights:
    """Sample weights whose conversion waits until the test lets the fit go on: a fit converts them
    after it has checked X (and taken its width and classes) and before it trains."""

    def __init__(self, rows):
        self.rows = rows
        self.reached, self.resume = threading.Event(), threading.Event()

    def __array__(self, dtype=None, copy=None):
        self.reached.set()
        assert self.resume.wait(60)
        return np.ones(self.rows, dtype=dtype)


X6 = data(features=6)


@pytest.mark.parametrize("first_fit", [False, True], ids=["refit", "first-fit"])
def test_a_predict_during_a_fit_sees_the_previous_fit_whole(first_fit):
    """A fit paused midway, on data of another width with another solver and other classes: a
    predict meanwhile uses the previous fit's network with its width and classes (or finds none
    fitted), never the new width with the old network."""
    estimator = MLPClassifier((8,), max_iter=2, random_state=0)
    if not first_fit:
        estimator.fit(X5, LABELS)
    before = None if first_fit else estimator.predict(X5)
    weights = PausedWeights(len(X6))
    fitting = threading.Thread(
        target=lambda: estimator.set_params(solver="lbfgs").fit(X6, LABELS == "cat", sample_weight=weights)
    )
    fitting.start()
    try:
        assert weights.reached.wait(60)
        if first_fit:
            with pytest.raises(NotFittedError):
                estimator.predict(X6)
        else:
            assert estimator.n_features_in_ == 5 and list(estimator.classes_) == ["cat", "dog", "emu"]
            assert_array_equal(estimator.predict(X5), before)
            with pytest.raises(
                ValueError, match="^X has 6 features, but MLPClassifier is expecting 5 features"
            ):
                estimator.predict(X6)
    finally:
        weights.resume.set()
        fitting.join()
    assert estimator.n_features_in_ == 6 and list(estimator.classes_) == [False, True]
    assert estimator.predict(X6).dtype == bool


class Unwalkable(dict):
    def __iter__(self):
        raise AssertionError("the estimator's attributes were walked")


def test_predict_never_walks_the_estimators_attributes():
    """scikit-learn's check_is_fitted walks the attributes unless the estimator says whether it is
    fitted, and a refit in another thread adds and removes some meanwhile (another solver,
    partial_fit): the walk failed with "dictionary changed size during iteration"."""
    estimator = MLPRegressor(hidden_layer_sizes=(4,), max_iter=2, random_state=0).fit(X5, TARGETS)
    expected = estimator.predict(X5)
    estimator.__dict__ = Unwalkable(estimator.__dict__)
    assert_array_equal(estimator.predict(X5), expected)
    assert estimator.__sklearn_is_fitted__() and not MLPRegressor().__sklearn_is_fitted__()


@pytest.mark.parametrize("solver", ["adam", "lbfgs"])
def test_class_weights_train_as_the_corresponding_sample_weights(solver):
    X, y = digits()
    X, y = X[:300], y[:300]
    given = {0: 2.0, 3: 0.5}
    settings = {"hidden_layer_sizes": (8,), "max_iter": 5, "solver": solver, "random_state": 0}
    weighted = MLPClassifier(class_weight=given, **settings).fit(X, y)
    sampled = MLPClassifier(**settings).fit(X, y, sample_weight=np.vectorize(lambda c: given.get(c, 1.0))(y))
    assert np.array_equal(weighted.predict_proba(X), sampled.predict_proba(X))
    balanced = MLPClassifier(class_weight="balanced", **settings).fit(
        X, y, sample_weight=np.full(len(y), 2.0)
    )
    as_weights = MLPClassifier(**settings).fit(X, y, sample_weight=2 * compute_sample_weight("balanced", y))
    assert np.array_equal(balanced.predict_proba(X), as_weights.predict_proba(X))
    # The default trains as scikit-learn's estimator does: the same as no weights at all.
    unweighted = MLPClassifier(class_weight=None, **settings).fit(X, y)
    assert np.array_equal(unweighted.predict_proba(X), MLPClassifier(**settings).fit(X, y).predict_proba(X))


def test_class_weight_refusals():
    X, y = digits()
    with pytest.raises(ValueError, match=r"class_weight names classes that y does not hold: \[11\]"):
        MLPClassifier(class_weight={11: 2.0}, max_iter=1).fit(X, y)
    with pytest.raises(
        ValueError, match="class_weight='balanced' weighs the classes by their counts in all of y"
    ):
        MLPClassifier(class_weight="balanced").partial_fit(X, y, classes=np.unique(y))
    part = MLPClassifier((4,), class_weight={0: 3.0}, random_state=0).partial_fit(
        X[:50], y[:50], classes=np.unique(y)
    )
    assert part.n_iter_ == 1
