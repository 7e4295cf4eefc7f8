"""Refused calls: their exact types and messages, which check speaks first when several
fail, and nothing changed."""

import brevix
import numpy as np
import pytest


def model_4_to_2(loss=None):
    brevix.set_seed(2)
    model = brevix.Model()
    model.add(brevix.DenseLayer(4, 3))
    model.add(brevix.ReLULayer())
    dense = brevix.DenseLayer(3, 2)
    model.add(dense)
    model.compile(brevix.Adam(0.1), loss or brevix.MSELoss(), brevix.L2Regularizer(0.1))
    return model, dense


NOT_COMPILED = r"^Model must be compiled before fitting\.$"
ROWS_DIFFER = r"^Number of samples in X and y must match\.$"
BATCH_TOO_SMALL = r"^batch_size must be at least 1$"
WRONG_WIDTH = r"^X has \d+ features but layer 1, DenseLayer\(4, 3\), takes 4: the data does not fit"
WRONG_TARGET = r"^the target's shape"
NO_CLASSES = r"^a softmax needs at least one class, got a 10x0 prediction$"


def rows(n, cols):
    return np.linspace(-1.0, 1.0, n * cols, dtype=np.float32).reshape(n, cols)


@pytest.mark.parametrize(
    "optimizer, loss",
    [(None, brevix.MSELoss()), (brevix.SGD(), None), (None, None)],
    ids=["no-optimizer", "no-loss", "neither"],
)
def test_compile_needs_optimizer_and_loss(optimizer, loss):
    with pytest.raises(ValueError, match=r"^Optimizer and loss function must be provided\.$"):
        brevix.Model().compile(optimizer, loss)


def test_failed_compile_keeps_model_uncompiled():
    model = brevix.Model()
    with pytest.raises(ValueError):
        model.compile(brevix.SGD(), None)
    with pytest.raises(RuntimeError, match=NOT_COMPILED):
        model.fit(rows(4, 2), rows(4, 2), epochs=1, verbose=False)


def uncompiled_4_to_2():
    model = brevix.Model()
    model.add(brevix.DenseLayer(4, 2))
    return model


def compiled_4_to_2():
    return model_4_to_2()[0]


def softmax_without_classes():
    model = brevix.Model()
    model.add(brevix.DenseLayer(4, 0))
    model.compile(brevix.SGD(), brevix.SoftmaxCrossEntropyLoss())
    return model


# fit's checks from first to last: converting the arrays, compile, the rows of X and
# y, batch_size, X's width, y's shape, a softmax's classes. Each case fails one check
# and every later one it can, and must hear of the first.
FIRST_FAILED_CHECK = {
    "3-d-x-before-compile": (uncompiled_4_to_2, np.zeros((10, 4, 1)), rows(9, 2), 0, TypeError, None),
    "text-y-before-compile": (uncompiled_4_to_2, rows(10, 4), np.full((9, 3), "x"), 0, TypeError, None),
    "compile-before-rows": (uncompiled_4_to_2, rows(10, 4), rows(9, 2), 0, RuntimeError, NOT_COMPILED),
    "compile-before-batch": (uncompiled_4_to_2, rows(10, 4), rows(10, 2), 0, RuntimeError, NOT_COMPILED),
    "rows-before-batch": (compiled_4_to_2, rows(10, 5), rows(9, 3), 0, ValueError, ROWS_DIFFER),
    "batch-before-width": (compiled_4_to_2, rows(10, 5), rows(10, 3), 0, ValueError, BATCH_TOO_SMALL),
    "width-before-target": (compiled_4_to_2, rows(10, 5), rows(10, 3), 4, ValueError, WRONG_WIDTH),
    "target-before-classes": (softmax_without_classes, rows(10, 4), rows(10, 1), 4, ValueError, WRONG_TARGET),
    "classes": (softmax_without_classes, rows(10, 4), rows(10, 0), 4, ValueError, NO_CLASSES),
}


@pytest.mark.parametrize(
    "make, X, y, batch_size, error, message", FIRST_FAILED_CHECK.values(), ids=FIRST_FAILED_CHECK.keys()
)
def test_fit_reports_the_first_failed_check(make, X, y, batch_size, error, message):
    with pytest.raises(error, match=message):
        make().fit(X, y, epochs=1, batch_size=batch_size, verbose=False)


def test_softmax_without_classes_is_refused_no_rows_for_want_of_rows():
    # Nothing to classify: no class is missing, but there is nothing to train on.
    with pytest.raises(ValueError, match="^X has no rows"):
        softmax_without_classes().fit(rows(0, 4), rows(0, 0), epochs=2, verbose=False)


def test_compile_checks_types_before_missing_arguments():
    with pytest.raises(TypeError):
        brevix.Model().compile(None, brevix.SGD())


def test_target_shape_error_names_the_shapes_passed():
    # The message must describe the user's arrays, not the one-row probe fit
    # makes of them before training.
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, 2))
    model.compile(brevix.SGD(), brevix.MSELoss())
    with pytest.raises(ValueError, match=r"^the target's shape 4x1 differs from the prediction's shape 4x2$"):
        model.fit(rows(4, 3), np.ones(4, dtype=np.float32), epochs=1, verbose=False)


def one_hot_advice(classes):
    return (
        rf"^the target's shape 4x1 differs from the prediction's shape 4x{classes}: a softmax loss takes a "
        rf"row of {classes} class probabilities per sample, not a class label; one-hot encode the labels "
        rf"\(in Python, numpy\.eye\({classes}, dtype=numpy\.float32\)\[labels\]\) or use brevix_sklearn's "
        r"MLPClassifier, which takes labels as they are$"
    )


LABELS = np.array([0, 2, 1, 2])


# A column of class labels where a softmax network gives one output per class is told how to
# train on labels; a single output (a softmax over one class) takes the column as it is.
@pytest.mark.parametrize(
    "outputs, loss, y, message",
    [
        (3, brevix.SoftmaxCrossEntropyLoss, LABELS, one_hot_advice(3)),
        (3, brevix.SoftmaxCrossEntropyLoss, LABELS.reshape(4, 1), one_hot_advice(3)),
        (3, brevix.SoftmaxCrossEntropyLoss, LABELS.astype(np.float32), one_hot_advice(3)),
        (2, brevix.SoftmaxCrossEntropyLoss, LABELS % 2, one_hot_advice(2)),
        (1, brevix.SoftmaxCrossEntropyLoss, np.ones(4), None),
        (3, brevix.SoftmaxCrossEntropyLoss, rows(4, 2), r"^the target's shape 4x2 differs from .* 4x3$"),
        (3, brevix.MSELoss, LABELS, r"^the target's shape 4x1 differs from the prediction's shape 4x3$"),
    ],
    ids=["labels", "label-column", "float-labels", "two-classes", "one-class", "two-columns", "mse"],
)
def test_class_labels_given_to_a_softmax_say_to_one_hot_encode_them(outputs, loss, y, message):
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, outputs))
    model.compile(brevix.SGD(), loss())
    if message is None:
        model.fit(rows(4, 3), y, epochs=1, verbose=False)
        return
    with pytest.raises(ValueError, match=message):
        model.fit(rows(4, 3), y, epochs=1, verbose=False)


@pytest.mark.parametrize(
    "X, y, batch_size, loss, message",
    [
        (rows(10, 4), rows(9, 2), 32, brevix.MSELoss, ROWS_DIFFER),
        (rows(10, 4), rows(10, 2), 0, brevix.MSELoss, BATCH_TOO_SMALL),
        (rows(10, 4), rows(10, 2), -5, brevix.SoftmaxCrossEntropyLoss, BATCH_TOO_SMALL),
        (
            rows(10, 5),
            rows(10, 2),
            4,
            brevix.MSELoss,
            r"^X has 5 features but layer 1, DenseLayer\(4, 3\), takes 4: "
            r"the data does not fit the network's first layer$",
        ),
        (rows(10, 3), rows(10, 2), 4, brevix.SoftmaxCrossEntropyLoss, WRONG_WIDTH),
        (rows(10, 4), rows(10, 3), 4, brevix.MSELoss, None),
        (rows(10, 4), rows(10, 1), 4, brevix.MSELoss, None),
        (rows(10, 4), rows(10, 3), 4, brevix.SoftmaxCrossEntropyLoss, None),
        (rows(10, 4), rows(10, 1), 4, brevix.SoftmaxCrossEntropyLoss, None),
    ],
    ids=[
        "row-mismatch",
        "batch-zero",
        "batch-negative",
        "x-wide",
        "x-narrow",
        "y-wide-mse",
        "y-narrow-mse",
        "y-wide-softmax",
        "y-narrow-softmax",
    ],
)
def test_refused_fit_changes_nothing(X, y, batch_size, loss, message):
    model, dense = model_4_to_2(loss())
    probe = rows(3, 4)
    before_prediction = model.predict(probe)
    before_weights, before_bias = dense.get_weights(), dense.get_bias()

    with pytest.raises(ValueError, match=message):
        model.fit(X, y, epochs=3, batch_size=batch_size, verbose=False)

    np.testing.assert_array_equal(dense.get_weights(), before_weights)
    np.testing.assert_array_equal(dense.get_bias(), before_bias)
    np.testing.assert_array_equal(model.predict(probe), before_prediction)


def test_refused_fit_leaves_no_stale_gradient():
    # Whatever a refused pass got through (forward, optimizer state, gradients)
    # must not leak into the next fit: compare with a model that never failed.
    X, y = rows(8, 4), rows(8, 2)
    failed, _ = model_4_to_2()
    with pytest.raises(ValueError):
        failed.fit(X, rows(8, 3), epochs=1, verbose=False)
    brevix.set_seed(99)
    failed.fit(X, y, epochs=2, batch_size=3, verbose=False)

    clean, _ = model_4_to_2()
    brevix.set_seed(99)
    clean.fit(X, y, epochs=2, batch_size=3, verbose=False)
    np.testing.assert_array_equal(failed.predict(X), clean.predict(X))


def test_predict_with_wrong_width():
    model, _ = model_4_to_2()
    with pytest.raises(ValueError, match=WRONG_WIDTH):
        model.predict(rows(2, 3))


def test_sequential_cannot_contain_itself():
    outer, middle, inner = brevix.Sequential(), brevix.Sequential(), brevix.Sequential()
    outer.add(middle)
    middle.add(inner)
    for container, member in [(outer, outer), (inner, outer), (inner, middle), (middle, outer)]:
        with pytest.raises(ValueError, match="^a Sequential cannot contain itself$"):
            container.add(member)

    # The refused adds appended nothing: the chain still ends in a plain layer.
    inner.add(brevix.LeakyReLULayer(0.5))
    model = brevix.Model()
    model.add(outer)
    np.testing.assert_array_equal(model.predict(np.array([[-2.0]])), [[-1.0]])

    # The same container twice side by side is no cycle.
    outer.add(middle)
    np.testing.assert_array_equal(model.predict(np.array([[-2.0]])), [[-0.5]])


def network_of(*layers):
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    model.compile(brevix.SGD(), brevix.MSELoss())
    return model


def nested(*layers):
    container = brevix.Sequential()
    for layer in layers:
        container.add(layer)
    return container


# (layers, width of X, message): positions count every layer in the order they
# run, inside Sequentials too; activations keep the width they are given.
MISFITS = {
    "layers-adjacent": (
        lambda: [brevix.DenseLayer(4, 16), brevix.DenseLayer(8, 3)],
        4,
        r"^layer 2, DenseLayer\(8, 3\), takes 8 features but layer 1, DenseLayer\(4, 16\), gives 16: "
        r"the network's layers do not fit together$",
    ),
    "layers-across-activations-and-nesting": (
        lambda: [
            brevix.DenseLayer(4, 16),
            brevix.ReLULayer(),
            nested(brevix.LeakyReLULayer(), nested(brevix.DenseLayer(8, 3))),
        ],
        4,
        r"^layer 4, DenseLayer\(8, 3\), takes 8 features but layer 1, DenseLayer\(4, 16\), gives 16: "
        r"the network's layers do not fit together$",
    ),
    "data-before-first-dense": (
        lambda: [nested(brevix.ReLULayer()), brevix.DenseLayer(4, 16), brevix.DenseLayer(8, 3)],
        5,
        r"^X has 5 features but layer 2, DenseLayer\(4, 16\), takes 4: "
        r"the data does not fit the network's first layer$",
    ),
    "data-and-layers-both": (
        lambda: [brevix.DenseLayer(4, 16), brevix.DenseLayer(8, 3)],
        8,
        r"^X has 8 features but layer 1, DenseLayer\(4, 16\), takes 4: the data does not fit",
    ),
}


@pytest.mark.parametrize("layers, width, message", MISFITS.values(), ids=MISFITS.keys())
@pytest.mark.parametrize("call", ["fit", "predict"])
def test_misfit_names_the_layer_and_who_is_at_fault(layers, width, message, call):
    model = network_of(*layers())
    X = rows(6, width)
    with pytest.raises(ValueError, match=message):
        if call == "fit":
            model.fit(X, rows(6, 3), epochs=1, verbose=False)
        else:
            model.predict(X)
