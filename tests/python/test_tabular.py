"""TabularClassifier and TabularRegressor: tables as people have them, each recipe's training, the
best epoch kept, seeded repeats and refusals."""

import hashlib
import io
import json
import pickle
import threading
from contextlib import redirect_stdout

import brevix
import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from brevix_sklearn import TabularClassifier, TabularRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.preprocessing import QuantileTransformer
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.estimator_checks import parametrize_with_checks

# Small networks and few epochs: these tests are of the estimators, not of the recipes' scores.
SMALL = {"n_blocks": 1, "d_block": 16, "max_epochs": 40, "learning_rate": 0.01, "random_state": 0}
TINY = {"n_blocks": 1, "d_block": 8, "max_epochs": 6, "random_state": 0}
RECIPES = [("realmlp", {}), ("mlp", {}), ("resnet", {"d_hidden": 8}), ("tabm", {"k": 3})]

REPEATS_ARE_ROWS = (
    "a repeated row is a row of its own in the validation split, each epoch's order and its "
    "batches, so weights train otherwise than repeats"
)


@parametrize_with_checks(
    [
        TabularClassifier(**SMALL),
        TabularRegressor(**SMALL),
        TabularClassifier("mlp", **SMALL),
        TabularClassifier("tabm", k=4, **{**SMALL, "d_block": 32}),
        TabularRegressor("resnet", **SMALL),
        TabularRegressor("tabm", k=2, **SMALL),
    ],
    expected_failed_checks=lambda estimator: {
        "check_sample_weight_equivalence_on_dense_data": REPEATS_ARE_ROWS
    },
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def wine_frame():
    X, y = load_wine(return_X_y=True, as_frame=True)
    return X.iloc[:, :6], y


def mixed_table(n=160, seed=0):
    """Numbers with gaps, a bool, text with gaps, a narrow and a wide category."""
    rng = np.random.default_rng(seed)
    size = rng.standard_normal(n)
    size[rng.random(n) < 0.1] = np.nan
    colour = rng.choice(["red", "green", "blue"], n).astype(object)
    colour[rng.random(n) < 0.1] = None
    city = pd.Categorical(rng.choice([f"c{i}" for i in range(14)], n))
    flag = rng.random(n) < 0.5
    X = pd.DataFrame({"size": size, "flag": flag, "colour": colour, "city": city})
    y = (np.nan_to_num(size) + (colour == "red") + flag > 0.8).astype(int)
    return X, y


def bits(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


# ----- preprocessing inside -----


def test_the_quantile_recipes_transform_as_scikit_learns_quantile_transformer_fitted_on_training_rows():
    X, y = load_diabetes(return_X_y=True)
    X_train, X_val, y_train, y_val = X[:300], X[300:], y[:300], y[300:]
    model = TabularRegressor("mlp", **TINY).fit(X_train, y_train, eval_set=(X_val, y_val))
    # With an eval_set nothing is drawn before the preprocessing: its seed is random_state's first
    # draw, and the paper's noise (1e-3 / max(std, 1e-3) per column) enters the fit only.
    seed = np.random.RandomState(0).randint(np.iinfo(np.int32).max)
    numbers = X_train.astype(np.float32)
    noise = np.random.default_rng(seed).standard_normal(numbers.shape)
    noisy = numbers + 1e-3 / np.maximum(np.std(numbers, axis=0, keepdims=True), 1e-3) * noise
    reference = QuantileTransformer(output_distribution="normal", n_quantiles=10, subsample=10**9).fit(noisy)
    np.testing.assert_allclose(
        model.preprocessor_.transform(X_val), reference.transform(X_val.astype(np.float32)), atol=1e-6
    )
    scaled = model.preprocessor_.transform_target(y_val)
    np.testing.assert_allclose(scaled, (y_val - y_train.mean()) / y_train.std(), rtol=1e-6)


def test_categories_and_missing_values_in_either_kind():
    X, y = mixed_table()
    model = TabularClassifier("mlp", embedding_size=3, **TINY).fit(X, y)
    prep = model.preprocessor_
    assert list(model.feature_names_in_) == ["size", "flag", "colour", "city"]
    assert list(prep.is_categorical_) == [False, False, True, True]
    # The wide category is embedded, the narrow one one-hot encoded.
    assert list(prep.embedding_cardinalities_) == [15]
    first = model.model_.get_layers()[0]
    assert isinstance(first, brevix.EmbeddingLayer)
    unseen = X.iloc[:4].copy()
    unseen["colour"] = ["purple", None, "red", np.nan]
    unseen["city"] = pd.Categorical(["elsewhere", "c1", None, "c2"])
    unseen.loc[unseen.index[0], "size"] = np.nan
    probabilities = model.predict_proba(unseen)
    assert np.isfinite(probabilities).all() and np.allclose(probabilities.sum(axis=1), 1)


# ----- weights -----


@pytest.mark.parametrize(("recipe", "extra"), RECIPES)
def test_class_weights_train_as_the_corresponding_sample_weights(recipe, extra):
    X, y = wine_frame()
    labels = np.array(["a", "b", "c"])[y]
    given = {"a": 1.0, "b": 3.0, "c": 0.5}
    weighted = TabularClassifier(recipe, class_weight=given, **extra, **TINY).fit(X, labels)
    sampled = TabularClassifier(recipe, **extra, **TINY).fit(
        X, labels, sample_weight=np.vectorize(given.get)(labels)
    )
    assert bits(weighted.predict_proba(X)) == bits(sampled.predict_proba(X))
    balanced = TabularClassifier(recipe, class_weight="balanced", **extra, **TINY).fit(X, labels)
    as_weights = TabularClassifier(recipe, **extra, **TINY).fit(
        X, labels, sample_weight=compute_sample_weight("balanced", labels)
    )
    assert bits(balanced.predict_proba(X)) == bits(as_weights.predict_proba(X))
    assert bits(balanced.predict_proba(X)) != bits(weighted.predict_proba(X))


# ----- epochs and the best one -----


@pytest.mark.parametrize(("recipe", "extra"), RECIPES)
def test_the_best_epoch_is_kept_and_equals_a_fit_stopped_there(recipe, extra):
    X, y = load_breast_cancer(return_X_y=True)
    X_val, y_val = X[400:], y[400:]
    settings = {**TINY, "max_epochs": 30, "n_iter_no_change": 3, "learning_rate": 0.01, **extra}
    model = TabularClassifier(recipe, **settings).fit(X[:400], y[:400], eval_set=(X_val, y_val))
    scores = model.validation_scores_
    assert len(scores) == len(model.loss_curve_) == model.n_iter_
    # pytabkit keeps the last of the best epochs; the others need a strictly better score, so
    # the first of the best is kept. Training stops after n_iter_no_change + 1 epochs without one.
    last_best = len(scores) - int(np.argmax(scores[::-1]))
    assert model.best_epoch_ == (last_best if recipe == "realmlp" else int(np.argmax(scores)) + 1)
    assert model.n_iter_ == 30 or model.n_iter_ - model.best_epoch_ == 4
    if recipe == "realmlp":
        return  # its schedules span max_epochs: a run of fewer epochs trains otherwise
    assert model.score(X_val, y_val) == scores[model.best_epoch_ - 1]
    stopped = TabularClassifier(recipe, **{**settings, "max_epochs": model.best_epoch_})
    stopped.fit(X[:400], y[:400], eval_set=(X_val, y_val))
    assert bits(stopped.predict_proba(X)) == bits(model.predict_proba(X))


def test_without_validation_rows_the_last_epoch_is_kept():
    X, y = load_diabetes(return_X_y=True)
    model = TabularRegressor("mlp", validation_fraction=0.0, **TINY).fit(X, y)
    assert model.validation_scores_ == [] and model.best_epoch_ == model.n_iter_ == TINY["max_epochs"]


def test_verbose_prints_one_line_per_epoch():
    X, y = load_diabetes(return_X_y=True)
    printed = io.StringIO()
    with redirect_stdout(printed):
        TabularRegressor("mlp", verbose=True, **{**TINY, "max_epochs": 3, "n_iter_no_change": np.inf}).fit(
            X, y
        )
    lines = printed.getvalue().splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("Epoch 1/3 | loss ") and "| validation RMSE " in lines[0]
    assert lines[2].endswith("s elapsed, at most 0.0 s left")


def test_a_batch_normalisation_is_never_given_a_last_batch_of_one_row():
    X, y = load_diabetes(return_X_y=True)
    # 21 training rows in batches of 4 leave one.
    model = TabularRegressor("resnet", batch_size=4, validation_fraction=0.0, d_hidden=8, **TINY)
    assert np.isfinite(model.fit(X[:21], y[:21]).predict(X)).all()


# ----- repeats -----


def test_a_seeded_fit_repeats_on_any_thread_count_and_beside_other_threads_drawing():
    X, y = mixed_table()
    settings = {**TINY, "k": 3}
    before = brevix.get_num_threads()
    try:
        brevix.set_num_threads(1)
        one = TabularClassifier("tabm", **settings).fit(X, y).predict_proba(X)
        brevix.set_num_threads(4)
        stop = threading.Event()

        def draw():
            while not stop.is_set():
                brevix.set_seed(1)
                brevix.DenseLayer(8, 8)

        other = threading.Thread(target=draw)
        other.start()
        try:
            several = TabularClassifier("tabm", **settings).fit(X, y).predict_proba(X)
        finally:
            stop.set()
            other.join()
    finally:
        brevix.set_num_threads(before)
    assert bits(one) == bits(several)
    assert bits(
        TabularClassifier("tabm", **{**settings, "random_state": 1}).fit(X, y).predict_proba(X)
    ) != bits(one)


@pytest.mark.parametrize(
    "estimator", [TabularClassifier("resnet", d_hidden=8, **TINY), TabularRegressor("tabm", k=2, **TINY)]
)
def test_pickling_keeps_the_predictions(estimator):
    X, y = mixed_table()
    estimator.fit(X, y)
    copy = pickle.loads(pickle.dumps(estimator))
    method = "predict_proba" if hasattr(estimator, "predict_proba") else "predict"
    assert bits(getattr(copy, method)(X)) == bits(getattr(estimator, method)(X))


# ----- refusals -----


def test_refusals():
    X, y = mixed_table()
    mixed = X.copy()
    mixed["colour"] = mixed["colour"].astype(object)
    mixed.loc[mixed.index[0], "colour"] = 3
    with pytest.raises(ValueError, match="Column 'colour' mixes values of types number, string"):
        TabularClassifier("mlp", **TINY).fit(mixed, y)
    with pytest.raises(ValueError, match="The 'recipe' parameter of TabularClassifier must be a str among"):
        TabularClassifier("xgboost").fit(X, y)
    with pytest.raises(
        ValueError, match=r"eval_set's X has the columns \['size', 'flag', 'colour'\], but X has"
    ):
        TabularClassifier("mlp", **TINY).fit(X, y, eval_set=(X.iloc[:, :3], y))
    with pytest.raises(ValueError, match="eval_set's X has 3 columns, but X has 4"):
        TabularClassifier("mlp", **TINY).fit(X.to_numpy(), y, eval_set=(X.iloc[:, :3].to_numpy(), y))
    with pytest.raises(ValueError, match=r"eval_set's y holds classes that y does not: \[7\]"):
        TabularClassifier("mlp", **TINY).fit(X, y, eval_set=(X, np.full(len(y), 7)))
    with pytest.raises(
        ValueError, match="d_hidden is a setting of recipe 'resnet' only; recipe 'mlp' has none"
    ):
        TabularClassifier("mlp", d_hidden=8).fit(X, y)
    with pytest.raises(ValueError, match="class_weight names classes that y does not hold: \\[5\\]"):
        TabularClassifier("mlp", class_weight={5: 2.0}, **TINY).fit(X, y)
    with pytest.raises(TypeError, match="sparse input is not supported"):
        TabularRegressor("mlp").fit(scipy.sparse.csr_matrix(np.eye(3)), [1.0, 2.0, 3.0])


def test_skops_loads_a_fitted_estimator_trusting_only_its_class(tmp_path, run_child):
    pytest.importorskip("skops.io")
    X, y = mixed_table()
    numbers = X[["size", "flag"]].to_numpy()
    cases = [
        ("classifier, a mixed table", TabularClassifier("mlp", **TINY).fit(X, y), X, y),
        ("classifier, numbers", TabularClassifier("tabm", k=2, **TINY).fit(numbers, y), numbers, y),
        ("regressor, a mixed table", TabularRegressor("resnet", d_hidden=8, **TINY).fit(X, y), X, y),
    ]
    trusted = ["brevix_sklearn._tabular.TabularClassifier", "brevix_sklearn._tabular.TabularRegressor"]
    estimators = tmp_path / "estimators.pickle"
    estimators.write_bytes(pickle.dumps(cases))
    lines = run_child("skops_round_trip.py", estimators, json.dumps(trusted)).stdout.splitlines()
    results = [json.loads(line) for line in lines]
    assert [case for case, _, _ in results] == [case for case, *_ in cases]
    for case, untrusted, outcome in results:
        assert outcome == "same", f"{case}: {outcome}"
        assert set(untrusted) <= set(trusted), f"{case} needs {untrusted}"


def test_export_refuses_by_name_what_onnx_has_no_operator_for():
    to_onnx = pytest.importorskip("brevix_onnx").to_onnx
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.raises(
        ValueError, match=r"recipe='mlp'\) preprocesses its numbers with a quantile transform"
    ):
        to_onnx(TabularClassifier("mlp", **TINY).fit(X, y))
    with pytest.raises(ValueError, match="TabularRegressor is not fitted yet"):
        to_onnx(TabularRegressor())
    table, labels = mixed_table()
    with pytest.raises(
        ValueError, match="holds categorical columns, whose categories the export cannot match"
    ):
        to_onnx(TabularClassifier(**TINY).fit(table, labels))
    with pytest.raises(ValueError, match="IsNaN and Where, of opset 9 or later, not 8"):
        to_onnx(TabularClassifier(**TINY).fit(X, y), opset=8)


@pytest.mark.parametrize("kind", [TabularClassifier, TabularRegressor])
def test_onnx_runs_realmlps_preprocessing_and_network_as_predict(kind):
    to_onnx = pytest.importorskip("brevix_onnx").to_onnx
    ort = pytest.importorskip("onnxruntime")
    X, y = mixed_table()
    numbers = X[["size", "flag"]].astype(np.float32).to_numpy()
    targets = y if kind is TabularClassifier else numbers[:, 1] + np.nan_to_num(numbers[:, 0])
    model = kind(**TINY).fit(numbers, targets)
    session = ort.InferenceSession(to_onnx(model).SerializeToString())
    outputs = session.run(None, {"X": numbers})
    if kind is TabularClassifier:
        label, probabilities = outputs
        np.testing.assert_allclose(probabilities, model.predict_proba(numbers), atol=1e-5)
        assert np.array_equal(label, model.predict(numbers))
    else:
        np.testing.assert_allclose(outputs[0], model.predict(numbers), rtol=1e-5, atol=1e-5 * np.std(targets))


@pytest.mark.parametrize("recipe", ["realmlp", "tabm"])
def test_a_seeded_fit_repeats_in_other_processes_on_other_thread_counts(recipe, run_child):
    X, y = load_wine(return_X_y=True)
    here = TabularClassifier(recipe, n_blocks=1, d_block=8, max_epochs=6, random_state=0).fit(X, y)
    expected = bits(here.predict_proba(X))
    for threads in ("1", "3"):
        printed = run_child("tabular_fit_hash.py", recipe, env={"OMP_NUM_THREADS": threads}).stdout.split()
        assert printed == [expected]
