"""Tabular networks that do well by default: `TabularClassifier` and `TabularRegressor`.

Each recipe is a published network with its training, built from brevix's blocks and trained as
its reference implementation trains it:

- ``"realmlp"``: RealMLP-TD, as pytabkit 1.8's `RealMLP_TD_Classifier` / `RealMLP_TD_Regressor`;
- ``"mlp"`` and ``"resnet"``: the MLP and ResNet of "Revisiting Deep Learning Models for Tabular
  Data", trained as the paper's code trains them (AdamW, patience 16, the best epoch kept);
- ``"tabm"``: TabM-mini, as `tabm`'s `TabM.make(arch_type="tabm-mini")` trained by its example.

Every random draw of a fit (validation split, noise of the quantile transform, initial
parameters, each epoch's order and dropout keys, the initialisations from the training rows)
comes from `random_state`, never from brevix's shared generator, so a seeded fit repeats bit for
bit on any thread count, in any process, whatever other threads do meanwhile.
"""

from __future__ import annotations

import copy
import math
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, replace
from numbers import Integral, Real
from typing import Any, ClassVar

import brevix
import numpy as np
import numpy.typing as npt
import scipy.sparse  # type: ignore[import-untyped]
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # type: ignore[import-untyped]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped]
from sklearn.preprocessing import LabelEncoder  # type: ignore[import-untyped]
from sklearn.utils import check_random_state  # type: ignore[import-untyped]
from sklearn.utils._param_validation import Interval, Options, StrOptions  # type: ignore[import-untyped]
from sklearn.utils.class_weight import compute_sample_weight  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, column_or_1d  # type: ignore[import-untyped]

from brevix_sklearn._mlp import _plain, _rebuilt
from brevix_sklearn._tabular_data import TabularPreprocessor, _Column

_F32 = np.float32
RECIPES = ("realmlp", "mlp", "resnet", "tabm")
# The preprocessing each recipe's reference applies.
_PREPROCESSING = {"realmlp": "realmlp", "mlp": "revisiting", "resnet": "revisiting", "tabm": "tabm"}
# Keys of a fit's dropout masks: any int of 64 bits.
_SEED_LIMIT = 2**63


@dataclass(frozen=True)
class _Recipe:
    """One recipe's settings, as its reference sets them (see the manual's table for sources)."""

    n_blocks: int
    d_block: int
    dropout: float
    learning_rate: float
    weight_decay: float
    beta_2: float
    batch_size: int
    max_epochs: int
    n_iter_no_change: float  # np.inf: every epoch is run
    label_smoothing: float = 0.0
    clip_norm: float = 0.0  # 0: no clipping
    d_hidden: int | None = None  # the ResNet's
    k: int | None = None  # TabM's members
    # pytabkit's best epoch: an error <= the best, so a tie keeps the later epoch; the others need
    # a score strictly above the best.
    ties_keep_later: bool = False
    drop_last: bool = False
    # RealMLP's parametric activation: "selu" (classification) or "mish" (regression).
    activation: str = "relu"
    # The steps of the whole schedule, once the training rows are known (RealMLP's schedules).
    total_steps: int = 0


def _recipe_defaults(recipe: str, classification: bool) -> _Recipe:
    if recipe == "realmlp":
        return _Recipe(
            n_blocks=3,
            d_block=256,
            dropout=0.15,
            learning_rate=0.04 if classification else 0.2,
            weight_decay=0.02,
            beta_2=0.95,
            batch_size=256,
            max_epochs=256,
            n_iter_no_change=np.inf,
            label_smoothing=0.1 if classification else 0.0,
            ties_keep_later=True,
            drop_last=True,
            activation="selu" if classification else "mish",
        )
    if recipe == "mlp":
        return _Recipe(4, 256, 0.1, 1e-3, 1e-5, 0.999, 256, 1000, 16)
    if recipe == "resnet":
        return _Recipe(4, 256, 0.1, 1e-3, 1e-5, 0.999, 256, 1000, 16, d_hidden=512)
    return _Recipe(3, 512, 0.1, 2e-3, 3e-4, 0.999, 256, 1000, 16, clip_norm=1.0, k=32)


# Settings that only some recipes have.
_ONLY_IN = {"d_hidden": ("resnet",), "k": ("tabm",)}


# ----- layers built from random_state's draws -----


def _uniform(rng: np.random.RandomState, bound: float, shape: tuple[int, ...]) -> npt.NDArray[np.float32]:
    return rng.uniform(-bound, bound, shape).astype(_F32)


def _dense(rng: np.random.RandomState, n_in: int, n_out: int) -> brevix.DenseLayer:
    """PyTorch's nn.Linear initialisation: weights and bias U(-1/sqrt(n_in), 1/sqrt(n_in))."""
    bound = 1.0 / math.sqrt(n_in)
    weights = _uniform(rng, bound, (n_in, n_out))
    return brevix.DenseLayer.from_parameters(weights, _uniform(rng, bound, (1, n_out)))


def _from_arrays(cls: type[Any], settings: tuple[Any, ...], arrays: list[npt.NDArray[np.float32]]) -> Any:
    """A layer of a kind whose constructor draws from the shared generator, built instead from its
    pickled state with arrays of random_state's draws: (version 1, the settings that state holds
    (the others follow from the arrays' shapes), arrays...)."""
    state = (
        1,
        *settings,
        *((a.shape[0], a.shape[1], np.ascontiguousarray(a, "<f4").tobytes()) for a in arrays),
    )
    layer = cls.__new__(cls)
    layer.__setstate__(state)
    return layer


def _embedding(rng: np.random.RandomState, columns: list[int], cardinalities: list[int], dim: int) -> Any:
    table = rng.standard_normal((sum(cardinalities), dim)).astype(_F32)
    return _from_arrays(brevix.EmbeddingLayer, (tuple(columns), tuple(cardinalities), dim), [table])


@dataclass(frozen=True)
class _Inputs:
    """What the network's first layer receives from the preprocessing."""

    width: int
    numerical: int
    embedding_columns: list[int]
    embedding_cardinalities: list[int]
    embedding_size: int
    # tabm's feature chunks: one value per member and feature, repeated over its columns.
    chunks: list[int]

    @property
    def embedded_width(self) -> int:
        n_codes = len(self.embedding_columns)
        return self.width - n_codes + n_codes * self.embedding_size


def _front(rng: np.random.RandomState, inputs: _Inputs) -> list[Any]:
    if not inputs.embedding_columns:
        return []
    return [_embedding(rng, inputs.embedding_columns, inputs.embedding_cardinalities, inputs.embedding_size)]


def _build_mlp(rng: np.random.RandomState, recipe: _Recipe, inputs: _Inputs, n_out: int) -> list[Any]:
    layers = _front(rng, inputs)
    width = inputs.embedded_width
    for _ in range(recipe.n_blocks):
        layers += [_dense(rng, width, recipe.d_block), brevix.ReLULayer()]
        if recipe.dropout > 0:
            layers.append(brevix.DropoutLayer(recipe.dropout))
        width = recipe.d_block
    return [*layers, _dense(rng, width, n_out)]


def _build_resnet(rng: np.random.RandomState, recipe: _Recipe, inputs: _Inputs, n_out: int) -> list[Any]:
    assert recipe.d_hidden is not None
    layers = [*_front(rng, inputs), _dense(rng, inputs.embedded_width, recipe.d_block)]
    for _ in range(recipe.n_blocks):
        block = brevix.Sequential()
        block.add(brevix.BatchNormLayer(recipe.d_block))
        block.add(_dense(rng, recipe.d_block, recipe.d_hidden))
        block.add(brevix.ReLULayer())
        if recipe.dropout > 0:
            block.add(brevix.DropoutLayer(recipe.dropout))
        block.add(_dense(rng, recipe.d_hidden, recipe.d_block))
        layers.append(brevix.Residual(block))
    return [
        *layers,
        brevix.BatchNormLayer(recipe.d_block),
        brevix.ReLULayer(),
        _dense(rng, recipe.d_block, n_out),
    ]


def _build_tabm(rng: np.random.RandomState, recipe: _Recipe, inputs: _Inputs, n_out: int) -> list[Any]:
    assert recipe.k is not None
    k, width = recipe.k, inputs.embedded_width
    # tabm's 'random-signs' start: one sign per member and feature chunk, repeated over the chunk.
    signs = np.where(rng.random_sample((k, len(inputs.chunks))) < 0.5, -1.0, 1.0)
    scales = np.repeat(signs, inputs.chunks, axis=1).astype(_F32)
    layers = [
        *_front(rng, inputs),
        brevix.EnsembleLayer(k),
        _from_arrays(brevix.MemberScale, (tuple(inputs.chunks), False), [scales]),
    ]
    for _ in range(recipe.n_blocks):
        layers += [_dense(rng, width, recipe.d_block), brevix.ReLULayer()]
        if recipe.dropout > 0:
            layers.append(brevix.DropoutLayer(recipe.dropout))
        width = recipe.d_block
    bound = 1.0 / math.sqrt(width)
    head_weights = _uniform(rng, bound, (k * width, n_out))
    head = _from_arrays(brevix.MemberDense, (), [head_weights, _uniform(rng, bound, (k, n_out))])
    return [*layers, head]


def _with_lr_factor(layer: Any, factor: float, names: tuple[str, ...] | None = None) -> Any:
    for name in layer.get_lr_factors() if names is None else names:
        layer.set_lr_factor(name, factor)
    return layer


def _ntk_dense(rng: np.random.RandomState, n_in: int, n_out: int) -> Any:
    """pytabkit's NTK weight, N(0, 1) (the first fit scales it by the training rows' spread and
    draws the 'he+5' bias from them), its bias at learning-rate factor 0.1."""
    weights = rng.standard_normal((n_in, n_out)).astype(_F32)
    layer = _from_arrays(brevix.NTKDenseLayer, (False,), [weights, np.zeros((1, n_out), _F32)])
    return _with_lr_factor(layer, 0.1, ("bias",))


def _pbld(rng: np.random.RandomState, features: int, sigma: float) -> Any:
    """pytabkit's PBLD embeddings, 16 cosines to 3 outputs per feature, at learning-rate factor 0.1."""
    frequencies, dim = 16, 3
    arrays = [
        (sigma * rng.standard_normal((features, frequencies))).astype(_F32),
        rng.uniform(-np.pi, np.pi, (features, frequencies)).astype(_F32),
        _uniform(rng, 1 / math.sqrt(frequencies), (features * frequencies, dim)),
        _uniform(rng, 1 / math.sqrt(frequencies), (features, dim)),
    ]
    return _with_lr_factor(_from_arrays(brevix.PBLDEmbedding, (float(sigma),), arrays), 0.1)


def _build_realmlp(rng: np.random.RandomState, recipe: _Recipe, inputs: _Inputs, n_out: int) -> list[Any]:
    """RealMLP-TD's front: categorical embeddings after the other columns, PBLD embeddings of the
    numerical features before them ([embeddings | features | one-hot | category vectors], as
    pytabkit lays them out), the front scale; then NTK blocks of weight, bias, parametric
    activation and scheduled dropout; an NTK head."""
    layers = _front(rng, inputs)
    width = inputs.embedded_width
    if inputs.numerical:
        layers.append(_pbld(rng, inputs.numerical, 0.1))
        width += 3 * inputs.numerical
    layers.append(_with_lr_factor(brevix.ScaleLayer(width), 6.0))
    activation = brevix.SELULayer if recipe.activation == "selu" else brevix.MishLayer
    for _ in range(recipe.n_blocks):
        layers += [_ntk_dense(rng, width, recipe.d_block), _with_lr_factor(activation(parametric=True), 0.1)]
        if recipe.dropout > 0:
            layers.append(brevix.DropoutLayer(recipe.dropout, schedule=brevix.FlatCosine(recipe.total_steps)))
        width = recipe.d_block
    return [*layers, _ntk_dense(rng, width, n_out)]


_BUILDERS: dict[str, Callable[[np.random.RandomState, _Recipe, _Inputs, int], list[Any]]] = {
    "realmlp": _build_realmlp,
    "mlp": _build_mlp,
    "resnet": _build_resnet,
    "tabm": _build_tabm,
}


# ----- the estimators -----

_PARAMETERS_DOC = """
    recipe : {"realmlp", "mlp", "resnet", "tabm"}, default="realmlp"
        The network and its training (see the module's documentation and the manual).

    categorical_features : "from_dtype", None or array-like of bool, int or str, default="from_dtype"
        Which columns hold categories, as HistGradientBoostingClassifier takes it; object and
        string columns are categorical whatever this says.

    n_blocks, d_block : int or None, default=None
        The number of blocks and their width; None takes the recipe's.

    d_hidden : int or None, default=None
        The hidden width inside a ResNet block ("resnet" only); None takes 512.

    k : int or None, default=None
        TabM's ensemble members ("tabm" only); None takes 32.

    dropout : float or None, default=None
        Dropout rate inside the blocks; None takes the recipe's.

    learning_rate, weight_decay, beta_2 : float or None, default=None
        AdamW's settings; None takes the recipe's.

    clip_norm : float or None, default=None
        The gradients' largest global L2 norm, 0 for no clipping; None takes the recipe's.

    batch_size : int or None, default=None
        Rows per step; None takes the recipe's (256).

    max_epochs : int or None, default=None
        The most epochs; None takes the recipe's.

    n_iter_no_change : int, np.inf or None, default=None
        Stop after more than this many epochs in a row without a better validation score
        (np.inf: never); None takes the recipe's.

    validation_fraction : float, default=0.2
        Share of the training rows held out (stratified for a classifier) to choose the best
        epoch, when fit is given no eval_set; 0 keeps the last epoch.

    max_one_hot_cardinality : int, default=9
        Categories of at most this many codes (the one for missing or unseen values included) are
        one-hot encoded; wider ones are embedded.

    embedding_size : int, default=8
        The length of a wide category's learned vector.

    random_state : int, RandomState instance or None, default=None
        Every draw of a fit comes from it; an int repeats the fit bit for bit.

    verbose : bool, default=False
        Print one line per epoch: training loss, validation score, time elapsed and left.
"""

_ATTRIBUTES_DOC = """
    model_ : brevix.Model
        The trained network, parameters of the best epoch.

    preprocessor_ : TabularPreprocessor
        The preprocessing, fitted on the training rows.

    loss_curve_ : list of float
        The training loss of every epoch.

    validation_scores_ : list of float
        The validation score of every epoch (accuracy, or minus the RMSE); empty without
        validation rows.

    best_epoch_ : int
        The epoch (from 1) whose parameters are kept.

    n_iter_ : int
        Epochs run.

    n_features_in_ : int
        Number of input columns.

    feature_names_in_ : ndarray of str
        Column names of a DataFrame given to fit.
"""


class _BaseTabular(BaseEstimator):  # type: ignore[misc]
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "recipe": [StrOptions(set(RECIPES))],
        "categorical_features": ["array-like", StrOptions({"from_dtype"}), None],
        "n_blocks": [Interval(Integral, 1, None, closed="left"), None],
        "d_block": [Interval(Integral, 1, None, closed="left"), None],
        "d_hidden": [Interval(Integral, 1, None, closed="left"), None],
        "k": [Interval(Integral, 1, None, closed="left"), None],
        "dropout": [Interval(Real, 0, 1, closed="left"), None],
        "learning_rate": [Interval(Real, 0, None, closed="left"), None],
        "weight_decay": [Interval(Real, 0, None, closed="left"), None],
        "beta_2": [Interval(Real, 0, 1, closed="left"), None],
        "clip_norm": [Interval(Real, 0, None, closed="left"), None],
        "batch_size": [Interval(Integral, 1, None, closed="left"), None],
        "max_epochs": [Interval(Integral, 1, None, closed="left"), None],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left"), Options(Real, {np.inf}), None],
        "validation_fraction": [Interval(Real, 0, 1, closed="left")],
        "max_one_hot_cardinality": [Interval(Integral, 1, None, closed="left")],
        "embedding_size": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
    }

    _classification: ClassVar[bool]

    def __init__(
        self,
        recipe: str = "realmlp",
        *,
        categorical_features: Any = "from_dtype",
        n_blocks: int | None = None,
        d_block: int | None = None,
        d_hidden: int | None = None,
        k: int | None = None,
        dropout: float | None = None,
        learning_rate: float | None = None,
        weight_decay: float | None = None,
        beta_2: float | None = None,
        clip_norm: float | None = None,
        batch_size: int | None = None,
        max_epochs: int | None = None,
        n_iter_no_change: int | float | None = None,
        validation_fraction: float = 0.2,
        max_one_hot_cardinality: int = 9,
        embedding_size: int = 8,
        random_state: Any = None,
        verbose: bool = False,
    ) -> None:
        self.recipe = recipe
        self.categorical_features = categorical_features
        self.n_blocks = n_blocks
        self.d_block = d_block
        self.d_hidden = d_hidden
        self.k = k
        self.dropout = dropout
        self.learning_rate = learning_rate
        self.weight_decay = weight_decay
        self.beta_2 = beta_2
        self.clip_norm = clip_norm
        self.batch_size = batch_size
        self.max_epochs = max_epochs
        self.n_iter_no_change = n_iter_no_change
        self.validation_fraction = validation_fraction
        self.max_one_hot_cardinality = max_one_hot_cardinality
        self.embedding_size = embedding_size
        self.random_state = random_state
        self.verbose = verbose

    # ----- settings -----

    def _settings(self) -> _Recipe:
        """The recipe's settings with the ones given in their place."""
        for name, recipes in _ONLY_IN.items():
            if getattr(self, name) is not None and self.recipe not in recipes:
                raise ValueError(
                    f"{name} is a setting of recipe {' and '.join(map(repr, recipes))} only; "
                    f"recipe {self.recipe!r} has none"
                )
        settings = _recipe_defaults(self.recipe, self._classification)
        given = {name: getattr(self, name) for name in settings.__dataclass_fields__ if hasattr(self, name)}
        given = {name: value for name, value in given.items() if value is not None}
        if self._classification and getattr(self, "label_smoothing", None) is not None:
            given["label_smoothing"] = self.label_smoothing
        return replace(settings, **given)

    # ----- fitting -----

    def fit(
        self,
        X: Any,
        y: Any,
        sample_weight: npt.ArrayLike | None = None,
        eval_set: tuple[Any, Any] | None = None,
    ) -> Any:
        """Trains a new network on X and y; returns self.

        eval_set=(X_val, y_val) gives the validation rows that choose the best epoch, in place of
        a split of X."""
        self._validate_params()
        # A copy trains, and its attributes replace the estimator's whole once the fit succeeds:
        # a predict in another thread meanwhile sees the previous fit or the new one, and a fit
        # that fails leaves the previous one as it was.
        draft = object.__new__(type(self))
        draft.__dict__ = self.__dict__.copy()
        draft._fit(X, y, sample_weight, eval_set)
        self.__dict__ = draft.__dict__
        return self

    def _fit(self, X: Any, y: Any, sample_weight: Any, eval_set: Any) -> None:
        settings = self._settings()
        rng = check_random_state(self.random_state)
        if y is None:
            raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y is None")
        X = _table(X)
        y = self._checked_targets(X, y)
        weights = (
            None if sample_weight is None else _check_sample_weight(sample_weight, np.empty((len(y), 0)))
        )
        weights = self._with_class_weights(weights, y)
        train, validation = self._split(X, y, weights, eval_set, rng)
        self.preprocessor_ = TabularPreprocessor(
            _PREPROCESSING[self.recipe],
            categorical_features=self.categorical_features,
            max_one_hot_cardinality=self.max_one_hot_cardinality,
            random_state=rng,
        ).fit(train.X)
        self.n_features_in_ = self.preprocessor_.n_features_in_
        if hasattr(self.preprocessor_, "feature_names_in_"):
            self.feature_names_in_ = self.preprocessor_.feature_names_in_
        else:
            self.__dict__.pop("feature_names_in_", None)
        if validation is not None:
            self._check_eval_columns(validation.X, eval_set is not None)
        self._fit_targets(train.y)
        X_train = self.preprocessor_.transform(train.X)
        X_val = None if validation is None else self.preprocessor_.transform(validation.X)
        inputs = self._inputs(X_train.shape[1])
        settings = replace(
            settings, total_steps=settings.max_epochs * self._steps_per_epoch(settings, len(X_train))
        )
        model = brevix.Model()
        for layer in _BUILDERS[self.recipe](rng, settings, inputs, self._n_outputs()):
            model.add(layer)
        model.compile(self._optimizer(settings), self._loss(settings))
        self._train(
            model, settings, rng, X_train, self._engine_targets(train.y), train.weights, X_val, validation
        )

    def _split(
        self, X: Any, y: Any, weights: Any, eval_set: Any, rng: np.random.RandomState
    ) -> tuple[Any, Any]:
        if eval_set is not None:
            if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
                raise ValueError("eval_set must be a pair (X_val, y_val)")
            X_val, y_val = _table(eval_set[0]), eval_set[1]
            y_val = self._checked_targets(X_val, y_val, fitted=False)
            return _Rows(X, y, weights), _Rows(X_val, y_val, self._with_class_weights(None, y_val))
        if self.validation_fraction == 0:
            return _Rows(X, y, weights), None
        indices = np.arange(len(y))
        stratify = y if self._classification and np.min(np.unique(y, return_counts=True)[1]) >= 2 else None
        n_val = math.ceil(self.validation_fraction * len(y))
        if n_val < 1 or len(y) - n_val < 1:
            raise ValueError(
                f"validation_fraction={self.validation_fraction} of n_samples={len(y)} leaves no rows "
                "to train on or to validate; give more rows, another fraction, or an eval_set"
            )
        try:
            train, held = train_test_split(indices, test_size=n_val, random_state=rng, stratify=stratify)
        except ValueError:  # too few rows per class to stratify
            train, held = train_test_split(indices, test_size=n_val, random_state=rng)
        take = _rows_taker(X)
        w = None if weights is None else weights
        return (
            _Rows(take(train), y[train], None if w is None else w[train]),
            _Rows(take(held), y[held], None if w is None else w[held]),
        )

    def _check_eval_columns(self, X_val: Any, given: bool) -> None:
        if not given:
            return
        names = getattr(X_val, "columns", None)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is not None and names is not None and list(map(str, names)) != list(fitted):
            raise ValueError(
                f"eval_set's X has the columns {list(map(str, names))}, but X has {list(fitted)}: "
                "give validation rows with the training rows' columns, in their order"
            )
        width = np.shape(X_val)[1] if np.ndim(X_val) == 2 else None
        if width != self.n_features_in_:
            raise ValueError(
                f"eval_set's X has {width} columns, but X has {self.n_features_in_}: "
                "give validation rows with the training rows' columns"
            )

    def _inputs(self, width: int) -> _Inputs:
        prep = self.preprocessor_
        numerical = len(prep.numerical_columns_)
        names = prep.get_feature_names_out()
        embedded = list(prep.embedding_columns_)
        # tabm's chunks: a numerical column or indicator alone, a category's one-hot block together,
        # an embedded category's vector together.
        blocks = prep.one_hot_widths_
        dense = width - len(embedded)
        chunks = [1] * (dense - sum(blocks)) + list(blocks) + [self.embedding_size] * len(embedded)
        assert len(names) == width
        return _Inputs(
            width=width,
            numerical=numerical,
            embedding_columns=[int(c) for c in embedded],
            embedding_cardinalities=[int(c) for c in prep.embedding_cardinalities_],
            embedding_size=self.embedding_size,
            chunks=chunks,
        )

    @staticmethod
    def _steps_per_epoch(settings: _Recipe, n: int) -> int:
        batch_size = min(settings.batch_size, n)
        return n // batch_size if settings.drop_last else -(-n // batch_size)

    def _optimizer(self, settings: _Recipe) -> brevix.Optimizer:
        realmlp = self.recipe == "realmlp"
        # RealMLP runs its rate on coslog4 and its decay on flat_cos, per step of the whole run.
        # It decays every parameter but the biases, its front scale at 36 times the weights'
        # rate (its factors enter squared); AdamW's decay_biases=False would spare that scale
        # altogether, so every parameter is decayed, the scale at 6 times, the biases at 0.1.
        return brevix.AdamW(
            float(settings.learning_rate),
            weight_decay=float(settings.weight_decay),
            beta_2=float(settings.beta_2),
            clip_norm=float(settings.clip_norm) if settings.clip_norm > 0 else None,
            schedule=brevix.CosLog(settings.total_steps, 4) if realmlp else None,
            weight_decay_schedule=brevix.FlatCosine(settings.total_steps) if realmlp else None,
        )

    def _train(
        self,
        model: brevix.Model,
        settings: _Recipe,
        rng: np.random.RandomState,
        X: npt.NDArray[np.float32],
        targets: npt.NDArray[np.float32],
        weights: Any,
        X_val: Any,
        validation: Any,
    ) -> None:
        """The epochs: each in an order of rng's, its dropout keyed by a seed of rng's; the best
        epoch by the recipe's validation score, kept; early stopping by the recipe's patience."""
        n = len(X)
        batch_size = min(settings.batch_size, n)
        weights = None if weights is None else np.asarray(weights, dtype=np.float64)
        self.loss_curve_, self.validation_scores_ = [], []
        self.best_epoch_, self.n_iter_ = 0, 0
        best_score, best_model, no_improvement = -np.inf, None, 0
        started = time.perf_counter()
        for epoch in range(1, settings.max_epochs + 1):
            order = rng.permutation(n)
            seed = int(rng.randint(_SEED_LIMIT, dtype=np.int64))
            if self.recipe == "resnet" and n % batch_size == 1:
                # A batch normalisation cannot take a last batch of one row: that row sits out.
                rows = order[:-1]
                model.fit(
                    X[rows],
                    targets[rows],
                    1,
                    batch_size=batch_size,
                    verbose=False,
                    shuffle=False,
                    sample_weight=None if weights is None else weights[rows],
                    seed=seed,
                )
            else:
                model.fit(
                    X,
                    targets,
                    1,
                    batch_size=batch_size,
                    verbose=False,
                    order=order,
                    sample_weight=self._epoch_weights(weights, order, n, batch_size, settings),
                    seed=seed,
                )
            self.n_iter_ = epoch
            self.loss_curve_.append(float(model.epoch_losses()[0]))
            score = None
            if X_val is not None:
                score = self._validation_score(model, X_val, validation)
                self.validation_scores_.append(score)
                better = score >= best_score if settings.ties_keep_later else score > best_score
                if better:
                    best_score, best_model, self.best_epoch_ = score, copy.deepcopy(model), epoch
                    no_improvement = 0
                else:
                    no_improvement += 1
            else:
                self.best_epoch_ = epoch
            if self.verbose:
                self._report(epoch, settings.max_epochs, score, started)
            if no_improvement > settings.n_iter_no_change:
                break
        self.model_ = best_model if best_model is not None else model

    @staticmethod
    def _epoch_weights(weights: Any, order: Any, n: int, batch_size: int, settings: _Recipe) -> Any:
        """The rows' weights for one epoch: pytabkit drops the last partial batch, which weights of
        0 make the engine skip."""
        drop = n % batch_size if settings.drop_last else 0
        if not drop:
            return weights
        epoch_weights = np.ones(n) if weights is None else weights.copy()
        epoch_weights[order[n - drop :]] = 0.0
        return epoch_weights

    def _report(self, epoch: int, epochs: int, score: float | None, started: float) -> None:
        elapsed = time.perf_counter() - started
        left = elapsed / epoch * (epochs - epoch)
        validation = "" if score is None else f" | validation {self._score_name} {abs(score):.6f}"
        print(
            f"Epoch {epoch}/{epochs} | loss {self.loss_curve_[-1]:.6f}{validation} | "
            f"{elapsed:.1f} s elapsed, at most {left:.1f} s left",
            file=sys.stdout,
            flush=True,
        )

    # ----- pickling -----

    def __getstate__(self) -> dict[str, Any]:
        """The attributes with the network and the preprocessing made plain (see _mlp._plain):
        skops then needs only the estimator's class trusted."""
        state = dict(super().__getstate__())
        if "model_" in state:
            state["model_"] = _plain(state["model_"], {})
            state["preprocessor_"] = _plain_preprocessor(state["preprocessor_"])
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        if isinstance(state.get("model_"), dict):
            model = _rebuilt(state["model_"], [])
            if not isinstance(model, brevix.Model):
                raise ValueError(
                    f"{type(self).__name__} state: model_ is a {type(model).__name__}, not a Model"
                )
            state["model_"] = model
            state["preprocessor_"] = _rebuilt_preprocessor(state["preprocessor_"])
        super().__setstate__(state)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        tags.non_deterministic = False
        return tags

    # Per estimator
    _score_name: ClassVar[str]

    def _checked_targets(self, X: Any, y: Any, fitted: bool = True) -> Any:
        raise NotImplementedError

    def _with_class_weights(self, weights: Any, y: Any) -> Any:
        return weights

    def _fit_targets(self, y: Any) -> None:
        raise NotImplementedError

    def _n_outputs(self) -> int:
        raise NotImplementedError

    def _engine_targets(self, y: Any) -> npt.NDArray[np.float32]:
        raise NotImplementedError

    def _loss(self, settings: _Recipe) -> brevix.Loss:
        raise NotImplementedError

    def _validation_score(self, model: brevix.Model, X_val: Any, validation: Any) -> float:
        raise NotImplementedError


def _plain_preprocessor(preprocessor: TabularPreprocessor) -> dict[str, Any]:
    """The fitted preprocessing as types skops trusts: its columns as tuples, categories as lists.
    Its random_state served the fit only and is left out."""
    state = {name: value for name, value in vars(preprocessor).items() if name != "random_state"}
    state["_columns"] = [
        (c.name, c.categorical, None if c.categories is None else c.categories.tolist())
        for c in preprocessor._columns
    ]
    return state


def _rebuilt_preprocessor(state: dict[str, Any]) -> TabularPreprocessor:
    preprocessor = TabularPreprocessor.__new__(TabularPreprocessor)
    columns = [
        _Column(str(name), bool(categorical), _categories(*rest))
        for name, categorical, *rest in state["_columns"]
    ]
    vars(preprocessor).update({**state, "_columns": columns, "random_state": None})
    return preprocessor


def _categories(values: list[Any] | None = None, dtype: str = "|O") -> npt.NDArray[Any] | None:
    """A column's categories in the dtype np.unique gave them in fit (text ones in an object array)."""
    if values is None:
        return None
    if np.dtype(dtype) != object:
        return np.array(values, dtype=dtype)
    array = np.empty(len(values), dtype=object)
    array[:] = values
    return array


def _table(X: Any) -> Any:
    """X as the preprocessing reads it: a DataFrame or an array; sparse input is refused."""
    if scipy.sparse.issparse(X):
        raise TypeError(
            "Tabular estimators take dense data (a NumPy array or a pandas DataFrame); sparse input is "
            "not supported: convert it with X.toarray()"
        )
    return X if hasattr(X, "iloc") or isinstance(X, np.ndarray) else np.asarray(X)


@dataclass(frozen=True)
class _Rows:
    X: Any
    y: Any
    weights: Any


def _rows_taker(X: Any) -> Callable[[Any], Any]:
    if hasattr(X, "iloc"):
        return lambda rows: X.iloc[rows]
    return lambda rows: X[rows]


def _row_count(X: Any, y: Any) -> None:
    rows = X.shape[0] if np.ndim(X) else 0
    if rows != len(y):
        raise ValueError(f"Found input variables with inconsistent numbers of samples: [{rows}, {len(y)}]")


class TabularClassifier(ClassifierMixin, _BaseTabular):  # type: ignore[misc]
    __doc__ = f"""A tabular network classifier trained by brevix from a published recipe.

    Parameters
    ----------{_PARAMETERS_DOC}
    label_smoothing : float or None, default=None
        The training loss's label smoothing; None takes the recipe's (0.1 for "realmlp", else 0).

    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplying the sample weights, as scikit-learn means them.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, in predict_proba's column order.
{_ATTRIBUTES_DOC}"""

    _classification = True
    _score_name = "accuracy"
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_BaseTabular._parameter_constraints,
        "label_smoothing": [Interval(Real, 0, 1, closed="left"), None],
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(
        self,
        recipe: str = "realmlp",
        *,
        categorical_features: Any = "from_dtype",
        n_blocks: int | None = None,
        d_block: int | None = None,
        d_hidden: int | None = None,
        k: int | None = None,
        dropout: float | None = None,
        learning_rate: float | None = None,
        weight_decay: float | None = None,
        beta_2: float | None = None,
        clip_norm: float | None = None,
        batch_size: int | None = None,
        max_epochs: int | None = None,
        n_iter_no_change: int | float | None = None,
        validation_fraction: float = 0.2,
        max_one_hot_cardinality: int = 9,
        embedding_size: int = 8,
        label_smoothing: float | None = None,
        class_weight: dict[Any, float] | str | None = None,
        random_state: Any = None,
        verbose: bool = False,
    ) -> None:
        super().__init__(
            recipe,
            categorical_features=categorical_features,
            n_blocks=n_blocks,
            d_block=d_block,
            d_hidden=d_hidden,
            k=k,
            dropout=dropout,
            learning_rate=learning_rate,
            weight_decay=weight_decay,
            beta_2=beta_2,
            clip_norm=clip_norm,
            batch_size=batch_size,
            max_epochs=max_epochs,
            n_iter_no_change=n_iter_no_change,
            validation_fraction=validation_fraction,
            max_one_hot_cardinality=max_one_hot_cardinality,
            embedding_size=embedding_size,
            random_state=random_state,
            verbose=verbose,
        )
        self.label_smoothing = label_smoothing
        self.class_weight = class_weight

    def _checked_targets(self, X: Any, y: Any, fitted: bool = True) -> Any:
        y = np.asarray(y)
        if y.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if y.ndim != 1:
            raise ValueError(f"y must be one label per row; got an array of shape {y.shape}")
        if y.dtype.kind in "fc" and not np.isfinite(y).all():
            raise ValueError("Input y contains NaN or infinity: labels must be finite")
        check_classification_targets(y)
        _row_count(X, y)
        if fitted:
            self._encoder = LabelEncoder().fit(y)
            self.classes_ = self._encoder.classes_
            return self._encoder.transform(y)
        unknown = np.setdiff1d(y, self.classes_)
        if len(unknown):
            raise ValueError(f"eval_set's y holds classes that y does not: {unknown.tolist()}")
        return self._encoder.transform(y)

    def _with_class_weights(self, weights: Any, y: Any) -> Any:
        if self.class_weight is None:
            return weights
        names = self.classes_
        given = self.class_weight
        if isinstance(given, dict):
            unknown = [c for c in given if c not in set(names.tolist())]
            if unknown:
                raise ValueError(f"class_weight names classes that y does not hold: {unknown}")
            given = {int(np.searchsorted(names, c)): w for c, w in given.items()}
        per_class = compute_sample_weight(given, y)
        return per_class if weights is None else weights * per_class

    def _fit_targets(self, y: Any) -> None:
        pass

    def _binary_logit(self) -> bool:
        # The paper's MLP and ResNet train two classes on one logit; RealMLP and TabM on two.
        return len(self.classes_) == 2 and self.recipe in ("mlp", "resnet")

    def _n_outputs(self) -> int:
        return 1 if self._binary_logit() else max(len(self.classes_), 1)

    def _engine_targets(self, y: Any) -> npt.NDArray[np.float32]:
        if self._binary_logit():
            return y.astype(_F32).reshape(-1, 1)
        return np.eye(self._n_outputs(), dtype=_F32)[y]

    def _loss(self, settings: _Recipe) -> brevix.Loss:
        smoothing = float(settings.label_smoothing)
        if self._binary_logit():
            return brevix.BinaryCrossEntropyLoss(label_smoothing=smoothing)
        return brevix.SoftmaxCrossEntropyLoss(label_smoothing=smoothing)

    def _probabilities(self, model: brevix.Model, X: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
        # An ensemble's predict gives the logits of its members' mean probabilities.
        outputs = model.predict(X).astype(np.float64)
        if len(self.classes_) == 1:
            return np.ones((len(outputs), 1))
        if self._binary_logit():
            p = 1.0 / (1.0 + np.exp(-outputs))
            return np.hstack([1 - p, p])
        outputs -= outputs.max(axis=1, keepdims=True)
        np.exp(outputs, out=outputs)
        outputs /= outputs.sum(axis=1, keepdims=True)
        return outputs

    def _validation_score(self, model: brevix.Model, X_val: Any, validation: Any) -> float:
        predicted = self._probabilities(model, X_val).argmax(axis=1)
        return float(np.average(predicted == validation.y, weights=validation.weights))

    def predict_proba(self, X: Any) -> npt.NDArray[np.float64]:
        """The probability of each class, in classes_'s order."""
        check_is_fitted(self, "model_")
        return self._probabilities(self.model_, self.preprocessor_.transform(X))

    def predict(self, X: Any) -> npt.NDArray[Any]:
        """The most probable class of each row."""
        probabilities = self.predict_proba(X)
        return self.classes_[probabilities.argmax(axis=1)]


class TabularRegressor(RegressorMixin, _BaseTabular):  # type: ignore[misc]
    __doc__ = f"""A tabular network regressor trained by brevix from a published recipe.

    Targets are standardised with the training rows' mean and deviation for training, and
    predictions brought back to their units.

    Parameters
    ----------{_PARAMETERS_DOC}
    Attributes
    ----------{_ATTRIBUTES_DOC}"""

    _classification = False
    _score_name = "RMSE"

    def _checked_targets(self, X: Any, y: Any, fitted: bool = True) -> Any:
        y = np.asarray(y)
        if y.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if y.ndim != 1:
            raise ValueError(f"y must be one target per row; got an array of shape {y.shape}")
        try:
            y = y.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError("Regression targets must be numbers") from None
        if not np.isfinite(y).all():
            raise ValueError("Input y contains NaN or infinity: regression targets must be finite numbers")
        _row_count(X, y)
        return y

    def _fit_targets(self, y: Any) -> None:
        self.preprocessor_.fit_target(y)
        # RealMLP clamps its predictions to the training targets' range.
        self._clamp = (float(y.min()), float(y.max())) if self.recipe == "realmlp" else None

    def _n_outputs(self) -> int:
        return 1

    def _engine_targets(self, y: Any) -> npt.NDArray[np.float32]:
        return self.preprocessor_.transform_target(y).reshape(-1, 1)

    def _loss(self, settings: _Recipe) -> brevix.Loss:
        return brevix.MSELoss()

    def _values(self, model: brevix.Model, X: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
        values = self.preprocessor_.inverse_transform_target(model.predict(X)[:, 0])
        return values if self._clamp is None else np.clip(values, *self._clamp)

    def _validation_score(self, model: brevix.Model, X_val: Any, validation: Any) -> float:
        errors = (self._values(model, X_val) - validation.y) ** 2
        return -math.sqrt(float(np.average(errors, weights=validation.weights)))

    def predict(self, X: Any) -> npt.NDArray[np.float64]:
        """The predicted target of each row."""
        check_is_fitted(self, "model_")
        return self._values(self.model_, self.preprocessor_.transform(X))
