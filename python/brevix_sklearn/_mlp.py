"""Multi-layer perceptrons with scikit-learn's estimator interface, trained by brevix."""

from __future__ import annotations

import contextlib
import itertools
import sys
from collections.abc import Sequence
from numbers import Integral, Real
from typing import Any, ClassVar, Literal

import brevix
import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # type: ignore[import-untyped]
from sklearn.preprocessing import LabelEncoder  # type: ignore[import-untyped]
from sklearn.utils._param_validation import Interval, StrOptions  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_array,
    check_is_fitted,
    validate_data,
)

Activation = Literal["relu", "leaky_relu"]
Solver = Literal["adam", "sgd"]

# The engine takes its counts as signed 32-bit integers and its seed as an unsigned one.
_INT32_MAX = 2**31 - 1
_SEED_MAX = 2**32 - 1

_SHARED_PARAMETERS_DOC = """
    hidden_layer_sizes : int or sequence of int, default=(100,)
        Width of each hidden layer, input side first. An empty sequence gives a network
        with no hidden layer.

    activation : {"relu", "leaky_relu"}, default="relu"
        Activation after every hidden layer.

    leaky_alpha : float, default=0.01
        Slope of "leaky_relu" below zero.

    solver : {"adam", "sgd"}, default="adam"
        The optimizer: Adam (β₁ 0.9, β₂ 0.999, ε 1e-8) or plain stochastic gradient
        descent, both with a constant learning rate.

    learning_rate_init : float, default=0.001
        The optimizer's learning rate.

    l2 : float, default=0.0
        brevix's L2 penalty: ½·l2·Σw² over every weight and bias, added to each
        mini-batch's loss and not divided by the batch size. scikit-learn's `alpha`
        penalises the weights only and divides by the batch size, so `l2 = alpha /
        batch_size` matches its pull on the weights (and also shrinks the biases).
        0 trains without a regularizer.

    batch_size : int, default=32
        Samples per mini-batch; the last batch of a pass keeps the remainder.

    max_iter : int, default=200
        Maximum number of passes over the training data.

    tol : float, default=1e-4
        A pass improves when its mean batch loss is more than `tol` below the best so
        far (an absolute test).

    n_iter_no_change : int, default=10
        Training stops after this many passes in a row without improvement. The
        parameters kept are those of the last pass.

    random_state : int or None, default=None
        An int in 0 … 4294967295 seeds brevix's shared generator before the network is
        built, which makes the initial weights and every shuffle reproducible bit for
        bit. None leaves the generator as it is.

    verbose : bool, default=False
        Whether the engine writes its "Epoch e | Loss: L" progress lines to the
        process's standard output.
"""


def _float32_overflow_refused_by_the_finite_check() -> contextlib.AbstractContextManager[Any]:
    """Values beyond float32's range become inf in the cast; the finite check after it raises
    scikit-learn's "contains infinity or a value too large" error, so NumPy's warning adds nothing."""
    return np.errstate(over="ignore")


class _BrevixMLP(BaseEstimator):  # type: ignore[misc]
    """What both estimators share: parameters, validation and building the network."""

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "activation": [StrOptions({"relu", "leaky_relu"})],
        "leaky_alpha": [Interval(Real, 0, None, closed="left")],
        "solver": [StrOptions({"adam", "sgd"})],
        "learning_rate_init": [Interval(Real, 0, None, closed="neither")],
        "l2": [Interval(Real, 0, None, closed="left")],
        "batch_size": [Interval(Integral, 1, _INT32_MAX, closed="both")],
        "max_iter": [Interval(Integral, 1, _INT32_MAX, closed="both")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_iter_no_change": [Interval(Integral, 1, _INT32_MAX, closed="both")],
        "random_state": [Interval(Integral, 0, _SEED_MAX, closed="both"), None],
        "verbose": ["verbose"],
    }

    # Set by fit.
    model_: brevix.Model
    n_features_in_: int

    def __init__(
        self,
        *,
        hidden_layer_sizes: int | Sequence[int] = (100,),
        activation: Activation = "relu",
        leaky_alpha: float = 0.01,
        solver: Solver = "adam",
        learning_rate_init: float = 0.001,
        l2: float = 0.0,
        batch_size: int = 32,
        max_iter: int = 200,
        tol: float = 1e-4,
        n_iter_no_change: int = 10,
        random_state: int | None = None,
        verbose: bool = False,
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.leaky_alpha = leaky_alpha
        self.solver = solver
        self.learning_rate_init = learning_rate_init
        self.l2 = l2
        self.batch_size = batch_size
        self.max_iter = max_iter
        self.tol = tol
        self.n_iter_no_change = n_iter_no_change
        self.random_state = random_state
        self.verbose = verbose

    def _hidden_sizes(self) -> list[int]:
        sizes: Any = self.hidden_layer_sizes  # an int or any array-like; its elements are checked here
        listed: list[Any] = [sizes] if isinstance(sizes, Integral) else list(sizes)
        if not all(
            isinstance(size, Integral) and not isinstance(size, bool) and int(size) > 0 for size in listed
        ):
            raise ValueError(f"hidden_layer_sizes must hold positive integers, got {sizes!r}.")
        return [int(size) for size in listed]

    def _activation_layer(self) -> brevix.Layer:
        if self.activation == "leaky_relu":
            return brevix.LeakyReLULayer(alpha=float(self.leaky_alpha))
        return brevix.ReLULayer()

    def _train(
        self,
        X: npt.NDArray[np.float32],
        targets: npt.NDArray[np.float32],
        hidden: list[int],
        loss: brevix.Loss,
    ) -> None:
        """Builds a fresh network from X's width through the hidden widths to the targets' width,
        trains it, and keeps it as model_."""
        if self.random_state is not None:
            brevix.set_seed(int(self.random_state))
        model = brevix.Model()
        widths = [X.shape[1], *hidden, targets.shape[1]]
        for index, (n_in, n_out) in enumerate(itertools.pairwise(widths)):
            if index > 0:
                model.add(self._activation_layer())
            model.add(brevix.DenseLayer(n_in, n_out))
        optimizer_type = brevix.Adam if self.solver == "adam" else brevix.SGD
        regularizer = brevix.L2Regularizer(l2=float(self.l2)) if self.l2 > 0 else None
        model.compile(optimizer_type(learning_rate=float(self.learning_rate_init)), loss, regularizer)
        if self.verbose:
            sys.stdout.flush()  # the engine writes below Python's buffer; keep earlier lines first
        model.fit(
            X,
            targets,
            epochs=int(self.max_iter),
            batch_size=int(self.batch_size),
            tol=float(self.tol),
            n_iter_no_change=int(self.n_iter_no_change),
            verbose=bool(self.verbose),
        )
        self.model_ = model

    def _network_output(self, X: npt.ArrayLike) -> npt.NDArray[np.float32]:
        check_is_fitted(self)
        with _float32_overflow_refused_by_the_finite_check():
            X_checked: npt.NDArray[np.float32] = validate_data(
                self, X, reset=False, dtype=np.float32, order="C"
            )
        return self.model_.predict(X_checked)

    def _validated_training_data(
        self, X: npt.ArrayLike, y: npt.ArrayLike, **y_rules: Any
    ) -> tuple[Any, Any, list[int]]:
        """X as float32, y as scikit-learn checked it, and the hidden widths; parameters first."""
        self._validate_params()
        hidden = self._hidden_sizes()
        with _float32_overflow_refused_by_the_finite_check():
            X_checked, y_checked = validate_data(self, X, y, dtype=np.float32, order="C", **y_rules)
        return X_checked, y_checked, hidden


class MLPClassifier(ClassifierMixin, _BrevixMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron classifier trained by brevix.

    A stack of dense layers with rectifier activations, trained with the softmax
    cross-entropy on one-hot targets. Labels may be of any type scikit-learn accepts.

    Parameters
    ----------{_SHARED_PARAMETERS_DOC}
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted; column i of `predict_proba` belongs to `classes_[i]`.

    n_features_in_ : int
        Number of features seen by `fit`.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of X when `fit` was given a data frame with string column names.

    model_ : brevix.Model
        The trained network; it outputs one logit per class.
    """

    classes_: npt.NDArray[Any]

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> MLPClassifier:
        """Trains a fresh network on X and the labels y; returns self."""
        X_checked, labels, hidden = self._validated_training_data(X, y)
        check_classification_targets(labels)
        encoder = LabelEncoder()
        codes = encoder.fit_transform(labels)
        if len(encoder.classes_) < 2:
            raise ValueError(
                "MLPClassifier needs samples of at least 2 classes in the data, but the data contain only "
                f"one class: {encoder.classes_[0]!r}."
            )
        one_hot = np.eye(len(encoder.classes_), dtype=np.float32)[codes]
        self._train(X_checked, one_hot, hidden, brevix.SoftmaxCrossEntropyLoss())
        self.classes_ = encoder.classes_
        return self

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The class with the largest logit for each row of X."""
        logits = self._network_output(X)
        predicted: npt.NDArray[Any] = self.classes_[np.argmax(logits, axis=1)]
        return predicted

    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Softmax of the logits, computed in double precision: one row per sample, summing to 1."""
        return np.exp(self.predict_log_proba(X))

    def predict_log_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Logarithm of `predict_proba`, computed without overflow for large logits."""
        logits = self._network_output(X).astype(np.float64)
        shifted = logits - logits.max(axis=1, keepdims=True)
        log_proba: npt.NDArray[np.float64] = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        return log_proba


class MLPRegressor(RegressorMixin, _BrevixMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron regressor trained by brevix.

    A stack of dense layers with rectifier activations and a linear output, trained on
    the squared error summed over outputs and averaged over the rows of each batch.
    Targets may have one column (a 1-D y) or several (a 2-D y); predictions have y's
    shape.

    Parameters
    ----------{_SHARED_PARAMETERS_DOC}
    Attributes
    ----------
    n_features_in_ : int
        Number of features seen by `fit`.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of X when `fit` was given a data frame with string column names.

    n_outputs_ : int
        Number of target columns.

    model_ : brevix.Model
        The trained network; it outputs `n_outputs_` values per sample.
    """

    n_outputs_: int
    _one_dimensional_target: bool

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> MLPRegressor:
        """Trains a fresh network on X and the targets y; returns self."""
        X_checked, y_checked, hidden = self._validated_training_data(X, y, multi_output=True, y_numeric=True)
        with _float32_overflow_refused_by_the_finite_check():
            targets = check_array(y_checked, dtype=np.float32, order="C", ensure_2d=False, input_name="y")
        self._train(X_checked, targets.reshape(len(targets), -1), hidden, brevix.MSELoss())
        self._one_dimensional_target = targets.ndim == 1
        self.n_outputs_ = 1 if targets.ndim == 1 else targets.shape[1]
        return self

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The network's outputs for each row of X, shaped like the training targets.

        float64, as scikit-learn's regressors return, holding the engine's float32 values exactly.
        """
        outputs = self._network_output(X).astype(np.float64)
        return outputs.ravel() if self._one_dimensional_target else outputs
