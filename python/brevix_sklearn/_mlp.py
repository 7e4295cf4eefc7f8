"""Multi-layer perceptrons with scikit-learn's interface, trained by brevix.

The estimators follow scikit-learn 1.9's `MLPClassifier` and `MLPRegressor` step by step: the
same parameters and checks, the same random stream (initial weights, validation split, each
pass's shuffle, drawn in the same order), the same objective, stopping rule, learning-rate
schedules, messages and fitted attributes. brevix does the arithmetic, in float32: one engine
fit per pass over the data, in the order scikit-learn's stream gives, and
`Model.loss_and_gradients` under SciPy's L-BFGS-B.
"""

from __future__ import annotations

import contextlib
import copy
import itertools
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any, ClassVar, Literal, TypeVar

import brevix
import numpy as np
import numpy.typing as npt
import scipy.optimize  # type: ignore[import-untyped]
import scipy.sparse  # type: ignore[import-untyped]
from sklearn.base import (  # type: ignore[import-untyped]
    BaseEstimator,
    ClassifierMixin,
    RegressorMixin,
    is_classifier,
)
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped]
from sklearn.metrics import accuracy_score, r2_score  # type: ignore[import-untyped]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped]
from sklearn.neural_network._base import ACTIVATIONS  # type: ignore[import-untyped]
from sklearn.preprocessing import LabelBinarizer  # type: ignore[import-untyped]
from sklearn.utils import check_random_state, shuffle  # type: ignore[import-untyped]
from sklearn.utils._param_validation import (  # type: ignore[import-untyped]
    Interval,
    Options,
    StrOptions,
)
from sklearn.utils.class_weight import compute_sample_weight  # type: ignore[import-untyped]
from sklearn.utils.fixes import _get_additional_lbfgs_options_dict  # type: ignore[import-untyped]
from sklearn.utils.metaestimators import available_if  # type: ignore[import-untyped]
from sklearn.utils.multiclass import (  # type: ignore[import-untyped]
    _check_partial_fit_first_call,
    type_of_target,
    unique_labels,
)
from sklearn.utils.optimize import _check_optimize_result  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
    validate_data,
)
from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]

# The engine takes its sizes as signed 32-bit integers, and a matrix holds at most that many elements.
_INT32_MAX = 2**31 - 1

_F32 = np.float32
# The engine computes in float32 and flushes subnormal values to zero, so it refuses an Adam
# epsilon below the smallest normal float32, where epsilon would act as 0. scikit-learn, computing
# in float64, trains with one; brevix then takes the smallest normal float32 in its place.
_SMALLEST_EPSILON = float(np.finfo(_F32).smallest_normal)
# Where `mkdocs serve` shows brevix's manual, built from the repository's docs/.
_MANUAL = "http://127.0.0.1:8000/"
# Warnings are raised from this module, as scikit-learn raises its own from its modules (no
# stacklevel), so that warnings.filterwarnings(..., module="brevix_sklearn") selects them.
_STOCHASTIC_SOLVERS = ("sgd", "adam")

_Method = TypeVar("_Method", bound=Callable[..., Any])

Activation = Literal["identity", "logistic", "tanh", "relu", "leaky_relu"]
Solver = Literal["lbfgs", "sgd", "adam"]

# The loss that trains each output activation; it applies the activation itself.
_LOSSES = {
    "softmax": brevix.SoftmaxCrossEntropyLoss,
    "logistic": brevix.BinaryCrossEntropyLoss,
    "identity": lambda: brevix.MSELoss(half=True),
    "exp": brevix.PoissonLoss,
}

_PARAMETERS_DOC = """
    hidden_layer_sizes : int or array-like of int, default=(100,)
        Width of each hidden layer, input side first; an empty sequence gives a network
        without hidden layers. A layer holds at most 2147483647 weights.

    activation : {"identity", "logistic", "tanh", "relu", "leaky_relu"}, default="relu"
        Activation after every hidden layer: scikit-learn's four, and brevix's "leaky_relu"
        (slope leaky_alpha below zero).

    solver : {"lbfgs", "sgd", "adam"}, default="adam"
        "lbfgs" is SciPy's L-BFGS-B over the whole data (float64 iterates, the objective and
        its gradient computed by brevix in float32 with the loss summed in double); "sgd" is
        stochastic gradient descent with momentum; "adam" is scikit-learn's Adam step.

    alpha : float, default=1e-4
        Strength of the L2 penalty on the weights (not the biases), divided by each batch's
        rows or weight sum, as scikit-learn adds it.

    batch_size : int or "auto", default="auto"
        Samples per mini-batch for the stochastic solvers: "auto" is min(200, n_samples); a
        larger int is clipped to n_samples with scikit-learn's warning.

    learning_rate : {"constant", "invscaling", "adaptive"}, default="constant"
        The schedule of "sgd": constant; learning_rate_init / (t_ + 1) ** power_t after every
        pass; or divided by 5 whenever the stopping test fires, until it is at most 1e-6.

    learning_rate_init : float, default=0.001
        The initial learning rate of "sgd" and "adam".

    power_t : float, default=0.5
        The exponent of "invscaling".

    max_iter : int, default=200
        Passes over the data ("sgd", "adam") or iterations ("lbfgs").

    shuffle : bool, default=True
        Shuffle the samples before every pass ("sgd", "adam").

    random_state : int, RandomState instance or None, default=None
        As in scikit-learn: every fit and partial_fit takes check_random_state(random_state),
        and draws from it, in scikit-learn's order, the initial weights and biases, the
        validation split and every pass's shuffle. An int repeats them bit for bit. brevix's
        own generator (brevix.set_seed) is never used.

    tol : float, default=1e-4
        The least improvement of the training loss (or, with early stopping, of the
        validation score) that counts; for "lbfgs" its gradient tolerance.

    verbose : bool, default=False
        Print scikit-learn's progress lines ("Iteration 1, loss = ...") to sys.stdout.

    warm_start : bool, default=False
        Continue from the fitted network, with a new optimizer, as scikit-learn does.

    momentum : float, default=0.9
        Momentum of "sgd".

    nesterovs_momentum : bool, default=True
        Nesterov's momentum for "sgd" when momentum > 0.

    early_stopping : bool, default=False
        Hold out validation_fraction of the data, score it after every pass and stop when it
        does not improve; the parameters of the best-scoring pass are kept.

    validation_fraction : float, default=0.1
        Share of the training data held out for early stopping.

    beta_1 : float, default=0.9
        Adam's decay of its first moment (as float32).

    beta_2 : float, default=0.999
        Adam's decay of its second moment (as float32).

    epsilon : float, default=1e-8
        Adam's term in the denominator, for stability (as float32); an epsilon below float32's
        smallest normal value, 1.1754944e-38, is taken as that value.

    n_iter_no_change : int or np.inf, default=10
        Passes without improvement after which training stops (more than this many in a row).

    max_fun : int, default=15000
        Most objective evaluations of "lbfgs".

    leaky_alpha : float, default=0.01
        Slope below zero of brevix's "leaky_relu".

    l2 : float or None, default=None
        Deprecated: brevix's own penalty, 0.5 * l2 * (the sum of every weight and bias
        squared) per batch, used instead of alpha (with a FutureWarning). Use alpha.
"""

_ATTRIBUTES_DOC = """
    loss_ : float
        The loss of the last pass ("sgd", "adam": its batch losses, penalty included, weighed
        by their rows) or of the solution ("lbfgs").

    loss_curve_ : list of float
        The loss of every pass since the network was built ("sgd", "adam").

    best_loss_ : float or None
        The lowest training loss so far; None with early stopping ("sgd", "adam").

    validation_scores_ : list of float or None
        The validation score after every pass; None without early stopping.

    best_validation_score_ : float or None
        The best validation score; None without early stopping.

    n_iter_ : int
        Passes (or L-BFGS iterations) run by the latest call.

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
        The output activation, which the loss applies: "softmax", "logistic", "identity" or
        "exp".

    n_features_in_ : int
        Number of features seen by fit.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of X when fit was given a data frame with string column names.

    model_ : brevix.Model
        The trained network: DenseLayers with the hidden activation's layer between them. Its
        predict gives the outputs before the output activation.

    network_ : object
        The fitted network with what predict reads besides, in one object that a refit in
        another thread replaces whole: its model, out_activation, dtype and label_binarizer, and
        predict's reading of the network's outputs, activated(values, input_dtype) and
        labels(outputs). brevix_onnx exports from it.
"""


@dataclass(frozen=True)
class _Network:
    """A fitted network with what predicting needs besides. Fits train a copy and put it in
    place, with the rest of the fit's attributes, at the end (see _BaseMLP._fitting)."""

    model: brevix.Model
    out_activation: str
    # The name of the dtype of the data it was fitted on, which scikit-learn's parameters would have:
    # outputs have the wider of it and the input's. A name, so that skops need trust no dtype object.
    dtype: str
    label_binarizer: LabelBinarizer | None = None

    def outputs(self, X: Any) -> npt.NDArray[Any]:
        """The network's outputs for X through the output activation, in the dtype scikit-learn
        computes them in."""
        return self.activated(self.model.predict(_engine_rows(X)), X.dtype)

    def activated(self, values: npt.NDArray[np.float32], input_dtype: npt.DTypeLike) -> npt.NDArray[Any]:
        """The network's raw outputs `values` (overwritten when already of that dtype) through the output
        activation, in the dtype scikit-learn computes them in for input of input_dtype: the wider of
        it and the fit's. brevix_onnx asks it how predict reads a logit."""
        values = values.astype(np.result_type(input_dtype, np.dtype(self.dtype)), copy=False)
        ACTIVATIONS[self.out_activation](values)
        return values

    def labels(self, outputs: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The classes the outputs predict, as scikit-learn's classifier reads them."""
        assert self.label_binarizer is not None
        labels: npt.NDArray[Any] = self.label_binarizer.inverse_transform(
            outputs.ravel() if outputs.shape[1] == 1 else outputs
        )
        return labels

    def dense_layers(self) -> list[brevix.DenseLayer]:
        return [layer for layer in self.model.get_layers() if isinstance(layer, brevix.DenseLayer)]


class _Optimizer:
    """The engine's optimizer with scikit-learn's learning-rate schedules around it: the rate after
    every pass, and what happens when the stopping test fires. `learning_rate` is the current rate,
    in double precision as scikit-learn keeps it; the engine steps with it rounded to float32."""

    def __init__(
        self, engine: brevix.SGD | brevix.Adam, learning_rate_init: float, schedule: str, power_t: float
    ) -> None:
        self.engine = engine
        self.learning_rate_init = learning_rate_init
        self.learning_rate = float(learning_rate_init)
        self.schedule = schedule
        self.power_t = power_t

    def iteration_ends(self, time_step: int) -> None:
        if self.schedule == "invscaling":
            self._set(float(self.learning_rate_init) / (time_step + 1) ** self.power_t)

    def trigger_stopping(self, message: str, verbose: bool) -> bool:
        """Whether training stops; an adaptive rate is divided by 5 instead while it is above 1e-6."""
        if self.schedule != "adaptive":
            if verbose:
                print(message + " Stopping.")
            return True
        if self.learning_rate <= 1e-6:
            if verbose:
                print(message + " Learning rate too small. Stopping.")
            return True
        self._set(self.learning_rate / 5.0)
        if verbose:
            print(message + " Setting learning rate to %f" % self.learning_rate)
        return False

    def _set(self, learning_rate: float) -> None:
        self.learning_rate = learning_rate
        self.engine.set_learning_rate(learning_rate)


def _plain(value: Any, seen: dict[int, tuple[int, Any]]) -> Any:
    """`value` with every brevix object in it replaced by {"brevix": its class's name, "state": its
    pickled state, made plain in turn}, or by {"brevix object": n} when it is the nth met already:
    tuples, lists, numbers, strings and bytes, all types skops trusts. `seen` holds every object
    met, so that none is freed and its id taken by another while the walk goes on."""
    if type(value).__module__ == "brevix":
        if id(value) in seen:
            return {"brevix object": seen[id(value)][0]}
        seen[id(value)] = (len(seen), value)
        _, (cls,), state = value.__reduce_ex__(2)
        return {"brevix": cls.__name__, "state": _plain(state, seen)}
    if isinstance(value, (tuple, list)):
        return type(value)(_plain(item, seen) for item in value)
    return value


def _rebuilt(value: Any, built: list[Any]) -> Any:
    """What _plain made plain, its brevix objects built again, each from its state as unpickling
    builds it (a state that does not fit is refused by the object); `built` gathers them in the
    order they were met."""
    if isinstance(value, (tuple, list)):
        return type(value)(_rebuilt(item, built) for item in value)
    if not isinstance(value, dict):
        return value
    if value.keys() == {"brevix object"}:
        index = value["brevix object"]
        if not isinstance(index, int) or not 0 <= index < len(built):
            raise ValueError(f"estimator state: no brevix object {index!r} was built before it")
        return built[index]
    if value.keys() != {"brevix", "state"}:
        raise ValueError(
            f"estimator state: a brevix object needs the keys brevix and state, got {sorted(value)}"
        )
    cls = getattr(brevix, str(value["brevix"]), None)
    if not (isinstance(cls, type) and cls.__module__ == "brevix" and hasattr(cls, "__setstate__")):
        raise ValueError(f"estimator state: {value['brevix']!r} is no brevix class that a state builds")
    rebuilt = cls.__new__(cls)
    built.append(rebuilt)
    rebuilt.__setstate__(_rebuilt(value["state"], built))
    return rebuilt


def _available_if(check: Callable[[Any], Any]) -> Callable[[_Method], _Method]:
    """scikit-learn's available_if, typed: the method, or AttributeError when check fails."""
    decorator: Callable[[_Method], _Method] = available_if(check)
    return decorator


def _engine_rows(X: Any) -> Any:
    """X (or targets) as the engine reads them: float32 rows, sparse ones made dense. Values beyond
    float32's range become infinite, as they would in scikit-learn's float32 arithmetic."""
    if scipy.sparse.issparse(X):
        X = X.toarray()
    with np.errstate(over="ignore"):
        return np.ascontiguousarray(X, dtype=_F32)


def _read_only(array: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    # Copies of the network's parameters: writing into them would change nothing, so it is refused.
    array.flags.writeable = False
    return array


def _parameters(layers: list[brevix.DenseLayer]) -> tuple[list[Any], list[Any]]:
    """The layers' weights and biases, as scikit-learn's coefs_ and intercepts_."""
    return [layer.get_weights() for layer in layers], [layer.get_bias().ravel() for layer in layers]


def _set_parameters(layers: list[brevix.DenseLayer], coefs: Sequence[Any], intercepts: Sequence[Any]) -> None:
    for layer, weights, bias in zip(layers, coefs, intercepts):
        layer.set_weights(weights)
        layer.set_bias(np.reshape(bias, (1, -1)))


class _BaseMLP(BaseEstimator):  # type: ignore[misc]
    """What both estimators share: scikit-learn's BaseMultilayerPerceptron around brevix."""

    # The notebook view (scikit-learn's estimator_html_repr) links the estimator to brevix's manual
    # page on it, built by MkDocs, and each parameter to its entry there: a text fragment of the
    # parameter's "name : type" line in the docstring, which the page's table holds as name and type.
    _doc_link_module = "brevix_sklearn"
    _doc_link_template = _MANUAL + "{page}/"

    def _doc_link_url_param_generator(self) -> dict[str, str]:
        return {"page": "sklearn"}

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

    loss: str

    # Set by fit and partial_fit.
    model_: brevix.Model
    _network: _Network
    _optimizer: _Optimizer
    _architecture: tuple[Any, ...]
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

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    @property
    def network_(self) -> _Network:
        """The fitted network with what predict reads besides (see the class's attributes)."""
        try:
            return self._network
        except AttributeError:
            raise AttributeError(f"this {type(self).__name__} is not fitted yet") from None

    def __getstate__(self) -> dict[str, Any]:
        """The attributes, the fitted network and its optimizer made plain (see _plain): skops then
        needs only the estimator's class trusted."""
        state = dict(super().__getstate__())
        network = state.pop("_network", None)
        if network is None:
            return state
        del state["model_"]
        optimizer = state.pop("_optimizer", None)
        seen: dict[int, tuple[int, Any]] = {}
        state["_network"] = {
            "model": _plain(network.model, seen),
            "out_activation": network.out_activation,
            "dtype": network.dtype,
            "label_binarizer": network.label_binarizer,
            "optimizer": None
            if optimizer is None
            else {**vars(optimizer), "engine": _plain(optimizer.engine, seen)},
        }
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        network = state.get("_network")
        if isinstance(network, dict):
            state = {name: value for name, value in state.items() if name != "_network"}
        super().__setstate__(state)
        if isinstance(network, dict):
            self._restore_network(network)
        elif "model_" in state and "_network" not in state:
            self._upgrade_from_softmax_only_version()

    def _restore_network(self, plain: dict[str, Any]) -> None:
        """The fitted network and optimizer from the plain form __getstate__ gives them."""
        if plain.keys() != {"model", "out_activation", "dtype", "label_binarizer", "optimizer"}:
            raise ValueError(f"{type(self).__name__} state: the network has the keys {sorted(plain)}")
        built: list[Any] = []
        model = _rebuilt(plain["model"], built)
        if not isinstance(model, brevix.Model):
            raise ValueError(
                f"{type(self).__name__} state: the network is a {type(model).__name__}, not a Model"
            )
        self._network = _Network(model, plain["out_activation"], plain["dtype"], plain["label_binarizer"])
        self.model_ = model
        if plain["optimizer"] is not None:
            settings = dict(plain["optimizer"])
            optimizer = _Optimizer.__new__(_Optimizer)
            if settings.keys() != {"engine", "learning_rate_init", "learning_rate", "schedule", "power_t"}:
                raise ValueError(
                    f"{type(self).__name__} state: the optimizer has the keys {sorted(settings)}"
                )
            settings["engine"] = _rebuilt(settings["engine"], built)
            if not isinstance(settings["engine"], brevix.Optimizer):
                raise ValueError(f"{type(self).__name__} state: the optimizer is no brevix.Optimizer")
            vars(optimizer).update(settings)
            self._optimizer = optimizer

    def _upgrade_from_softmax_only_version(self) -> None:
        """An estimator pickled before every parameter was honoured: its network (softmax outputs
        for every classifier, two for two classes; float64 outputs) is kept as it was trained, and
        given what predicting and continuing need now."""
        binarizer = LabelBinarizer().fit(self.classes_) if is_classifier(self) else None
        if binarizer is not None:
            self._label_binarizer = binarizer
        self._network = _Network(self.model_, self.out_activation_, "float64", binarizer)
        self._no_improvement_count = 0
        self._best_coefs, self._best_intercepts = _parameters(self._network.dense_layers())
        for stale in ("_dense_layers", "_compiled_as"):
            self.__dict__.pop(stale, None)

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None) -> Any:
        """Trains on X and y: a new network, or with warm_start the fitted one; returns self."""
        self._validate_params()
        with self._fitting() as draft:
            draft._fit(X, y, sample_weight, incremental=False)
        return self

    def _check_solver(self) -> bool:
        if self.solver not in _STOCHASTIC_SOLVERS:
            raise AttributeError(
                f"partial_fit is only available for stochastic optimizers. {self.solver} is not stochastic."
            )
        return True

    # Fitting: scikit-learn's _fit, _initialize, _fit_stochastic and _fit_lbfgs

    def _fit(self, X: Any, y: Any, sample_weight: Any, *, incremental: bool) -> None:
        """Trains the draft that _fitting made, never the estimator in use."""
        hidden_layer_sizes = self._hidden_layer_sizes()
        first_pass = not hasattr(self, "_network") or (not self.warm_start and not incremental)
        X, y = self._validate_input(X, y, incremental, reset=first_pass)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X)
        if y.ndim == 1:
            y = y.reshape((-1, 1))
        self.n_outputs_ = y.shape[1]
        layer_units = [X.shape[1], *hidden_layer_sizes, self.n_outputs_]
        self._check_engine_limits(layer_units)
        self._random_state = check_random_state(self.random_state)
        if first_pass:
            network = self._initialize(y, layer_units, X.dtype)
        else:
            network = self._continued_network(layer_units, incremental)
        X_rows, targets = _engine_rows(X), _engine_rows(y)
        if self.solver in _STOCHASTIC_SOLVERS:
            self._fit_stochastic(network, X_rows, targets, y, sample_weight, incremental)
        else:
            self._fit_lbfgs(network, X_rows, targets, sample_weight)
        coefs, intercepts = _parameters(network.dense_layers())
        if not all(np.isfinite(p).all() for p in itertools.chain(coefs, intercepts)):
            raise ValueError(
                "Solver produced non-finite parameter weights. The input data may contain large "
                "values and need to be preprocessed."
            )
        self.coefs_ = [_read_only(weights) for weights in coefs]
        self.intercepts_ = [_read_only(bias) for bias in intercepts]
        self.model_ = network.model
        self._network = network

    @contextlib.contextmanager
    def _fitting(self) -> Iterator[Any]:
        """A copy of the estimator for a fit to change, put in place of the estimator's attributes
        whole, in one step, once the fit succeeds: a predict in another thread meanwhile sees the
        previous fit or the new one whole (network, widths and classes), and a fit that fails, by an
        error or for want of memory, leaves every attribute of the previous fit as it was. (An
        interrupt between passes ends training as scikit-learn's does, keeping the passes run.)"""
        draft = self._fitted()
        yield draft
        self.__dict__ = draft.__dict__

    def _fitted(self) -> Any:
        """The estimator as its latest fit left it: a copy of its attributes taken in one step, which
        a refit in another thread replaces whole but never changes (see _fitting). An object of its
        own, so that scikit-learn's checks can read it as they read the estimator."""
        fitted = object.__new__(type(self))
        fitted.__dict__ = self.__dict__.copy()
        return fitted

    def __sklearn_is_fitted__(self) -> bool:
        return "_network" in self.__dict__

    def _hidden_layer_sizes(self) -> list[int]:
        sizes: Any = self.hidden_layer_sizes  # an int or any array-like; its elements are checked here
        listed = list(sizes) if hasattr(sizes, "__iter__") else [sizes]
        if np.any(np.array(listed) <= 0):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {listed}.")
        if not all(isinstance(size, Integral) and not isinstance(size, bool) for size in listed):
            raise ValueError(f"hidden_layer_sizes must hold integers, got {listed}.")
        return [int(size) for size in listed]

    def _check_engine_limits(self, layer_units: list[int]) -> None:
        """Refuses layers beyond the engine's sizes before anything is drawn or built."""
        for n_in, n_out in itertools.pairwise(layer_units):
            if n_out > _INT32_MAX or n_in * n_out > _INT32_MAX:
                raise ValueError(
                    f"hidden_layer_sizes={self.hidden_layer_sizes!r} is beyond brevix: a layer holds at "
                    f"most {_INT32_MAX} weights, and {n_in} inputs x {n_out} outputs are more."
                )

    def _initialize(self, y: Any, layer_units: list[int], dtype: np.dtype[Any]) -> _Network:
        """A new network, its initial weights and biases drawn as scikit-learn draws them, and the
        attributes a first fit starts from."""
        self.n_iter_ = 0
        self.t_ = 0
        self.n_layers_ = len(layer_units)
        self.out_activation_ = self._output_activation()
        self._architecture = self._asked_architecture(layer_units)
        model = brevix.Model()
        for index, (fan_in, fan_out) in enumerate(itertools.pairwise(layer_units)):
            hidden = self._hidden_activation_layer() if index > 0 else None
            if hidden is not None:
                model.add(hidden)
            weights, bias = self._init_coef(fan_in, fan_out, dtype)
            model.add(brevix.DenseLayer.from_parameters(weights, bias.reshape(1, -1)))
        network = _Network(
            model, self.out_activation_, np.dtype(dtype).name, getattr(self, "_label_binarizer", None)
        )
        self._best_coefs, self._best_intercepts = _parameters(network.dense_layers())
        if self.solver in _STOCHASTIC_SOLVERS:
            self._start_records()
        return network

    def _start_records(self) -> None:
        """The records of the stochastic solvers, as a first fit starts them."""
        self.loss_curve_ = []
        self._no_improvement_count = 0
        if self.early_stopping:
            self.validation_scores_ = []
            self.best_validation_score_ = -np.inf
            self.best_loss_ = None
        else:
            self.best_loss_ = np.inf
            self.validation_scores_ = None
            self.best_validation_score_ = None

    def _init_coef(self, fan_in: int, fan_out: int, dtype: np.dtype[Any]) -> tuple[Any, Any]:
        # Glorot's initialisation, as scikit-learn draws it: weights, then biases, uniform in
        # +-sqrt(factor / (fan_in + fan_out)), in the data's dtype (then float32 for brevix).
        factor = 2.0 if self.activation == "logistic" else 6.0
        init_bound = np.sqrt(factor / (fan_in + fan_out))
        coef_init = self._random_state.uniform(-init_bound, init_bound, (fan_in, fan_out))
        intercept_init = self._random_state.uniform(-init_bound, init_bound, fan_out)
        return coef_init.astype(dtype, copy=False), intercept_init.astype(dtype, copy=False)

    def _hidden_activation_layer(self) -> brevix.Layer | None:
        if self.activation == "identity":
            return None
        if self.activation == "leaky_relu":
            return brevix.LeakyReLULayer(alpha=float(self.leaky_alpha))
        if self.activation == "logistic":
            return brevix.SigmoidLayer()
        return brevix.TanhLayer() if self.activation == "tanh" else brevix.ReLULayer()

    def _asked_architecture(self, layer_units: list[int]) -> tuple[Any, ...]:
        return (tuple(layer_units), self.activation, float(self.leaky_alpha))

    def _continued_network(self, layer_units: list[int], incremental: bool) -> _Network:
        """A copy of the fitted network to train on, with the optimizer that goes with it. The
        network's shape and activation are its own: other ones are refused."""
        asked = self._asked_architecture(layer_units)
        fitted = self._architecture
        if asked[:2] != fitted[:2] or (self.activation == "leaky_relu" and asked[2] != fitted[2]):
            raise ValueError(
                f"{'partial_fit' if incremental else 'warm_start'} can only continue a network of the "
                f"same architecture: the fitted one has layer widths {list(self._architecture[0])} and "
                f"activation {self._architecture[1]!r}, the parameters and data ask for {layer_units} "
                f"and {self.activation!r}. Fit afresh (warm_start=False) to change it."
            )
        model, optimizer = copy.deepcopy((self.model_, getattr(self, "_optimizer", None)))
        if optimizer is not None:
            self._optimizer = optimizer
        # Continued training predicts with the estimator's current label binarizer.
        return _Network(
            model, self.out_activation_, self._network.dtype, getattr(self, "_label_binarizer", None)
        )

    def _loss(self) -> brevix.Loss:
        return _LOSSES[self.out_activation_]()

    def _regularizer(self) -> brevix.Regularizer | None:
        if self.l2 is not None:
            warnings.warn(
                "l2 is deprecated and will be removed: it sets brevix's own penalty on every weight and "
                "bias, in place of alpha. Use alpha, scikit-learn's penalty.",
                FutureWarning,
            )
            return brevix.L2Regularizer(l2=float(self.l2)) if self.l2 > 0 else None
        return brevix.L2Regularizer(l2=float(self.alpha), per_sample=True) if self.alpha > 0 else None

    def _new_optimizer(self) -> _Optimizer:
        if self.solver == "sgd":
            engine: brevix.SGD | brevix.Adam = brevix.SGD(
                float(self.learning_rate_init),
                momentum=float(self.momentum),
                nesterov=bool(self.nesterovs_momentum),
            )
            schedule = self.learning_rate
        else:
            engine = brevix.Adam(
                float(self.learning_rate_init),
                beta_1=float(self.beta_1),
                beta_2=float(self.beta_2),
                epsilon=max(float(self.epsilon), _SMALLEST_EPSILON),
                combined_step=True,
            )
            schedule = "constant"  # Adam has no schedule
        return _Optimizer(engine, self.learning_rate_init, schedule, self.power_t)

    def _batch_size(self, n_samples: int) -> int:
        if self.batch_size == "auto":
            return min(200, n_samples)
        if self.batch_size > n_samples:
            warnings.warn(
                "Got `batch_size` less than 1 or larger than sample size. It is going to be clipped",
                UserWarning,
            )
        return int(np.clip(self.batch_size, 1, n_samples))

    def _fit_stochastic(
        self, network: _Network, X: Any, targets: Any, y: Any, sample_weight: Any, incremental: bool
    ) -> None:
        """One engine fit per pass, in the order scikit-learn's stream gives, with its stopping test."""
        model = network.model
        if not incremental or not hasattr(self, "_optimizer"):
            self._optimizer = self._new_optimizer()
            model.compile(self._optimizer.engine, self._loss(), self._regularizer())
        else:
            model.set_regularizer(self._regularizer())  # alpha is read afresh, as scikit-learn reads it
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        early_stopping = self.early_stopping
        if early_stopping:
            # scikit-learn stratifies only the one-output (binary) classifier's split.
            stratify = y if is_classifier(self) and self.n_outputs_ == 1 else None
            train, validation = train_test_split(
                np.arange(X.shape[0]),
                random_state=self._random_state,
                test_size=self.validation_fraction,
                stratify=stratify,
            )
            if validation.shape[0] < 2:
                raise ValueError(
                    "The validation set is too small. Increase 'validation_fraction' or the size of your "
                    "dataset."
                )
            X_train, targets_train, X_val, y_val = X[train], targets[train], X[validation], y[validation]
            if is_classifier(self):
                y_val = self._label_binarizer.inverse_transform(y_val)
            weights_train = weights_val = None
            if sample_weight is not None:
                weights_train, weights_val = sample_weight[train], sample_weight[validation]
        else:
            X_train, targets_train, weights_train = X, targets, sample_weight
            X_val = y_val = weights_val = None
        if not hasattr(self, "loss_curve_") or (self.validation_scores_ is None) == early_stopping:
            # Continuing after an L-BFGS fit, or with early stopping switched: scikit-learn fails
            # here; brevix starts the records afresh.
            self._start_records()
        # Appended to below: copies, so a fit that fails leaves the previous records as they were.
        self.loss_curve_ = list(self.loss_curve_)
        if self.validation_scores_ is not None:
            self.validation_scores_ = list(self.validation_scores_)

        n_samples = X_train.shape[0]
        sample_idx = np.arange(n_samples, dtype=int)
        batch_size = self._batch_size(n_samples)
        try:
            self.n_iter_ = 0
            for _ in range(self.max_iter):
                if self.shuffle:
                    sample_idx = shuffle(sample_idx, random_state=self._random_state)
                model.fit(
                    X_train,
                    targets_train,
                    1,
                    batch_size=batch_size,
                    verbose=False,
                    shuffle=False,
                    order=sample_idx if self.shuffle else None,
                    sample_weight=weights_train,
                )
                self.n_iter_ += 1
                self.loss_ = model.epoch_losses(per_sample=True)[0]
                self.t_ += n_samples
                self.loss_curve_.append(self.loss_)
                if self.verbose:
                    print("Iteration %d, loss = %.8f" % (self.n_iter_, self.loss_))
                self._update_no_improvement_count(network, X_val, y_val, weights_val)
                self._optimizer.iteration_ends(self.t_)
                if self._no_improvement_count > self.n_iter_no_change:
                    measured = "Validation score" if early_stopping else "Training loss"
                    message = (
                        f"{measured} did not improve more than tol={self.tol:f} for "
                        f"{self.n_iter_no_change} consecutive epochs."
                    )
                    if self._optimizer.trigger_stopping(message, self.verbose):
                        break
                    self._no_improvement_count = 0
                if incremental:
                    break
                if self.n_iter_ == self.max_iter:
                    warnings.warn(
                        f"Stochastic Optimizer: Maximum iterations ({self.max_iter}) reached and the "
                        "optimization hasn't converged yet.",
                        ConvergenceWarning,
                    )
        except KeyboardInterrupt:
            warnings.warn("Training interrupted by user.")
        if early_stopping:
            _set_parameters(network.dense_layers(), self._best_coefs, self._best_intercepts)

    def _update_no_improvement_count(
        self, network: _Network, X_val: Any, y_val: Any, weights_val: Any
    ) -> None:
        """scikit-learn's stopping test, the one place it lives: a pass that does not beat the best
        validation score by tol, or does not bring the training loss tol below the best, counts."""
        if X_val is not None:
            assert self.validation_scores_ is not None and self.best_validation_score_ is not None
            score = self._score(network, X_val, y_val, weights_val)
            self.validation_scores_.append(score)
            if self.verbose:
                print("Validation score: %f" % score)
            if score < self.best_validation_score_ + self.tol:
                self._no_improvement_count += 1
            else:
                self._no_improvement_count = 0
            if score > self.best_validation_score_:
                self.best_validation_score_ = score
                self._best_coefs, self._best_intercepts = _parameters(network.dense_layers())
        else:
            assert self.best_loss_ is not None
            if self.loss_curve_[-1] > self.best_loss_ - self.tol:
                self._no_improvement_count += 1
            else:
                self._no_improvement_count = 0
            if self.loss_curve_[-1] < self.best_loss_:
                self.best_loss_ = self.loss_curve_[-1]

    def _score(self, network: _Network, X: Any, y: Any, sample_weight: Any) -> float:
        """scikit-learn's score of the network's predictions; NaN when they are not all finite."""
        predicted = self._predictions(network, network.outputs(X))
        if np.issubdtype(predicted.dtype, np.floating) and not np.isfinite(predicted).all():
            return np.nan
        return float(self._score_function(y, predicted, sample_weight=sample_weight))

    def _fit_lbfgs(self, network: _Network, X: Any, targets: Any, sample_weight: Any) -> None:
        """SciPy's L-BFGS-B over the parameters packed as scikit-learn packs them (every layer's
        weights, then every layer's biases), with brevix's objective and gradient."""
        model, layers = network.model, network.dense_layers()
        # The objective needs a compiled model; this optimizer never steps, and the network no
        # longer goes with an earlier one.
        model.compile(brevix.SGD(), self._loss(), self._regularizer())
        self.__dict__.pop("_optimizer", None)
        coefs, intercepts = _parameters(layers)
        shapes = [weights.shape for weights in coefs] + [bias.shape for bias in intercepts]
        bounds = np.cumsum([0] + [int(np.prod(shape)) for shape in shapes])

        def unpack(packed: npt.NDArray[np.float64]) -> None:
            parts = [
                packed[start:end].reshape(shape) for start, end, shape in zip(bounds, bounds[1:], shapes)
            ]
            _set_parameters(layers, parts[: len(layers)], parts[len(layers) :])

        def loss_and_gradient(packed: npt.NDArray[np.float64]) -> tuple[float, npt.NDArray[np.float64]]:
            unpack(packed)
            loss, gradients = model.loss_and_gradients(X, targets, sample_weight)
            weights = [w for _, w, _ in gradients]
            biases = [b for _, _, b in gradients]
            return loss, np.concatenate([g.ravel() for g in weights + biases]).astype(np.float64)

        iprint = 1 if self.verbose is True or self.verbose >= 1 else -1
        # L-BFGS-B's vector arithmetic goes through BLAS, whose sums split over its threads, and
        # worker processes (joblib's, Dask's) limit those threads: on one thread a seeded fit gives
        # the same bits on any thread count and in any process.
        with threadpool_limits(limits=1, user_api="blas"):
            result = scipy.optimize.minimize(
                loss_and_gradient,
                np.concatenate([p.ravel() for p in coefs + intercepts]).astype(np.float64),
                method="L-BFGS-B",
                jac=True,
                options={
                    "maxfun": self.max_fun,
                    "maxiter": self.max_iter,
                    "gtol": self.tol,
                    **_get_additional_lbfgs_options_dict("iprint", iprint),
                },
            )
        self.n_iter_ = _check_optimize_result("lbfgs", result, self.max_iter)
        self.loss_ = result.fun
        unpack(result.x)

    # Per estimator

    def _output_activation(self) -> str:
        raise NotImplementedError

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        raise NotImplementedError

    def _predictions(self, network: _Network, outputs: Any) -> Any:
        """What predict returns for these outputs."""
        raise NotImplementedError

    _score_function: ClassVar[Any]

    def _forward(self, X: npt.ArrayLike) -> tuple[_Network, npt.NDArray[Any]]:
        """The fitted network and its outputs for X, after scikit-learn's checks of X against the
        widths of the fit that network belongs to."""
        fitted = self._fitted()
        check_is_fitted(fitted)
        X_checked = validate_data(fitted, X, accept_sparse=["csr", "csc"], reset=False)
        return fitted._network, fitted._network.outputs(X_checked)


class MLPClassifier(ClassifierMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron classifier trained by brevix, with scikit-learn's interface.

    Dense layers with the hidden activation between them, trained on scikit-learn's log loss:
    a softmax output for several classes, one logistic output for two classes (and for one),
    one logistic output per label for multilabel targets.

    Parameters
    ----------{_PARAMETERS_DOC}
    class_weight : dict, "balanced" or None, default=None
        brevix's own: weights of the classes, multiplying the sample weights, as scikit-learn's
        other classifiers mean them ({{label: weight}}, or "balanced": n_samples / (n_classes *
        count of the class) over the y given to fit); None weighs every class 1. partial_fit
        takes a dict only, "balanced" needing all of y at once.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels; column i of predict_proba belongs to classes_[i].
{_ATTRIBUTES_DOC}"""

    _label_binarizer: LabelBinarizer
    classes_: npt.NDArray[Any]

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_BaseMLP._parameter_constraints,
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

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
        class_weight: dict[Any, float] | Literal["balanced"] | None = None,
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
        self.class_weight = class_weight

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> MLPClassifier:
        """Trains on X and the labels y: a new network, or with warm_start the fitted one; returns self."""
        fitted: MLPClassifier = super().fit(
            X, y, self._with_class_weights(y, sample_weight, incremental=False)
        )
        return fitted

    def _with_class_weights(self, y: Any, sample_weight: Any, incremental: bool) -> Any:
        """The sample weights times the weights of the rows' classes; as given without class_weight."""
        if getattr(self, "class_weight", None) is None:  # pickled before class_weight existed
            return sample_weight
        if incremental and self.class_weight == "balanced":
            raise ValueError(
                "class_weight='balanced' weighs the classes by their counts in all of y, which "
                "partial_fit does not see; give class_weight as a dict {label: weight}"
            )
        labels = np.asarray(y)
        if isinstance(self.class_weight, dict):
            unknown = sorted(set(self.class_weight) - set(np.unique(labels).tolist()), key=str)
            if unknown and not incremental:
                raise ValueError(f"class_weight names classes that y does not hold: {unknown}")
        per_class = compute_sample_weight(self.class_weight, labels)
        if sample_weight is None:
            return per_class
        return _check_sample_weight(sample_weight, np.empty((len(per_class), 0))) * per_class

    @_available_if(lambda estimator: estimator._check_solver())
    def partial_fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        classes: npt.ArrayLike | None = None,
    ) -> MLPClassifier:
        """One pass over X and y ("sgd", "adam"); the first call builds the network and needs `classes`."""
        self._validate_params()
        with self._fitting() as draft:
            if _check_partial_fit_first_call(draft, classes):
                draft._label_binarizer = LabelBinarizer()
                if type_of_target(y).startswith("multilabel"):
                    draft._label_binarizer.fit(y)
                else:
                    draft._label_binarizer.fit(classes)
            draft._fit(X, y, draft._with_class_weights(y, sample_weight, incremental=True), incremental=True)
        return self

    def _output_activation(self) -> str:
        return "softmax" if self._label_binarizer.y_type_ == "multiclass" else "logistic"

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse=["csr", "csc"],
            multi_output=True,
            dtype=(np.float64, np.float32),
            reset=reset,
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if not hasattr(self, "classes_") or (not self.warm_start and not incremental):
            self._label_binarizer = LabelBinarizer()
            self._label_binarizer.fit(y)
            self.classes_ = self._label_binarizer.classes_
        else:
            classes = unique_labels(y)
            if self.warm_start:
                if set(classes) != set(self.classes_):
                    raise ValueError(
                        "warm_start can only be used where `y` has the same classes as in the previous "
                        f"call to fit. Previously got {self.classes_}, `y` has {classes}"
                    )
            elif len(np.setdiff1d(classes, self.classes_, assume_unique=True)):
                raise ValueError(
                    f"`y` has classes not in `self.classes_`. `self.classes_` has {self.classes_}. "
                    f"'y' has {classes}."
                )
        y = self._label_binarizer.transform(y).astype(bool)
        if not reset and self.out_activation_ == "softmax" and y.ndim == 2 and y.shape[1] == 1:
            # A network of the softmax-only version has two outputs for two classes, and keeps them.
            y = np.hstack([~y, y])
        return X, y

    _score_function = staticmethod(accuracy_score)

    def _predictions(self, network: _Network, outputs: Any) -> Any:
        return network.labels(outputs)

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The predicted class of each row of X (for multilabel targets, a row of 0/1 per label)."""
        labels: npt.NDArray[Any] = self._predictions(*self._forward(X))
        return labels

    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The probability of each class, in classes_ order, one row per sample of X: float32 for
        float32 X (from a fit on float32 data), float64 otherwise, as scikit-learn gives them."""
        _, outputs = self._forward(X)
        if outputs.shape[1] == 1:
            probability = outputs.ravel()
            binary: npt.NDArray[Any] = np.vstack([1 - probability, probability]).T
            return binary
        return outputs

    def predict_log_proba(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The logarithm of predict_proba."""
        probabilities = self.predict_proba(X)
        logarithms: npt.NDArray[Any] = np.log(probabilities, out=probabilities)
        return logarithms

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class MLPRegressor(RegressorMixin, _BaseMLP):  # type: ignore[misc]
    __doc__ = f"""Multi-layer perceptron regressor trained by brevix, with scikit-learn's interface.

    Dense layers with the hidden activation between them and a linear output, trained on
    scikit-learn's half squared error, or with loss="poisson" on half the Poisson deviance of
    exponential outputs. One output predicts a 1-D array.

    Parameters
    ----------
    loss : {{"squared_error", "poisson"}}, default="squared_error"
        The loss: "poisson" needs y >= 0 and predicts exp of the network's output.
{_PARAMETERS_DOC}
    Attributes
    ----------{_ATTRIBUTES_DOC}"""

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_BaseMLP._parameter_constraints,
        "loss": [StrOptions({"squared_error", "poisson"})],
    }

    def __init__(
        self,
        loss: Literal["squared_error", "poisson"] = "squared_error",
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

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> MLPRegressor:
        """Trains on X and the targets y: a new network, or with warm_start the fitted one; returns self."""
        fitted: MLPRegressor = super().fit(X, y, sample_weight)
        return fitted

    # As in scikit-learn 1.9, whose check here is the method itself, always true: partial_fit is
    # there for every solver, and with "lbfgs" runs a whole L-BFGS fit from the current network.
    @_available_if(lambda estimator: estimator._check_solver)
    def partial_fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> MLPRegressor:
        """One pass over X and y; the first call builds the network."""
        self._validate_params()
        with self._fitting() as draft:
            draft._fit(X, y, sample_weight, incremental=True)
        return self

    def _output_activation(self) -> str:
        return "exp" if self.loss == "poisson" else "identity"

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse=["csr", "csc"],
            multi_output=True,
            y_numeric=True,
            dtype=(np.float64, np.float32),
            reset=reset,
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        return X, y

    _score_function = staticmethod(r2_score)

    def _predictions(self, network: _Network, outputs: Any) -> Any:
        return outputs.ravel() if outputs.shape[1] == 1 else outputs

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The predicted values for each row of X, 1-D for one output: float32 for float32 X (from a
        fit on float32 data), float64 otherwise, as scikit-learn gives them."""
        values: npt.NDArray[Any] = self._predictions(*self._forward(X))
        return values
