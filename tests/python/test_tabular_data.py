"""The tabular estimators' preprocessing against pytabkit's own and scikit-learn's own transformers."""

import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from brevix_sklearn._tabular_data import TabularPreprocessor
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, QuantileTransformer, StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

REFERENCE = Path(__file__).parent / "data" / "realmlp_preprocessing.npz"
COLUMNS = ["skewed", "ties", "constant", "rare", "color", "flag", "city"]


@pytest.fixture(scope="module")
def realmlp_reference():
    """pytabkit 1.8's RealMLP-TD preprocessing of a mixed table (make_realmlp_reference.py)."""
    stored = np.load(REFERENCE, allow_pickle=True)
    frames = {
        part: pd.DataFrame(
            {
                c: stored[f"{part}/{c}"].astype(object if c in ("color", "flag", "city") else float)
                for c in COLUMNS
            }
        )
        for part in ("train", "test")
    }
    expected = {part: (stored[f"{part}/x_cont"], stored[f"{part}/x_cat"]) for part in ("train", "test")}
    return frames, expected, stored["cat_sizes"]


def test_realmlp_recipe_matches_pytabkit(realmlp_reference):
    frames, expected, cat_sizes = realmlp_reference
    pre = TabularPreprocessor("realmlp").fit(frames["train"])
    for part in ("train", "test"):  # the test rows hold categories the training rows lack
        out = pre.transform(frames[part])
        dense, codes = expected[part]
        assert out.dtype == np.float32 and out.flags.c_contiguous
        # pytabkit's smooth clipping takes torch's float32 square root, which is not always
        # correctly rounded: an ulp off there, two after the division at most.
        np.testing.assert_array_max_ulp(out[:, : dense.shape[1]], dense, maxulp=2)
        np.testing.assert_array_equal(out[:, pre.embedding_columns_], codes)
    np.testing.assert_array_equal(pre.embedding_cardinalities_, cat_sizes)
    np.testing.assert_array_equal(pre.numerical_columns_, [0, 1, 2, 3])
    assert list(pre.get_feature_names_out()) == [
        "skewed", "ties", "constant", "rare", "color_blue", "color_green", "color_red", "flag", "city",
    ]  # fmt: skip


def _mixed_frame(n=120, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "size": rng.normal(size=n),
            # Numbered categories: HistGradientBoosting reads as numbers a column not named categorical.
            "grade": pd.Categorical(rng.choice([1, 2, 3], n)),
            "count": rng.integers(0, 5, n),
            "kind": pd.Categorical(rng.choice([0, 1], n)),
        }
    )


@pytest.mark.parametrize(
    "spec",
    ["from_dtype", None, [False, True, True, False], [1, 2], np.array([3]), ["grade", "count"], []],
)
def test_columns_typed_as_hist_gradient_boosting_types_them(spec):
    X = _mixed_frame()
    y = np.arange(len(X)) % 2
    boosting = HistGradientBoostingClassifier(categorical_features=spec, max_iter=1).fit(X, y)
    pre = TabularPreprocessor(categorical_features=spec).fit(X)
    # HistGradientBoosting leaves is_categorical_ None when no column is categorical.
    expected = np.zeros(X.shape[1], bool) if boosting.is_categorical_ is None else boosting.is_categorical_
    np.testing.assert_array_equal(pre.is_categorical_, expected)
    assert list(pre.feature_names_in_) == list(X.columns)


def test_text_columns_are_categorical_whatever_the_spec():
    X = pd.DataFrame(
        {
            "number": [1.0, 2.0, 3.0, 4.0],
            "object": np.array(["a", "b", None, "a"], dtype=object),
            "string": pd.array(["u", "v", "u", pd.NA], dtype="string"),
            "flag": [True, False, True, True],  # booleans are numbers, as for HistGradientBoosting
        }
    )
    for spec in ("from_dtype", None, [False, False, False, False]):
        pre = TabularPreprocessor(categorical_features=spec).fit(X)
        np.testing.assert_array_equal(pre.is_categorical_, [False, True, True, False])
    text_array = np.array([[1.5, "a"], [2.5, "b"]], dtype=object)
    np.testing.assert_array_equal(TabularPreprocessor().fit(text_array).is_categorical_, [False, True])
    np.testing.assert_array_equal(
        TabularPreprocessor().fit(np.array([["a", "b"]] * 3)).is_categorical_, [True, True]
    )


def test_categories_coded_as_ordinal_encoder_codes_them_unseen_and_missing_at_zero():
    train = pd.DataFrame({"c": ["b", "a", None, "c", "a", "b"], "n": [3.0, 1.0, 2.0, 3.0, 1.0, 2.0]})
    test = pd.DataFrame({"c": ["a", "zzz", None, "c"], "n": [1.0, 2.0, 3.0, 4.0]})
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-1)
    encoder.fit(train[["c"]])
    pre = TabularPreprocessor(max_one_hot_cardinality=1, categorical_features=["c"]).fit(train)
    for frame in (train, test):
        expected = encoder.transform(frame[["c"]])[:, 0] + 1
        np.testing.assert_array_equal(pre.transform(frame)[:, pre.embedding_columns_[0]], expected)
    known = encoder.categories_[0][:-1]  # the encoder lists the missing value last
    np.testing.assert_array_equal(pre.categories_[0], known)
    np.testing.assert_array_equal(pre.embedding_cardinalities_, [len(known) + 1])


@pytest.mark.parametrize("recipe", ["revisiting", "tabm"])
def test_plain_one_hot_as_one_hot_encoder_with_a_column_for_missing_or_unseen(recipe):
    train = pd.DataFrame({"c": ["b", "a", None, "c", "a", "b"] * 5, "n": np.arange(30.0)})
    test = pd.DataFrame({"c": ["a", "zzz", None, "c"], "n": [1.0, 2.0, 3.0, 4.0]})
    pre = TabularPreprocessor(recipe, random_state=0).fit(train)
    encoder = OneHotEncoder(categories=[["a", "b", "c"]], handle_unknown="ignore", sparse_output=False)
    encoder.fit(train[["c"]].fillna("a"))
    for frame in (train, test):
        block = pre.transform(frame)[:, 1:5]
        known = encoder.transform(frame[["c"]].fillna("zzz"))
        np.testing.assert_array_equal(block[:, 1:], known)
        np.testing.assert_array_equal(block[:, 0], 1 - known.sum(axis=1))
    assert list(pre.get_feature_names_out()) == ["n", "c_missing", "c_a", "c_b", "c_c"]


@pytest.mark.parametrize("n_categories, one_hot", [(8, True), (9, False)])
def test_one_hot_up_to_the_cardinality_limit_with_the_missing_code_counted(n_categories, one_hot):
    values = [f"v{i}" for i in range(n_categories)] * 3
    X = pd.DataFrame({"c": values})
    pre = TabularPreprocessor().fit(X)
    assert (len(pre.embedding_columns_) == 0) is one_hot
    wider = TabularPreprocessor(max_one_hot_cardinality=n_categories + 1).fit(X)
    assert len(wider.embedding_columns_) == 0


def test_missing_numbers_imputed_and_indicated_as_simple_imputer_does():
    rng = np.random.default_rng(1)
    numbers = rng.normal(size=(90, 3)).astype(np.float32)
    numbers[rng.random((90, 3)) < 0.2] = np.nan
    numbers[:, 2] = np.abs(numbers[:, 2])  # keeps its NaNs; the middle column gets none:
    numbers[:, 1] = np.nan_to_num(numbers[:, 1], nan=0.5)
    test = numbers[:20].copy()
    test[0, 1] = np.nan  # missing at transform only: imputed, without an indicator
    pre = TabularPreprocessor("revisiting", random_state=7).fit(numbers)
    imputer = SimpleImputer(strategy="median", add_indicator=True).fit(numbers)
    imputed = imputer.transform(numbers)[:, :3]
    seed = np.random.RandomState(7).randint(np.iinfo(np.int32).max)
    spread = np.std(imputed.astype(np.float32), axis=0, keepdims=True)
    noise = 1e-3 / np.maximum(spread, 1e-3) * np.random.default_rng(seed).standard_normal(imputed.shape)
    quantiles = QuantileTransformer(output_distribution="normal", n_quantiles=10, subsample=10**9)
    quantiles.fit(imputed.astype(np.float32) + noise)
    for rows in (numbers, test):
        out = pre.transform(rows)
        expected = imputer.transform(rows)
        np.testing.assert_allclose(
            out[:, :3], quantiles.transform(expected[:, :3].astype(np.float32)), rtol=1e-6
        )
        np.testing.assert_array_equal(out[:, 3:], expected[:, 3:])
    assert list(pre.get_feature_names_out()) == list(imputer.get_feature_names_out()) and out.shape[1] == 5


@pytest.mark.parametrize("recipe", ["revisiting", "tabm"])
@pytest.mark.parametrize("n", [29, 300, 600, 40_000])
def test_quantile_recipes_as_their_sources_fit_them(recipe, n):
    rng = np.random.default_rng(n)
    X = np.column_stack([rng.lognormal(size=n), rng.integers(0, 3, n), np.full(n, 2.0)]).astype(np.float32)
    pre = TabularPreprocessor(recipe, random_state=3).fit(X)
    seed = np.random.RandomState(3).randint(np.iinfo(np.int32).max)
    if recipe == "revisiting":  # the paper's lib/data.py
        spread = np.std(X, axis=0, keepdims=True)
        noisy = X + 1e-3 / np.maximum(spread, 1e-3) * np.random.default_rng(seed).standard_normal(X.shape)
    else:  # TabM's example notebook
        noisy = X + np.random.default_rng(seed).normal(0.0, 1e-5, X.shape).astype(X.dtype)
    expected = QuantileTransformer(
        output_distribution="normal", n_quantiles=min(max(min(n // 30, 1000), 10), n), subsample=10**9
    ).fit(noisy)
    np.testing.assert_allclose(pre.transform(X[:50]), expected.transform(X[:50]), rtol=1e-6, atol=1e-6)


def test_every_draw_comes_from_random_state():
    X = np.random.default_rng(0).integers(0, 4, (200, 2)).astype(float)  # ties: the noise shows
    first, again, other = (TabularPreprocessor("revisiting", random_state=s).fit(X) for s in (5, 5, 6))
    np.testing.assert_array_equal(first.transform(X), again.transform(X))
    assert not np.array_equal(first.transform(X), other.transform(X))
    state = np.random.RandomState(5)
    from_state = TabularPreprocessor("revisiting", random_state=state).fit(X)
    np.testing.assert_array_equal(from_state.transform(X), first.transform(X))


@pytest.mark.parametrize("shape", [(40,), (40, 3)])
def test_targets_standardised_as_standard_scaler_does(shape):
    y = np.random.default_rng(2).normal(5.0, 3.0, shape)
    y_2d = y.reshape(len(y), -1)
    scaler = StandardScaler().fit(y_2d)
    pre = TabularPreprocessor().fit_target(y)
    scaled = pre.transform_target(y)
    assert scaled.dtype == np.float32 and scaled.shape == shape
    np.testing.assert_allclose(scaled.reshape(len(y), -1), scaler.transform(y_2d), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(pre.inverse_transform_target(scaled), y, rtol=1e-6)
    constant = TabularPreprocessor().fit_target(np.full(5, 3.0))
    np.testing.assert_array_equal(constant.transform_target([3.0, 4.0]), [0.0, 1.0])


def test_missing_markers_of_object_columns_are_missing_numbers():
    X = np.array([[1.0, "a"], [None, "b"], [pd.NA, "a"], [4.0, None]], dtype=object)
    pre = TabularPreprocessor("revisiting", random_state=0).fit(X)
    np.testing.assert_array_equal(pre.imputation_values_, [2.5])
    np.testing.assert_array_equal(pre.transform(X)[:, 1], [0, 1, 1, 0])  # the indicator


def test_booleans_are_numbers_and_nullable_ones_get_an_indicator():
    X = pd.DataFrame(
        {"b": [True, False, True, False], "nb": pd.array([True, None, False, True], dtype="boolean")}
    )
    pre = TabularPreprocessor("revisiting", random_state=0).fit(X)
    np.testing.assert_array_equal(pre.is_categorical_, [False, False])
    assert list(pre.get_feature_names_out()) == ["b", "nb", "missingindicator_nb"]
    np.testing.assert_array_equal(pre.transform(X)[:, 2], [0, 1, 0, 0])


def test_pickled_preprocessor_transforms_the_same():
    frame = _mixed_frame()
    pre = TabularPreprocessor("tabm", random_state=0).fit(frame)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(pre)).transform(frame), pre.transform(frame))


@pytest.mark.parametrize(
    "fit_input, settings, transform_input, message",
    [
        (pd.DataFrame({"m": ["a", 1, None]}), {}, None, "Column 'm' mixes values of types number, string"),
        (pd.DataFrame({"m": [True, 2.5, 1]}), {}, None, "Column 'm' mixes values of types boolean, number"),
        (np.ones((3, 2)), {"categorical_features": ["x0"]}, None, "needs X to be a DataFrame"),
        (np.ones((3, 2)), {"categorical_features": [2]}, None, r"outside \[0, 1\]"),
        (np.ones((3, 2)), {"categorical_features": [True]}, None, r"one value per column \(2\)"),
        (pd.DataFrame({"a": [1.0]}), {"categorical_features": ["b"]}, None, r"does not have: \['b'\]"),
        (np.ones((3, 2)), {"categorical_features": "auto"}, None, '"from_dtype", None or an array-like'),
        (np.ones((3, 2)), {"recipe": "mlp"}, None, "recipe must be one of 'realmlp', 'revisiting', 'tabm'"),
        (np.ones((3, 2)), {"max_one_hot_cardinality": 0}, None, "max_one_hot_cardinality must be"),
        (np.array([[1.0, np.inf]]), {}, None, "Column 'x1' holds an infinite value"),
        (np.array([[1e39, 0.0]]), {}, None, "beyond float32's range"),
        (np.ones(3), {}, None, "Expected a 2-D table"),
        (np.ones((0, 2)), {}, None, r"0 sample\(s\) \(shape=\(0, 2\)\)"),
        (np.ones((2, 0)), {}, None, r"0 feature\(s\) \(shape=\(2, 0\)\)"),
        (
            pd.DataFrame({"n": [1.0, 2.0]}),
            {},
            pd.DataFrame({"n": np.array(["a", "b"], dtype=object)}),
            "held numbers in training but holds text now",
        ),
        (
            pd.DataFrame({"n": [1.0, 2.0]}),
            {},
            pd.DataFrame({"other": [1.0]}),
            "Feature names unseen at fit time",
        ),
        (np.ones((2, 2)), {}, np.ones((2, 3)), "X has 3 features, but TabularPreprocessor is expecting 2"),
    ],
)
def test_refusals_name_what_is_wrong(fit_input, settings, transform_input, message):
    pre = TabularPreprocessor(**settings)
    with pytest.raises(ValueError, match=message):
        pre.fit(fit_input)
        pre.transform(transform_input)


def test_sparse_input_refused():
    with pytest.raises(TypeError, match="not a sparse matrix"):
        TabularPreprocessor().fit(scipy.sparse.csr_matrix(np.eye(3)))


@parametrize_with_checks([TabularPreprocessor(), TabularPreprocessor("revisiting", random_state=0)])
def test_scikit_learn_conventions(estimator, check):
    check(estimator)
