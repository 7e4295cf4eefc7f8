"""The preprocessing of the tabular estimators: from a table as people have it to the float32
matrix a brevix network takes.

`TabularPreprocessor` is fitted once per estimator, on the training rows only. It types the
columns (`categorical_features=` as `HistGradientBoostingClassifier` takes it, plus object and
string columns), imputes missing numbers with the training median and marks them with an
indicator column, gives missing categories a code of their own, accepts categories unseen in
training, and then applies the recipe's transform:

- ``"realmlp"``: RealMLP-TD's, as pytabkit 1.8 computes it: categories of at most
  `max_one_hot_cardinality` codes (the missing one included) one-hot encoded in pytabkit's way,
  then every numerical, indicator and one-hot column centred on its median, robustly scaled and
  smoothly clipped to (-3, 3);
- ``"revisiting"``: the quantile transform of "Revisiting Deep Learning Models for Tabular Data"'s
  code, fitted on the training rows plus a noise of scale 1e-3 / max(std, 1e-3) per column;
- ``"tabm"``: the quantile transform of TabM's example, fitted with a flat noise of scale 1e-5.

The output is one float32 matrix: the numerical columns (`numerical_columns_`, where numerical
embeddings apply), the missing-value indicators, the one-hot columns, and last the integer codes
of the wider categories (`embedding_columns_`, codes 0 … `embedding_cardinalities_` − 1, code 0
for a missing or unseen category), which an embedding layer reads in place.
"""

from __future__ import annotations

from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse  # type: ignore[import-untyped]
from sklearn.base import BaseEstimator, TransformerMixin  # type: ignore[import-untyped]
from sklearn.preprocessing import QuantileTransformer  # type: ignore[import-untyped]
from sklearn.utils import check_random_state  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted, validate_data  # type: ignore[import-untyped]

try:
    import pandas as pd  # type: ignore[import-untyped]
except ImportError:  # NumPy tables need no pandas
    pd = None

_F32 = np.float32
Float32Array = npt.NDArray[np.float32]

RECIPES = ("realmlp", "revisiting", "tabm")

# Codes travel in float32 columns, which hold every integer up to 2**24 exactly.
_MAX_CARDINALITY = 2**24
# RealMLP-TD's smooth clipping bound (pytabkit's smooth_clip_max_abs_value).
_CLIP = 3.0


@dataclass(frozen=True)
class _Input:
    """One column of a table given to fit or transform."""

    name: str
    values: np.ndarray  # float64 for numbers, object for text and categories
    text: bool  # an object or string column, or text in an object array: always categorical
    category_dtype: bool  # a pandas category column: categorical under "from_dtype"


@dataclass(frozen=True)
class _Column:
    """One input column as fitted: its name, kind and, for a category, its known values."""

    name: str
    categorical: bool
    categories: np.ndarray | None = None  # sorted known categories; code k + 1 is categories[k]

    @property
    def cardinality(self) -> int:
        """Codes of a categorical column: its known categories and the one for missing or unseen values."""
        assert self.categories is not None
        return len(self.categories) + 1


def _value_kind(value: Any) -> str:
    if isinstance(value, (str, np.str_)):
        return "string"
    if isinstance(value, (bytes, np.bytes_)):
        return "bytes"
    if isinstance(value, (bool, np.bool_)):
        return "boolean"
    if isinstance(value, (Integral, Real)):
        return "number"
    return type(value).__name__


def _is_missing(value: Any) -> bool:
    return (
        value is None
        or (isinstance(value, (float, np.floating)) and bool(np.isnan(value)))
        or (pd is not None and value is pd.NA)
    )


def _missing(values: np.ndarray) -> npt.NDArray[np.bool_]:
    if values.dtype != object:
        return np.asarray(np.isnan(values), dtype=bool)
    return np.fromiter((_is_missing(v) for v in values), dtype=bool, count=len(values))


class TabularPreprocessor(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Types, imputes, encodes and scales a table for a brevix network.

    Parameters
    ----------
    recipe : {"realmlp", "revisiting", "tabm"}, default="realmlp"
        Which transform the numerical columns get (see the module's documentation).
    categorical_features : "from_dtype", None, array-like of bool, int or str, default="from_dtype"
        As `HistGradientBoostingClassifier`'s: a mask over the columns, their indices, their
        names (with a DataFrame), None for none, or "from_dtype": pandas category columns.
        Beyond it, object and string columns are categorical whatever this says.
    max_one_hot_cardinality : int, default=9
        Categories with at most this many codes, the one for missing or unseen values counted,
        are one-hot encoded; wider ones become codes for an embedding layer.
    random_state : int, RandomState instance or None, default=None
        The quantile recipes draw one seed from it in `fit`, for their noise and transform;
        "realmlp" draws nothing. An estimator passes its own RandomState to keep one stream.

    Attributes
    ----------
    is_categorical_ : ndarray of bool
        Which input columns hold categories.
    categories_ : list of ndarray
        The known categories of each categorical column; code k + 1 stands for the k-th.
    imputation_values_ : ndarray of float32
        The training median of each numerical column, which stands in for its missing values.
    numerical_columns_, embedding_columns_ : ndarray of int
        Output columns holding the numerical features, and the codes of the wider categories.
    embedding_cardinalities_ : ndarray of int
        The number of codes of each embedding column, code 0 (missing or unseen) included.
    target_mean_, target_scale_ : ndarray of float64
        After `fit_target`: the regression targets' training mean and population deviation.
    """

    def __init__(
        self,
        recipe: str = "realmlp",
        *,
        categorical_features: Any = "from_dtype",
        max_one_hot_cardinality: int = 9,
        random_state: Any = None,
    ) -> None:
        self.recipe = recipe
        self.categorical_features = categorical_features
        self.max_one_hot_cardinality = max_one_hot_cardinality
        self.random_state = random_state

    # ----- fitting -----

    def fit(self, X: Any, y: Any = None) -> TabularPreprocessor:
        """Fits the column types, categories, imputation and transform on the rows of X."""
        self._check_parameters()
        columns = _columns_of(X)
        validate_data(self, X, skip_check_array=True, reset=True)
        _refuse_empty(X, columns)
        self.is_categorical_ = self._categorical_mask(X, columns)
        self._columns = [
            self._fit_column(column, categorical)
            for column, categorical in zip(columns, self.is_categorical_)
        ]
        numbers = self._numbers(columns)
        self.imputation_values_ = _nanmedian(numbers)
        self._indicated = np.flatnonzero(np.isnan(numbers).any(axis=0))
        self._one_hot = [i for i, c in enumerate(self._columns) if c.categorical and self._is_one_hot(c)]
        self._embedded = [i for i, c in enumerate(self._columns) if c.categorical and not self._is_one_hot(c)]
        self._fit_transform_block(self._dense_block(columns, numbers))
        return self

    def _check_parameters(self) -> None:
        if self.recipe not in RECIPES:
            raise ValueError(f"recipe must be one of {', '.join(map(repr, RECIPES))}; got {self.recipe!r}")
        limit = self.max_one_hot_cardinality
        if isinstance(limit, bool) or not isinstance(limit, Integral) or limit < 1:
            raise ValueError(f"max_one_hot_cardinality must be an integer of at least 1; got {limit!r}")

    def _categorical_mask(self, X: Any, columns: list[_Input]) -> npt.NDArray[np.bool_]:
        """Which columns hold categories: the ones categorical_features names, and every text column."""
        chosen = self.categorical_features
        if isinstance(chosen, str):
            if chosen != "from_dtype":
                raise ValueError(
                    f'categorical_features must be "from_dtype", None or an array-like; got {chosen!r}'
                )
            named = np.array([column.category_dtype for column in columns], dtype=bool)
        elif chosen is None:
            named = np.zeros(len(columns), dtype=bool)
        else:
            named = self._mask_from_array(np.asarray(chosen), len(columns))
        text = np.array([column.text for column in columns], dtype=bool)
        return np.asarray(named | text, dtype=bool)

    def _mask_from_array(self, given: np.ndarray, n: int) -> npt.NDArray[np.bool_]:
        if given.ndim != 1:
            raise ValueError(f"categorical_features must be one-dimensional; got shape {given.shape}")
        if given.size == 0:
            return np.zeros(n, dtype=bool)
        if given.dtype.kind == "b":
            if given.size != n:
                raise ValueError(
                    f"categorical_features as a boolean mask needs one value per column ({n}); "
                    f"got {given.size}"
                )
            return given.copy()
        if given.dtype.kind in "iu":
            if given.min() < 0 or given.max() >= n:
                raise ValueError(f"categorical_features holds column indices outside [0, {n - 1}]: {given}")
            mask = np.zeros(n, dtype=bool)
            mask[given] = True
            return mask
        if given.dtype.kind in "UO":
            names = getattr(self, "feature_names_in_", None)
            if names is None:
                raise ValueError(
                    "categorical_features names columns, "
                    "which needs X to be a DataFrame with string column names"
                )
            unknown = sorted(set(given.tolist()) - set(names.tolist()))
            if unknown:
                raise ValueError(f"categorical_features names columns that X does not have: {unknown}")
            return np.isin(names, given)
        raise ValueError(
            f"categorical_features must be booleans, column indices or column names; got dtype {given.dtype}"
        )

    def _fit_column(self, column: _Input, categorical: bool) -> _Column:
        name, values = column.name, column.values
        _refuse_mixed_types(name, values)
        if not categorical:
            return _Column(name, categorical=False)
        present = values[~_missing(values)]
        categories = np.unique(present) if len(present) else np.array([], dtype=object)
        if len(categories) + 1 > _MAX_CARDINALITY:
            raise ValueError(
                f"Column {name!r} has {len(categories)} categories; "
                f"at most {_MAX_CARDINALITY - 1} are supported"
            )
        return _Column(name, categorical=True, categories=categories)

    def _is_one_hot(self, column: _Column) -> bool:
        return column.cardinality <= self.max_one_hot_cardinality

    # ----- transforming -----

    def transform(self, X: Any) -> Float32Array:
        """X as the network takes it: numerical, indicator and one-hot columns transformed, codes last."""
        check_is_fitted(self, "_columns")
        columns = _columns_of(X)
        validate_data(self, X, skip_check_array=True, reset=False)
        for column, given in zip(self._columns, columns):
            if not column.categorical and _holds_text(given.values):
                raise ValueError(
                    f"Column {column.name!r} held numbers in training but holds text now; "
                    "a column keeps its kind between fit and transform"
                )
        numbers = self._numbers(columns)
        dense = self._transform_block(self._dense_block(columns, numbers))
        codes = [self._codes(self._columns[i], columns[i].values) for i in self._embedded]
        return np.ascontiguousarray(np.column_stack([dense, *codes]) if codes else dense, dtype=_F32)

    def _numbers(self, columns: list[_Input]) -> Float32Array:
        """The numerical columns as float32, NaN where a value is missing."""
        numerical = [given for fitted, given in zip(self._columns, columns) if not fitted.categorical]
        out = np.empty((len(columns[0].values), len(numerical)), dtype=_F32)
        for j, given in enumerate(numerical):
            out[:, j] = _as_float32(given.name, given.values)
        return out

    def _dense_block(self, columns: list[_Input], numbers: Float32Array) -> Float32Array:
        """Imputed numbers, their missing-value indicators and the one-hot columns, untransformed."""
        imputed = np.where(np.isnan(numbers), self.imputation_values_, numbers).astype(_F32)
        indicators = np.isnan(numbers[:, self._indicated]).astype(_F32)
        encode = _one_hot_realmlp if self.recipe == "realmlp" else _one_hot_plain
        one_hot = [
            encode(self._codes(self._columns[i], columns[i].values), self._columns[i].cardinality)
            for i in self._one_hot
        ]
        return np.column_stack([imputed, indicators, *one_hot]).astype(_F32, copy=False)

    @staticmethod
    def _codes(column: _Column, values: np.ndarray) -> npt.NDArray[np.int64]:
        """Code k + 1 for the k-th known category, 0 for a missing or unseen value."""
        assert column.categories is not None
        code_of = {category: k + 1 for k, category in enumerate(column.categories)}
        missing = _missing(values)
        return np.fromiter(
            (0 if absent else code_of.get(value, 0) for value, absent in zip(values, missing)),
            dtype=np.int64,
            count=len(values),
        )

    def _fit_transform_block(self, block: Float32Array) -> None:
        if self.recipe == "realmlp":
            self._fit_robust_scaling(block)
        else:
            self._fit_quantile_transform(block[:, : self._n_numerical()])

    def _transform_block(self, block: Float32Array) -> Float32Array:
        if self.recipe == "realmlp":
            centred = block - self.centres_
            return _smooth_clip(centred * self.scales_)
        out = block.copy()
        p = self._n_numerical()
        if p:
            out[:, :p] = self._quantile.transform(block[:, :p]).astype(_F32)
        return out

    # RealMLP-TD: pytabkit's MedianCenterFactory, RobustScaleFactory and smooth_clip_func, on float32.
    def _fit_robust_scaling(self, block: Float32Array) -> None:
        self.centres_ = np.quantile(block, 0.5, axis=0).astype(_F32)
        centred = block - self.centres_
        spread = (np.quantile(centred, 0.75, axis=0) - np.quantile(centred, 0.25, axis=0)).astype(_F32)
        flat = spread == 0
        spread[flat] = _F32(0.5) * (centred.max(axis=0)[flat] - centred.min(axis=0)[flat])
        scales = _F32(1.0) / (spread + _F32(1e-30))
        scales[spread == 0] = 0  # a constant column carries nothing
        self.scales_ = scales.astype(_F32)

    def _fit_quantile_transform(self, numbers: Float32Array) -> None:
        seed = check_random_state(self.random_state).randint(np.iinfo(np.int32).max)
        n = len(numbers)
        if self.recipe == "revisiting":
            # lib/data.py of the paper's code: more noise on the columns of little spread.
            spread = np.std(numbers, axis=0, keepdims=True)
            noise = np.random.default_rng(seed).standard_normal(numbers.shape)
            noisy = numbers + 1e-3 / np.maximum(spread, 1e-3) * noise
        else:
            # TabM's example: a flat noise in the data's dtype.
            noisy = numbers + np.random.default_rng(seed).normal(0.0, 1e-5, numbers.shape).astype(_F32)
        # The paper's count, at most one per training row (scikit-learn would cap it with a warning);
        # with no subsampling below 10**9 rows the transform draws nothing from its seed.
        n_quantiles = min(max(min(n // 30, 1000), 10), n)
        self._quantile = QuantileTransformer(
            output_distribution="normal", n_quantiles=n_quantiles, subsample=10**9, random_state=seed
        )
        if numbers.shape[1]:
            self._quantile.fit(noisy)

    # ----- what the estimators read -----

    def _n_numerical(self) -> int:
        return sum(not c.categorical for c in self._columns)

    @property
    def numerical_columns_(self) -> npt.NDArray[np.intp]:
        """Output columns that hold the numerical features (the ones numerical embeddings take)."""
        check_is_fitted(self, "_columns")
        return np.arange(self._n_numerical())

    @property
    def embedding_columns_(self) -> npt.NDArray[np.intp]:
        """Output columns that hold category codes, last in the output."""
        width = len(self.get_feature_names_out())
        return np.arange(width - len(self._embedded), width)

    @property
    def one_hot_widths_(self) -> list[int]:
        """The width of each one-hot encoded category's block of output columns, in order."""
        check_is_fitted(self, "_columns")
        return [len(self._one_hot_names(self._columns[i])) for i in self._one_hot]

    @property
    def embedding_cardinalities_(self) -> npt.NDArray[np.intp]:
        """The number of codes of each embedding column, the one for missing or unseen values included."""
        check_is_fitted(self, "_columns")
        return np.array([self._columns[i].cardinality for i in self._embedded], dtype=np.intp)

    @property
    def categories_(self) -> list[np.ndarray]:
        """The known categories of each categorical input column, in code order (code k + 1 is the k-th)."""
        check_is_fitted(self, "_columns")
        return [c.categories for c in self._columns if c.categorical]  # type: ignore[misc]

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[np.object_]:
        """Names of the output columns, in order."""
        check_is_fitted(self, "_columns")
        if input_features is not None:
            given = np.asarray(input_features, dtype=object)
            if len(given) != len(self._columns) or (
                hasattr(self, "feature_names_in_") and not np.array_equal(given, self.feature_names_in_)
            ):
                raise ValueError("input_features is not equal to feature_names_in_")
        numerical = [c.name for c in self._columns if not c.categorical]
        names = list(numerical)
        names += [f"missingindicator_{numerical[j]}" for j in self._indicated]
        for i in self._one_hot:
            names += self._one_hot_names(self._columns[i])
        names += [self._columns[i].name for i in self._embedded]
        return np.asarray(names, dtype=object)

    def _one_hot_names(self, column: _Column) -> list[str]:
        assert column.categories is not None
        known = [f"{column.name}_{category}" for category in column.categories]
        if self.recipe != "realmlp":
            return [f"{column.name}_missing", *known]
        # pytabkit's encoding: one signed column for one or two categories, else one per category.
        return [column.name] if column.cardinality in (2, 3) else known

    # ----- targets -----

    def fit_target(self, y: Any) -> TabularPreprocessor:
        """Fits the standardisation of regression targets (training mean and population deviation)."""
        values = _targets(y)
        self.target_mean_ = values.mean(axis=0)
        scale = values.std(axis=0)
        self.target_scale_ = np.where(scale > 0, scale, 1.0)
        return self

    def transform_target(self, y: Any) -> Float32Array:
        """Standardised targets, float32."""
        check_is_fitted(self, "target_mean_")
        return np.asarray((_targets(y) - self.target_mean_) / self.target_scale_, dtype=_F32)

    def inverse_transform_target(self, outputs: Any) -> npt.NDArray[np.float64]:
        """The network's standardised outputs back in the targets' units."""
        check_is_fitted(self, "target_mean_")
        outputs = np.asarray(outputs, dtype=np.float64)
        return np.asarray(outputs * self.target_scale_ + self.target_mean_, dtype=np.float64)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        tags.transformer_tags.preserves_dtype = ["float32"]
        return tags


# ----- helpers on columns -----


def _columns_of(X: Any) -> list[_Input]:
    """The table's columns: object arrays for text and categories, float64 for numbers."""
    if scipy.sparse.issparse(X):
        raise TypeError(
            "TabularPreprocessor takes dense data: a NumPy array or a pandas DataFrame, not a sparse matrix"
        )
    if pd is not None and isinstance(X, pd.DataFrame):
        return [_series_input(str(name), X[name]) for name in X.columns]
    array = np.asarray(X)
    if array.ndim != 2:
        raise ValueError(
            f"Expected a 2-D table (rows × columns); got an array of shape {array.shape}. "
            "Reshape your data: array.reshape(-1, 1) for one column, array.reshape(1, -1) for one row"
        )
    if array.dtype.kind in "USO":
        array = array.astype(object)
    elif array.dtype.kind == "c":
        raise ValueError("Complex data not supported")
    elif array.dtype.kind not in "biuf":
        raise ValueError(f"Cannot read an array of dtype {array.dtype} as a table")
    return [
        _Input(f"x{j}", array[:, j], text=_holds_text(array[:, j]), category_dtype=False)
        for j in range(array.shape[1])
    ]


def _series_input(name: str, series: Any) -> _Input:
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        values = series.to_numpy(dtype=object, na_value=np.nan)
        return _Input(name, values, text=_holds_text(values), category_dtype=True)
    if isinstance(dtype, pd.StringDtype) or dtype.kind in "OSU":
        return _Input(name, series.to_numpy(dtype=object, na_value=np.nan), text=True, category_dtype=False)
    if dtype.kind in "biuf":
        return _Input(
            name, series.to_numpy(dtype=np.float64, na_value=np.nan), text=False, category_dtype=False
        )
    raise ValueError(f"Column {name!r} has dtype {dtype}, which holds neither numbers nor categories")


def _refuse_empty(X: Any, columns: list[_Input]) -> None:
    shape = (len(columns[0].values) if columns else len(X), len(columns))
    if shape[0] == 0:
        raise ValueError(f"Found array with 0 sample(s) (shape={shape}) while a minimum of 1 is required.")
    if shape[1] == 0:
        raise ValueError(f"Found array with 0 feature(s) (shape={shape}) while a minimum of 1 is required.")


def _holds_text(values: np.ndarray) -> bool:
    if values.dtype != object:
        return False
    present = values[~_missing(values)]
    return any(isinstance(v, (str, np.str_, bytes, np.bytes_)) for v in present)


def _refuse_mixed_types(name: str, values: np.ndarray) -> None:
    if values.dtype != object:
        return
    kinds = sorted({_value_kind(v) for v in values[~_missing(values)]})
    if len(kinds) > 1:
        raise ValueError(
            f"Column {name!r} mixes values of types {', '.join(kinds)}; "
            "give each column one type (convert it to strings to treat it as categories)"
        )


def _as_float32(name: str, values: np.ndarray) -> Float32Array:
    if values.dtype == object:
        values = np.where(_missing(values), np.nan, values)  # None and pandas' NA as NaN
    try:
        numbers = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"Column {name!r} holds values that are not numbers: {error}") from None
    if np.isinf(numbers).any():
        raise ValueError(
            f"Column {name!r} holds an infinite value; only finite numbers or NaN (missing) are accepted"
        )
    with np.errstate(over="ignore"):
        out = numbers.astype(_F32)
    if np.isinf(out).any():
        raise ValueError(f"Column {name!r} holds a value beyond float32's range")
    return out


def _nanmedian(numbers: Float32Array) -> Float32Array:
    """Training medians of the present values; 0 for a column with none."""
    medians = np.zeros(numbers.shape[1], dtype=_F32)
    for j in range(numbers.shape[1]):
        present = numbers[~np.isnan(numbers[:, j]), j]
        if len(present):
            medians[j] = np.quantile(present, 0.5)
    return medians


def _one_hot_plain(codes: npt.NDArray[np.int64], cardinality: int) -> Float32Array:
    """One column per code, the missing-or-unseen code first."""
    return np.eye(cardinality, dtype=_F32)[codes]


def _one_hot_realmlp(codes: npt.NDArray[np.int64], cardinality: int) -> Float32Array:
    """pytabkit's SingleOneHotLayer (missing as zero, one signed column for binary categories)."""
    if cardinality == 2:
        return np.array([-1.0, 1.0], dtype=_F32)[codes][:, None]
    if cardinality == 3:
        return np.array([0.0, 1.0, -1.0], dtype=_F32)[codes][:, None]
    return np.eye(cardinality, dtype=_F32)[codes][:, 1:]


def _smooth_clip(x: Float32Array) -> Float32Array:
    return np.asarray(x / np.sqrt(_F32(1) + _F32(1 / _CLIP**2) * (x * x)), dtype=_F32)


def _targets(y: Any) -> npt.NDArray[np.float64]:
    values = np.asarray(y, dtype=np.float64)
    if values.ndim not in (1, 2) or len(values) == 0:
        raise ValueError(f"Regression targets must be a non-empty 1-D or 2-D array; got shape {values.shape}")
    if not np.isfinite(values).all():
        raise ValueError("Regression targets must be finite numbers")
    return values
