"""Data and comparisons shared by the tests of brevix_sklearn against scikit-learn's own MLPs."""

import copyreg
import pickle

import brevix
import numpy as np
from brevix_sklearn import MLPClassifier, MLPRegressor
from sklearn.datasets import load_digits, make_regression
from sklearn.neural_network import MLPClassifier as ScikitLearnMLPClassifier
from sklearn.neural_network import MLPRegressor as ScikitLearnMLPRegressor

f32 = np.float32

# After ten passes of float32 training, brevix's run and scikit-learn's agree to these bounds: each
# pass loss within LOSS_RTOL of scikit-learn's, each weight and bias within PARAMETER_SCALE of the
# largest magnitude in its array. Measured: 4e-6 and 6e-6 at most over every solver, activation
# and loss (the differences are float32 roundings in another summation order).
LOSS_RTOL = 1e-5
PARAMETER_SCALE = 2e-5


def digits(rows=300):
    X, y = load_digits(return_X_y=True)
    return (X[:rows] / 16).astype(f32), y[:rows]


def regression(rows=200):
    X, y = make_regression(n_samples=rows, n_features=8, noise=1.0, random_state=0)
    return X.astype(f32), (y / y.std()).astype(f32)


def task(kind):
    """(brevix's estimator class, scikit-learn's, X, y, the loss parameter) of each kind of target."""
    X, labels = digits()
    X_regression, values = regression()
    tasks = {
        "multiclass": (X, labels),
        "binary": (X, labels > 4),
        "multilabel": (X, np.c_[labels > 4, labels % 2 == 0, labels == 3].astype(int)),
        "squared_error": (X_regression, values),
        "poisson": (X_regression, np.exp(values / 2).astype(f32)),
    }
    data = tasks[kind]
    if kind in ("squared_error", "poisson"):
        return MLPRegressor, ScikitLearnMLPRegressor, *data, {"loss": kind}
    return MLPClassifier, ScikitLearnMLPClassifier, *data, {}


def spread(ours, theirs):
    """The largest difference between two arrays, over the largest magnitude of the second."""
    return float(np.max(np.abs(np.asarray(ours, np.float64) - theirs)) / np.max(np.abs(theirs)))


def assert_trains_as_scikit_learn(ours, theirs):
    """The stochastic solvers' records and parameters of two fitted estimators agree."""
    assert (ours.n_iter_, ours.t_, ours.n_layers_, ours.n_outputs_, ours.out_activation_) == (
        theirs.n_iter_,
        theirs.t_,
        theirs.n_layers_,
        theirs.n_outputs_,
        theirs.out_activation_,
    )
    # A loss far below the first is a difference of larger terms: its precision is the first's.
    np.testing.assert_allclose(
        ours.loss_curve_, theirs.loss_curve_, rtol=LOSS_RTOL, atol=LOSS_RTOL * theirs.loss_curve_[0]
    )
    for mine, reference in zip(
        ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_, strict=True
    ):
        assert mine.shape == reference.shape
        assert spread(mine, reference) <= PARAMETER_SCALE
    if theirs.validation_scores_ is None:
        assert ours.validation_scores_ is None and ours.best_validation_score_ is None
        np.testing.assert_allclose(
            ours.best_loss_, theirs.best_loss_, rtol=LOSS_RTOL, atol=LOSS_RTOL * theirs.loss_curve_[0]
        )
    else:
        # Accuracies, or R2 scores (1 minus a ratio, so near 0 only as precise as near 1).
        np.testing.assert_allclose(ours.validation_scores_, theirs.validation_scores_, rtol=1e-5, atol=1e-5)
        assert ours.best_loss_ is None


def softmax_only_pickle(X, labels):
    """A two-class classifier as the version before every parameter was honoured pickled it: two
    softmax outputs, brevix's own initialisation and objective, no label binarizer."""
    classes = np.unique(labels)
    brevix.set_seed(0)
    layers = [brevix.DenseLayer(X.shape[1], 4), brevix.ReLULayer(), brevix.DenseLayer(4, 2)]
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    model.compile(brevix.Adam(), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(l2=1e-4 / 32))
    model.fit(X, (labels[:, None] == classes).astype(f32), 3, batch_size=32, verbose=False)
    dense = [layers[0], layers[2]]
    old = MLPClassifier.__new__(MLPClassifier)
    old.__dict__.update(MLPClassifier((4,), max_iter=3, batch_size=32).get_params())
    old.__dict__.update(
        n_features_in_=X.shape[1],
        classes_=classes,
        loss_=model.epoch_losses()[-1],
        loss_curve_=model.epoch_losses(),
        best_loss_=min(model.epoch_losses()),
        validation_scores_=None,
        best_validation_score_=None,
        t_=3 * len(X),
        coefs_=[layer.get_weights() for layer in dense],
        intercepts_=[layer.get_bias().ravel() for layer in dense],
        model_=model,
        _dense_layers=dense,
        _architecture=((X.shape[1], 4, 2), "relu", 0.01),
        _compiled_as=("adam", f32(0.001), f32(1e-4 / 32)),
        n_iter_=3,
        n_layers_=3,
        n_outputs_=2,
        out_activation_="softmax",
    )
    return pickle.dumps(old)


def object_state_pickle(estimator):
    """A fitted estimator as the version before the plain network state pickled it: its attributes
    as they are, the network, its model and its optimizer as brevix objects."""

    class AsBefore:
        # Unpickled as that version's pickles are: a new object of the class given the state.
        def __reduce__(self):
            return copyreg._reconstructor, (type(estimator), object, None), dict(vars(estimator))

    return pickle.dumps(AsBefore())
