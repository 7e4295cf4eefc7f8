"""Multi-layer perceptrons with scikit-learn's interface, trained by brevix.

The constructors, methods and fitted attributes are those of scikit-learn's `MLPClassifier`
and `MLPRegressor`. What the engine cannot do is refused with a ValueError that names the
parameter, the value and what brevix supports, never silently replaced by something else.
"""

from __future__ import annotations

import contextlib
import copy
import itertools
import sys
import warnings
from collections.abc import Iterator, Sequence
from numbers import Integral, Real
from typing import Any, ClassVar, Literal

import brevix
import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # type: ignore[import-untyped]
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped]
from sklearn.metrics import r2_score  # type: ignore[import-untyped]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped]
from sklearn.utils._param_validation import (  # type: ignore[import-untyped]
    Interval,
    Options,
    StrOptions,
)
from sklearn.utils.multiclass import (  # type: ignore[import-untyped]
    check_classification_targets,
    type_of_target,
    unique_labels,
)
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_array,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

# The engine takes its counts and sizes as signed 32-bit integers, a matrix holds at most
# that many elements, and its seed is an unsigned 32-bit integer.
_INT32_MAX = 2**31 - 1
_SEED_BOUND = 2**32
# The constants of the engine's Adam, compared in the engine's precision.
_ADAM_CONSTANTS = {"beta_1": 0.9, "beta_2": 0.999, "epsilon": 1e-8}

_F32 = np.float32

# What brevix supports; scikit-learn's other values are refused at fit.
Activation = Literal["relu", "leaky_relu"]
Solver = Literal["adam", "sgd"]

_PARAMETERS_DOC = """
    hidden_layer_sizes : int or array-like of int, default=(100,)
        Width of each hidden layer, input side first; an empty sequence gives a network
        without hidden layers. A layer holds at most 2147483647 weights.

    activation : {"relu", "leaky_relu"}, default="relu"
        Activation after every hidden layer. scikit-learn's "identity", "logistic" and
        "tanh" are refused.

    solver : {"adam", "sgd"}, default="adam"
        Adam (beta_1 0.9, beta_2 0.999, epsilon 1e-8) or stochastic gradient descent
        without momentum, both with a constant learning rate. "lbfgs" is refused.

    alpha : float, default=1e-4
        scikit-learn's L2 penalty strength, mapped onto brevix's penalty ½·l2·Σθ² per
        mini-batch, which also covers the biases: l2 = alpha / batch_size for the
        classifier, 2 · n_outputs · alpha / batch_size for the regressor (whose loss is
        2 · n_outputs times scikit-learn's half squared error). 0 trains without a penalty.

    batch_size : int or "auto", default="auto"
        Samples per mini-batch: "auto" is min(200, n_samples); a larger int is clipped to
        n_samples with a warning, as scikit-learn does.

    learning_rate : {"constant"}, default="constant"
        Only "constant" is supported with solver="sgd"; Adam ignores it, as in scikit-learn.

    learning_rate_init : float, default=0.001
        The optimizer's learning rate.

    power_t : float, default=0.5
        Unused: it belongs to the refused "invscaling" schedule.

    max_iter : int, default=200
        Maximum number of passes over the training data (at most 2147483647).

    shuffle : True, default=True
        The engine shuffles the samples before every pass; False is refused.

    random_state : int, RandomState instance or None, default=None
        Seeds brevix's shared generator when a network is built (a RandomState instance
        gives the seed it draws), which makes the initial weights and every shuffle
        reproducible bit for bit; the same seed splits off the validation set. Continuing
        (warm_start, partial_fit after its first call) draws from the generator as it
        stands. None leaves the generator as it is.

    tol : float, default=1e-4
        The least improvement of the loss (or, with early stopping, of the validation
        score) that counts.

    verbose : bool, default=False
        Without early stopping the engine writes its "Epoch e | Loss: L" lines to the
        process's standard output; with it, one line per pass with the validation score.

    warm_start : bool, default=False
        Continue from the fitted network, and from Adam's moments, when the architecture
        (and the classes) are the same; a ValueError otherwise.

    momentum : float, default=0.9
        Must be 0 with solver="sgd", which has no momentum; Adam ignores it.

    nesterovs_momentum : bool, default=True
        Unused: there is no momentum.

    early_stopping : bool, default=False
        Hold out validation_fraction of the training data (stratified for the
        classifier), score it after every pass and stop as scikit-learn does; the
        parameters of the best-scoring pass are kept.

    validation_fraction : float, default=0.1
        Share of the training data held out for early stopping.

    beta_1, beta_2, epsilon : float, default=0.9, 0.999, 1e-8
        Must be the engine's Adam constants with solver="adam"; SGD ignores them.

    n_iter_no_change : int or np.inf, default=10
        Passes without improvement after which training stops (np.inf: never).

    max_fun : int, default=15000
        Unused: it belongs to the refused "lbfgs" solver.

    leaky_alpha : float, default=0.01
        Slope below zero of brevix's "leaky_relu".

    l2 : float or None, default=None
        Deprecated: brevix's penalty strength set directly, used instead of alpha (with
        a FutureWarning). Use alpha.
"""

_ATTRIBUTES_DOC = """
    loss_ : float
        The loss of the last pass run: brevix's mean of the batch losses, each with its
        penalty.

    loss_curve_ : list of float
        The loss of every pass since the network was built (it grows across partial_fit
        calls and warm-started fits): exactly the values of the engine's progress lines.

    best_loss_ : float or None
        The lowest value of loss_curve_; None with early stopping.

    validation_scores_ : list of float or None
        The validation score after every pass; None without early stopping.

    best_validation_score_ : float or None
        The best validation score, whose pass's parameters were kept; None without early
        stopping.

    n_iter_ : int
        Passes run by the latest fit call (1 after each partial_fit).

    t_ : int
        Training samples seen since the network was built.

    coefs_ : list of ndarray
        Read-only float32 copies of the weights, one (n_in, n_out) array per layer.

    intercepts_ : list of ndarray
        Read-only float32 copies of the biases, one (n_out,) array per layer.

    n_layers_ : int
        Number of layers, input and output included.

    n_outputs_ : int
        Number of outputs of the network.

    out_activation_ : str
        The output activation that the loss applies.

    n_features_in_ : int
        Number of features seen by fit.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of X when fit was given a data frame with string column names.

    model_ : brevix.Model
        The trained network.
"""


def _float32_overflow_refused_by_the_finite_check() -> contextlib.AbstractContextManager[Any]:
    """Values beyond float32's range become inf in the cast; the finite check after it raises
    scikit-learn's "contains infinity or a value too large" error, so NumPy's warning adds nothing."""
    return np.errstate(over="ignore")


def _refuse(parameter: str, value: Any, supported: str) -> None:
    raise ValueError(f"{parameter}={value!r} is not supported by brevix: {supported}.")


def _engine_stopped_early(losses: Sequence[float], tol: float, n_iter_no_change: int) -> bool:
    """Whether the engine's own rule ended these passes: it stops once n_iter_no_change passes
    in a row were not more than tol below the best loss so far (single-precision arithmetic)."""
    best, no_improvement, limit = _F32(np.inf), 0, _F32(tol)
    with np.errstate(invalid="ignore", over="ignore"):
        for loss in losses:
            if _F32(best - _F32(loss)) > limit:
                best, no_improvement = _F32(loss), 0
            else:
                no_improvement += 1
                if no_improvement >= n_iter_no_change:
                    return True
    return False


def _lowest(losses: Sequence[float]) -> float:
    """The smallest loss; a NaN never counts as lower."""
    lowest = np.inf
    for loss in losses:
        if loss < lowest:
            lowest = loss
    return float(lowest)


def _read_only(array: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    # Copies of the network's parameters: writing into them would change nothing, so it is refused.
    array.flags.writeable = False
    return array


class _BrevixMLP(BaseEstimator):  # type: ignore[misc]
    """What both estimators share: parameters, validation, building and training the network."""

    # What scikit-learn accepts (plus brevix's own); what brevix cannot do is refused afterwards
    # with its own message, so a value of the wrong kind still gets scikit-learn's error.
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "activation": [StrOptions({"identity", "logistic", "tanh", "relu", "leaky_relu"})],
        "solver": [StrOptions({"lbfgs", "sgd", "adam"})],
        "alpha": [Interval(Real, 0, None, closed="left")],
        "batch_size": [StrOptions({"auto"}), Interval(Integral, 1, None, closed="left")],
        "learning_rate": [StrOptions({"constant", "invscaling", "adaptive"})],
        "learning_rate_init": [Interval(Real, 0, None, closed="neither")],
        "power_t": [Interval(Real, 0, None, closed="left")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "tol": [Interval(Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "momentum": [Interval(Real, 0, 1, closed="both")],
        "nesterovs_momentum": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(Real, 0, 1, closed="left")],
        "beta_1": [Interval(Real, 0, 1, closed="left")],
        "beta_2": [Interval(Real, 0, 1, closed="left")],
        "epsilon": [Interval(Real, 0, None, closed="neither")],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left"), Options(Real, {np.inf})],
        "max_fun": [Interval(Integral, 1, None, closed="left")],
        "leaky_alpha": [Interval(Real, 0, None, closed="left")],
        "l2": [Interval(Real, 0, None, closed="left"), None],
    }

    _out_activation: ClassVar[str]

    # Set by fit and partial_fit.
    model_: brevix.Model
    n_features_in_: int
    feature_names_in_: npt.NDArray[Any]
    loss_: float
    loss_curve_: list[float]
    best_loss_: float | None
    validation_scores_: list[float] | None
    best_validation_score_: float | None
    n_iter_: int
    t_: int
    coefs_: list[npt.NDArray[np.float32]]
    intercepts_: list[npt.NDArray[np.float32]]
    n_layers_: int
    n_outputs_: int
    out_activation_: str
    _dense_layers: list[brevix.DenseLayer]
    _architecture: tuple[Any, ...]
    _compiled_as: tuple[Any, ...]

    def __init__(
        self,
        hidden_layer_sizes: int | Sequence[int] = (100,),
        activation: Activation = "relu",
        *,
        solver: Solver = "adam",
        alpha: float = 0.0001,
        batch_size: int | Literal["auto"] = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: int | np.random.RandomState | None = None,
        tol: float = 1e-4,
        verbose: bool = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: int | float = 10,
        max_fun: int = 15000,
        leaky_alpha: float = 0.01,
        l2: float | None = None,
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.leaky_alpha = leaky_alpha
        self.l2 = l2

    # Parameters

    def _refuse_what_brevix_cannot_do(self, sample_weight: Any) -> None:
        """Values scikit-learn accepts that the engine cannot honour; settings that scikit-learn
        ignores in the chosen configuration (momentum with Adam, say) are ignored here too."""
        if self.activation not in ("relu", "leaky_relu"):
            _refuse("activation", self.activation, "it supports 'relu' and 'leaky_relu'")
        if self.solver not in ("adam", "sgd"):
            _refuse("solver", self.solver, "it supports 'adam' and 'sgd'")
        if self.solver == "sgd" and self.momentum != 0:
            _refuse("momentum", self.momentum, "its 'sgd' solver has no momentum; set momentum=0")
        if self.solver == "sgd" and self.learning_rate != "constant":
            _refuse("learning_rate", self.learning_rate, "its learning rate is constant; use 'constant'")
        if self.solver == "adam":
            for name, constant in _ADAM_CONSTANTS.items():
                if _F32(getattr(self, name)) != _F32(constant):
                    _refuse(name, getattr(self, name), f"its Adam uses the constant {name}={constant}")
        if not self.shuffle:
            _refuse("shuffle", self.shuffle, "it shuffles the samples before every pass; use shuffle=True")
        if self.max_iter > _INT32_MAX:
            _refuse("max_iter", self.max_iter, f"it runs at most {_INT32_MAX} passes")
        if sample_weight is not None:
            shape = getattr(sample_weight, "shape", None)
            given = f"an array of shape {shape}" if shape is not None else type(sample_weight).__name__
            raise ValueError(
                f"sample_weight ({given}) is not supported by brevix: every sample weighs the same; "
                "pass sample_weight=None."
            )

    def _hidden_sizes(self) -> list[int]:
        sizes: Any = self.hidden_layer_sizes  # an int or any array-like; its elements are checked here
        listed: list[Any] = [sizes] if isinstance(sizes, Integral) else list(sizes)
        if not all(
            isinstance(size, Integral) and not isinstance(size, bool) and int(size) > 0 for size in listed
        ):
            raise ValueError(f"hidden_layer_sizes must hold positive integers, got {sizes!r}.")
        return [int(size) for size in listed]

    def _check_engine_limits(self, widths: list[int]) -> None:
        """Refuses layers beyond the engine's sizes before anything is built."""
        for n_in, n_out in itertools.pairwise(widths):
            if n_out > _INT32_MAX:
                _refuse(
                    "hidden_layer_sizes", self.hidden_layer_sizes, f"a layer is at most {_INT32_MAX} wide"
                )
            if n_in * n_out > _INT32_MAX:
                _refuse(
                    "hidden_layer_sizes",
                    self.hidden_layer_sizes,
                    f"a layer holds at most {_INT32_MAX} weights, "
                    f"and {n_in} inputs x {n_out} outputs are more",
                )

    def _batch_size(self, n_samples: int) -> int:
        if self.batch_size == "auto":
            return min(200, n_samples)
        if self.batch_size > n_samples:
            warnings.warn(
                "Got `batch_size` less than 1 or larger than sample size. It is going to be clipped",
                UserWarning,
                stacklevel=4,
            )
        return max(1, min(int(self.batch_size), n_samples))

    def _penalty(self, batch_size: int, n_outputs: int) -> float:
        if self.l2 is not None:
            warnings.warn(
                "l2 is deprecated and will be removed: it sets brevix's penalty directly, in place of "
                "alpha. Use alpha (scikit-learn's), which brevix maps to l2 = alpha / batch_size "
                "(2 * n_outputs * alpha / batch_size for MLPRegressor).",
                FutureWarning,
                stacklevel=4,
            )
            return float(self.l2)
        return float(self._penalty_per_alpha(n_outputs) * self.alpha / batch_size)

    def _penalty_per_alpha(self, n_outputs: int) -> int:
        return 1

    def _seed(self) -> int | None:
        """The seed of this call: the int given, one drawn from a RandomState, or None."""
        if self.random_state is None:
            return None
        if isinstance(self.random_state, np.random.RandomState):
            return int(self.random_state.randint(0, _SEED_BOUND, dtype=np.int64))
        return int(self.random_state)

    # Training

    @contextlib.contextmanager
    def _previous_fit_kept_on_failure(self) -> Iterator[None]:
        """Whatever stops a fit, the estimator keeps every attribute of its previous fit.
        (validate_data sets n_features_in_ at once; the network is trained as a copy.)"""
        before = dict(self.__dict__)
        try:
            yield
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise

    def _fit(self, X: Any, y: Any, sample_weight: Any, *, incremental: bool, classes: Any = None) -> Any:
        self._validate_params()
        self._refuse_what_brevix_cannot_do(sample_weight)
        if incremental and self.early_stopping:
            raise ValueError("partial_fit does not support early_stopping=True")
        continuing = (incremental or self.warm_start) and hasattr(self, "model_")
        with self._previous_fit_kept_on_failure():
            hidden = self._hidden_sizes()
            with _float32_overflow_refused_by_the_finite_check():
                X_checked, y_checked = validate_data(
                    self,
                    X,
                    y,
                    reset=not continuing,
                    dtype=_F32,
                    order="C",
                    multi_output=True,
                    y_numeric=self._y_numeric,
                )
            targets, truth, fitted = self._targets(y_checked, continuing, incremental, classes)
            widths = [X_checked.shape[1], *hidden, targets.shape[1]]
            self._check_engine_limits(widths)
            architecture = (tuple(widths), self.activation, float(self.leaky_alpha))
            if continuing and architecture != self._architecture:
                raise ValueError(
                    f"{'partial_fit' if incremental else 'warm_start'} can only continue a network of the "
                    f"same architecture: the fitted one has layer widths {list(self._architecture[0])} "
                    f"and activation {self._architecture[1]!r}, the parameters ask for {widths} and "
                    f"{self.activation!r}. Fit afresh (warm_start=False) to change it."
                )
            seed = self._seed()
            X_train, targets, X_val, truth_val = self._held_out(X_checked, targets, truth, seed)
            batch = self._batch_size(X_checked.shape[0])
            compiled_as = (self.solver, _F32(self.learning_rate_init), _F32(self._penalty(batch, widths[-1])))
            if continuing:
                model, layers = self._continued_network(compiled_as)
            else:
                model, layers = self._new_network(widths, compiled_as, seed)
            if self.verbose:
                sys.stdout.flush()  # the engine writes below Python's buffer; keep earlier lines first
            if self.early_stopping:
                losses, scores, best_score = self._train_with_validation(
                    model, layers, X_train, targets, X_val, truth_val, batch, continuing
                )
            else:
                losses = self._train(model, X_train, targets, batch, incremental)
                scores, best_score = None, None
            fitted.update(
                self._fitted_attributes(
                    model, layers, losses, scores, best_score, X_train.shape[0], continuing
                )
            )
            fitted.update(
                model_=model,
                _dense_layers=layers,
                _architecture=architecture,
                _compiled_as=compiled_as,
                n_iter_=len(losses),
                n_layers_=len(widths),
                n_outputs_=widths[-1],
                out_activation_=self._out_activation,
            )
            self.__dict__.update(fitted)
        return self

    def _held_out(self, X: Any, targets: Any, truth: Any, seed: int | None) -> tuple[Any, Any, Any, Any]:
        """(X, targets) to train on and (X, truth) to score: with early stopping scikit-learn's split of
        validation_fraction, stratified for the classifier; otherwise everything trains."""
        if not self.early_stopping:
            return X, targets, None, None
        X_train, X_val, targets_train, _, _, truth_val = train_test_split(
            X,
            targets,
            truth,
            test_size=self.validation_fraction,
            random_state=seed,
            stratify=truth if self._stratified_split else None,
        )
        return X_train, targets_train, X_val, truth_val

    def _new_network(
        self, widths: list[int], compiled_as: tuple[Any, ...], seed: int | None
    ) -> tuple[brevix.Model, list[brevix.DenseLayer]]:
        if seed is not None:
            brevix.set_seed(seed)
        model = brevix.Model()
        layers = []
        for index, (n_in, n_out) in enumerate(itertools.pairwise(widths)):
            if index > 0:
                model.add(self._activation_layer())
            layers.append(brevix.DenseLayer(n_in, n_out))
            model.add(layers[-1])
        solver, learning_rate, penalty = compiled_as
        model.compile(self._optimizer(solver, learning_rate), self._loss(), self._regularizer(penalty))
        return model, layers

    def _continued_network(
        self, compiled_as: tuple[Any, ...]
    ) -> tuple[brevix.Model, list[brevix.DenseLayer]]:
        """A copy of the fitted network to train on, so a fit that fails leaves the fitted one
        as it was. Its optimizer state goes with it; changed settings (solver, learning rate,
        penalty) take effect with Adam's moments kept when the solver stays Adam."""
        model, layers = copy.deepcopy((self.model_, self._dense_layers))
        if compiled_as == self._compiled_as:
            return model, layers
        version, members, _, loss, _, optimizer_state = model.__getstate__()
        solver, learning_rate, penalty = compiled_as
        kept_state = optimizer_state if solver == self._compiled_as[0] else None
        recompiled = brevix.Model.__new__(brevix.Model)
        recompiled.__setstate__(
            (
                version,
                members,
                self._optimizer(solver, learning_rate),
                loss,
                self._regularizer(penalty),
                kept_state,
            )
        )
        return recompiled, layers

    def _activation_layer(self) -> brevix.Layer:
        if self.activation == "leaky_relu":
            return brevix.LeakyReLULayer(alpha=float(self.leaky_alpha))
        return brevix.ReLULayer()

    @staticmethod
    def _optimizer(solver: str, learning_rate: float) -> brevix.Optimizer:
        optimizer_type = brevix.Adam if solver == "adam" else brevix.SGD
        return optimizer_type(learning_rate=float(learning_rate))

    @staticmethod
    def _regularizer(penalty: float) -> brevix.Regularizer | None:
        return brevix.L2Regularizer(l2=float(penalty)) if penalty > 0 else None

    def _engine_n_iter_no_change(self) -> int:
        # Passes never exceed max_iter <= 2**31 - 1, so a larger count (np.inf too) never stops training.
        return int(min(self.n_iter_no_change, _INT32_MAX))

    def _train(self, model: brevix.Model, X: Any, targets: Any, batch: int, incremental: bool) -> list[float]:
        """One engine fit, with the engine's stopping rule; one pass for partial_fit."""
        passes = 1 if incremental else int(self.max_iter)
        model.fit(
            X,
            targets,
            epochs=passes,
            batch_size=batch,
            tol=float(self.tol),
            n_iter_no_change=self._engine_n_iter_no_change(),
            verbose=bool(self.verbose),
        )
        losses = model.epoch_losses()
        if not incremental and len(losses) == passes:
            if not _engine_stopped_early(losses, float(self.tol), self._engine_n_iter_no_change()):
                self._warn_not_converged()
        return losses

    def _warn_not_converged(self) -> None:
        warnings.warn(
            f"Stochastic Optimizer: Maximum iterations ({self.max_iter}) reached and the optimization "
            "hasn't converged yet.",
            ConvergenceWarning,
            stacklevel=5,
        )

    def _train_with_validation(
        self,
        model: brevix.Model,
        layers: list[brevix.DenseLayer],
        X_train: Any,
        targets: Any,
        X_val: Any,
        truth_val: Any,
        batch: int,
        continuing: bool,
    ) -> tuple[list[float], list[float], float]:
        """scikit-learn's early stopping around one-pass engine fits: a pass that does not beat
        the best score by more than tol counts against it, training stops when more than
        n_iter_no_change passes in a row did, and the best pass's parameters are kept. A warm
        start continues from the best score so far, whose parameters the network holds."""
        best_score, best_parameters = -np.inf, None
        if continuing and self.best_validation_score_ is not None:
            best_score, best_parameters = self.best_validation_score_, self._parameters(layers)
        losses: list[float] = []
        scores: list[float] = []
        no_improvement, stopped = 0, False
        for pass_index in range(int(self.max_iter)):
            model.fit(X_train, targets, epochs=1, batch_size=batch, verbose=False)
            losses.append(model.epoch_losses()[0])
            scores.append(self._validation_score(model.predict(X_val), truth_val))
            if self.verbose:
                print(
                    f"Epoch {pass_index} | Loss: {losses[-1]:g} | Validation score: {scores[-1]:g}",
                    flush=True,
                )
            no_improvement = no_improvement + 1 if scores[-1] < best_score + self.tol else 0
            if scores[-1] > best_score:
                best_score, best_parameters = scores[-1], self._parameters(layers)
            if no_improvement > self.n_iter_no_change:
                stopped = True
                if self.verbose:
                    print(
                        f"Validation score did not improve more than tol={self.tol:f} for "
                        f"{self.n_iter_no_change} consecutive epochs. Stopping.",
                        flush=True,
                    )
                break
        if not stopped:
            self._warn_not_converged()
        if best_parameters is not None:
            for layer, (weights, bias) in zip(layers, best_parameters):
                layer.set_weights(weights)
                layer.set_bias(bias)
        return losses, scores, float(best_score)

    @staticmethod
    def _parameters(layers: list[brevix.DenseLayer]) -> list[tuple[Any, Any]]:
        return [(layer.get_weights(), layer.get_bias()) for layer in layers]

    def _fitted_attributes(
        self,
        model: brevix.Model,
        layers: list[brevix.DenseLayer],
        losses: list[float],
        scores: list[float] | None,
        best_score: float | None,
        n_train: int,
        continuing: bool,
    ) -> dict[str, Any]:
        curve = (self.loss_curve_ if continuing else []) + losses
        if scores is not None and continuing and self.validation_scores_ is not None:
            scores = self.validation_scores_ + scores
        return {
            "loss_": curve[-1],
            "loss_curve_": curve,
            "best_loss_": None if self.early_stopping else _lowest(curve),
            "validation_scores_": scores,
            "best_validation_score_": best_score,
            "t_": (self.t_ if continuing else 0) + len(losses) * n_train,
            "coefs_": [_read_only(layer.get_weights()) for layer in layers],
            "intercepts_": [_read_only(layer.get_bias().ravel()) for layer in layers],
        }

    # Per estimator

    _stratified_split: ClassVar[bool]
    _y_numeric: ClassVar[bool]

    def _loss(self) -> brevix.Loss:
        raise NotImplementedError

    def _targets(
        self, y: Any, continuing: bool, incremental: bool, classes: Any
    ) -> tuple[npt.NDArray[np.float32], Any, dict[str, Any]]:
        """The engine's float32 targets, what the validation score compares with, and the
        estimator's own fitted attributes."""
        raise NotImplementedError

    def _validation_score(self, outputs: npt.NDArray[np.float32], truth: Any) -> float:
        raise NotImplementedError

    def _network_output(self, X: npt.ArrayLike) -> npt.NDArray[np.float32]:
        check_is_fitted(self)
        with _float32_overflow_refused_by_the_finite_check():
            X_checked: npt.NDArray[np.float32] = validate_data(self, X, reset=False, dtype=_F32, order="C")
        return self.model_.predict(X_checked)


class MLPClassifier(ClassifierMixin, _BrevixMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron classifier trained by brevix, with scikit-learn's interface.

    Dense layers with rectifier activations and a softmax output, trained on the
    cross-entropy of one-hot targets. Labels may be of any type scikit-learn accepts.
    Two classes train two softmax outputs, where scikit-learn trains one logistic output.

    Parameters
    ----------{_PARAMETERS_DOC}
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted; column i of predict_proba belongs to classes_[i].
{_ATTRIBUTES_DOC}"""

    _out_activation = "softmax"
    _stratified_split = True
    _y_numeric = False
    classes_: npt.NDArray[Any]

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: None = None) -> MLPClassifier:
        """Trains on X and the labels y: a fresh network, or with warm_start the fitted one; returns self."""
        fitted: MLPClassifier = self._fit(X, y, sample_weight, incremental=False)
        return fitted

    def partial_fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: None = None, classes: Any = None
    ) -> MLPClassifier:
        """One pass over X and y; the first call builds the network and needs `classes`."""
        fitted: MLPClassifier = self._fit(X, y, sample_weight, incremental=True, classes=classes)
        return fitted

    def _loss(self) -> brevix.Loss:
        return brevix.SoftmaxCrossEntropyLoss()

    def _targets(
        self, y: Any, continuing: bool, incremental: bool, classes: Any
    ) -> tuple[npt.NDArray[np.float32], Any, dict[str, Any]]:
        check_classification_targets(y)
        if y.ndim == 2 and y.shape[1] > 1:
            raise ValueError(
                f"y of type {type_of_target(y)!r} (shape {y.shape}) is not supported by brevix: "
                "MLPClassifier takes one label per sample, a 1-D y."
            )
        labels = column_or_1d(y, warn=True)
        present = unique_labels(labels)
        if incremental and not continuing:
            if classes is None:
                raise ValueError("classes must be passed on the first call to partial_fit.")
            known = unique_labels(classes)
        elif incremental:
            known = self.classes_
            if classes is not None and not np.array_equal(unique_labels(classes), known):
                raise ValueError(
                    f"`classes={classes!r}` is not the same as on last call to partial_fit, was: {known!r}"
                )
        elif continuing and not np.array_equal(present, self.classes_):
            raise ValueError(
                "warm_start can only be used where `y` has the same classes as in the previous call to "
                f"fit. Previously got {self.classes_}, `y` has {present}"
            )
        else:
            known = present
        if incremental and np.setdiff1d(present, known).size:
            raise ValueError(
                f"`y` has classes not in `self.classes_`. `self.classes_` has {known}. 'y' has {present}."
            )
        if len(known) < 2:
            raise ValueError(
                "MLPClassifier needs samples of at least 2 classes in the data, but the data contain only "
                f"one class: {known[0]!r}."
            )
        codes = np.searchsorted(known, labels)
        return np.eye(len(known), dtype=_F32)[codes], codes, {"classes_": known}

    def _validation_score(self, outputs: npt.NDArray[np.float32], truth: Any) -> float:
        return float(np.mean(np.argmax(outputs, axis=1) == truth))

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The class with the largest output for each row of X."""
        logits = self._network_output(X)
        predicted: npt.NDArray[Any] = self.classes_[np.argmax(logits, axis=1)]
        return predicted

    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Softmax of the outputs, computed in double precision: one row per sample, summing to 1."""
        return np.exp(self.predict_log_proba(X))

    def predict_log_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Logarithm of predict_proba, computed without overflow for large outputs."""
        logits = self._network_output(X).astype(np.float64)
        shifted = logits - logits.max(axis=1, keepdims=True)
        log_proba: npt.NDArray[np.float64] = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        return log_proba


class MLPRegressor(RegressorMixin, _BrevixMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron regressor trained by brevix, with scikit-learn's interface.

    Dense layers with rectifier activations and a linear output, trained on the squared
    error summed over outputs and averaged over the rows of each batch (2 · n_outputs
    times scikit-learn's half squared error). One output predicts a 1-D array.

    Parameters
    ----------
    loss : {{"squared_error"}}, default="squared_error"
        "poisson" is refused.
{_PARAMETERS_DOC}
    Attributes
    ----------{_ATTRIBUTES_DOC}"""

    _out_activation = "identity"
    _stratified_split = False
    _y_numeric = True
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_BrevixMLP._parameter_constraints,
        "loss": [StrOptions({"squared_error", "poisson"})],
    }

    def __init__(
        self,
        loss: Literal["squared_error"] = "squared_error",
        hidden_layer_sizes: int | Sequence[int] = (100,),
        activation: Activation = "relu",
        *,
        solver: Solver = "adam",
        alpha: float = 0.0001,
        batch_size: int | Literal["auto"] = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: int | np.random.RandomState | None = None,
        tol: float = 1e-4,
        verbose: bool = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: int | float = 10,
        max_fun: int = 15000,
        leaky_alpha: float = 0.01,
        l2: float | None = None,
    ) -> None:
        super().__init__(
            hidden_layer_sizes,
            activation,
            solver=solver,
            alpha=alpha,
            batch_size=batch_size,
            learning_rate=learning_rate,
            learning_rate_init=learning_rate_init,
            power_t=power_t,
            max_iter=max_iter,
            shuffle=shuffle,
            random_state=random_state,
            tol=tol,
            verbose=verbose,
            warm_start=warm_start,
            momentum=momentum,
            nesterovs_momentum=nesterovs_momentum,
            early_stopping=early_stopping,
            validation_fraction=validation_fraction,
            beta_1=beta_1,
            beta_2=beta_2,
            epsilon=epsilon,
            n_iter_no_change=n_iter_no_change,
            max_fun=max_fun,
            leaky_alpha=leaky_alpha,
            l2=l2,
        )
        self.loss = loss

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: None = None) -> MLPRegressor:
        """Trains on X and the targets y: a fresh network, or with warm_start the fitted one; returns self."""
        fitted: MLPRegressor = self._fit(X, y, sample_weight, incremental=False)
        return fitted

    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: None = None) -> MLPRegressor:
        """One pass over X and y; the first call builds the network."""
        fitted: MLPRegressor = self._fit(X, y, sample_weight, incremental=True)
        return fitted

    def _refuse_what_brevix_cannot_do(self, sample_weight: Any) -> None:
        if self.loss != "squared_error":
            _refuse("loss", self.loss, "it supports 'squared_error'")
        super()._refuse_what_brevix_cannot_do(sample_weight)

    def _penalty_per_alpha(self, n_outputs: int) -> int:
        return 2 * n_outputs

    def _loss(self) -> brevix.Loss:
        return brevix.MSELoss()

    def _targets(
        self, y: Any, continuing: bool, incremental: bool, classes: Any
    ) -> tuple[npt.NDArray[np.float32], Any, dict[str, Any]]:
        with _float32_overflow_refused_by_the_finite_check():
            checked = check_array(y, dtype=_F32, order="C", ensure_2d=False, input_name="y")
        targets = checked.reshape(len(checked), -1)
        # Scored in double precision, as the outputs are.
        return targets, targets.astype(np.float64), {}

    def _validation_score(self, outputs: npt.NDArray[np.float32], truth: Any) -> float:
        return float(r2_score(truth, outputs.astype(np.float64)))

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The network's outputs for each row of X: 1-D for one output, as scikit-learn returns.

        float64, as scikit-learn's regressors return, holding the engine's float32 values exactly.
        """
        outputs = self._network_output(X).astype(np.float64)
        return outputs.ravel() if self.n_outputs_ == 1 else outputs
