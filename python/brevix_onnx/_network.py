"""A brevix network, and the estimators that hold one, as ONNX nodes.

Everything here writes through a `Graph`, so the same nodes go into a model of
their own (`to_onnx`) and into a pipeline that skl2onnx converts.
"""

from __future__ import annotations

import sys
import warnings
from dataclasses import dataclass
from typing import Any, Protocol

import brevix
import numpy as np
import numpy.typing as npt
from onnx import TensorProto

_INT64 = np.iinfo(np.int64)


class Graph(Protocol):
    """Where nodes go: names are made unique by the graph."""

    def name(self, seed: str) -> str:
        """A fresh value name built from seed."""
        ...

    def constant(self, seed: str, value: npt.NDArray[Any]) -> str:
        """Stores value as an initializer under a fresh name and returns the name."""
        ...

    def node(self, op_type: str, inputs: list[str], outputs: list[str], **attributes: Any) -> None:
        """Appends one node of the default domain."""
        ...


@dataclass(frozen=True)
class Network:
    """The layers a model's forward pass applies, in order, and the widths around them."""

    steps: list[brevix.Layer]
    # None when no DenseLayer fixes it: activations keep whatever width they are given.
    n_features: int | None
    n_outputs: int | None


def describe(value: object) -> str:
    kind = type(value)
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def _members_and_applications(layers: list[brevix.Layer]) -> tuple[dict[int, list[brevix.Layer]], int]:
    """The members of every container under layers, by id (the lists keep the objects, and so
    their ids, alive), and how many leaf layers a forward pass through layers applies. Counted
    container by container, so a container shared at many places is listed once."""
    members: dict[int, list[brevix.Layer]] = {}
    applications: dict[int, int] = {}
    pending = list(layers)
    while pending:
        layer = pending[-1]
        if not isinstance(layer, brevix.Sequential) or id(layer) in applications:
            pending.pop()
            continue
        inner = members.setdefault(id(layer), layer.get_layers())
        uncounted = [m for m in inner if isinstance(m, brevix.Sequential) and id(m) not in applications]
        if uncounted:
            pending += uncounted
            continue
        applications[id(layer)] = sum(applications.get(id(m), 1) for m in inner)
        pending.pop()
    return members, sum(applications.get(id(layer), 1) for layer in layers)


def walk(model: brevix.Model) -> Network:
    """The leaf layers of model's network in forward order, with nested containers opened where
    they stand; checks that each DenseLayer takes the width the layers before it give."""
    top = model.get_layers()
    members, applications = _members_and_applications(top)
    if applications == 0:
        raise ValueError(
            "the brevix.Model has no layers to export (an empty model, or only empty Sequentials): "
            "add layers before exporting it"
        )
    # As many as a model file holds: containers shared at several places multiply, so a small
    # network could otherwise ask for an unbounded graph.
    most = brevix._max_layer_applications
    if applications > most:
        raise ValueError(
            f"the network's forward pass applies {applications} layers, more than the "
            f"{most} an export takes (containers shared at many places multiply)"
        )
    steps: list[brevix.Layer] = []
    n_features: int | None = None
    width: int | None = None
    # Member lists still to apply, each reversed, so the next layer is on top.
    pending = [top[::-1]]
    while pending:
        if not pending[-1]:
            pending.pop()
            continue
        layer = pending[-1].pop()
        if isinstance(layer, brevix.Sequential):
            pending.append(members[id(layer)][::-1])
            continue
        if isinstance(layer, brevix.DenseLayer):
            n_in, n_out = layer.get_weights().shape
            if width is not None and width != n_in:
                raise ValueError(
                    f"the network cannot run: layer {len(steps) + 1} of its forward pass is a "
                    f"DenseLayer({n_in}, {n_out}) but the layers before it give {width} features"
                )
            n_features = n_in if n_features is None else n_features
            width = n_out
        steps.append(layer)
    return Network(steps, n_features, width)


def add_network(graph: Graph, network: Network, features: str, output: str) -> None:
    """Nodes that compute the network from the float32 value features into the value output.
    A DenseLayer used at several places becomes one pair of initializers, used by each of its nodes."""
    parameters: dict[int, tuple[str, str]] = {}
    current = features
    for index, layer in enumerate(network.steps):
        result = output if index == len(network.steps) - 1 else graph.name("hidden")
        if isinstance(layer, brevix.DenseLayer):
            if id(layer) not in parameters:
                parameters[id(layer)] = (
                    graph.constant("weights", layer.get_weights()),
                    graph.constant("bias", layer.get_bias().ravel()),
                )
            graph.node("Gemm", [current, *parameters[id(layer)]], [result])
        else:
            add_activation(graph, layer, current, result)
        current = result


def add_activation(graph: Graph, layer: brevix.Layer, current: str, result: str) -> None:
    """The node of an activation layer. The engine declares each activation kind once and gives its
    class the ONNX operator computing it, with the attribute that takes the slope (get_alpha()) of
    a kind that has one, in the private class attribute _onnx_operator."""
    operator: tuple[str, str | None] | None = getattr(type(layer), "_onnx_operator", None)
    if operator is None:
        raise TypeError(f"cannot export a layer of type {describe(layer)}")
    op_type, alpha_attribute = operator
    attributes = {alpha_attribute: getattr(layer, "get_alpha")()} if alpha_attribute else {}
    graph.node(op_type, [current], [result], **attributes)


def add_first_max_index(graph: Graph, scores: str, columns: int, axis: int, index: str) -> None:
    """index: int64, the position along axis (which has `columns` entries) that NumPy's argmax
    picks in float32 scores, kept as a dimension of 1: the first NaN's when there is one, else
    the first largest value's. A softmax row is one such line of scores; a logistic output's
    (1 - p, p), or each label's of a multilabel output, is another (a NaN falls to the negative
    class, and so does p = 0.5, as scikit-learn's p > 0.5 decides). ONNX's ArgMax leaves NaN to
    the runtime (ONNX Runtime passes over it), so lines holding one take their first NaN's
    position instead. Every operator used here is unchanged since opset 7."""

    def apply(op_type: str, *inputs: str, **attributes: Any) -> str:
        output = graph.name(op_type.lower())
        graph.node(op_type, list(inputs), [output], **attributes)
        return output

    def scalar(seed: str, value: float) -> str:
        return graph.constant(seed, np.array(value, dtype=np.float32))

    zero = scalar("zero", 0.0)
    largest = apply("ArgMax", scores, axis=axis, keepdims=1)
    # A NaN is the one value neither above 0 nor below 1 (IsNaN needs opset 9).
    is_nan = apply(
        "Not", apply("Or", apply("Greater", scores, zero), apply("Less", scores, scalar("one", 1.0)))
    )
    # After each line's NaN flags, one flag of 0.5: ArgMax finds the first NaN, or that flag when
    # the line holds none. The 0.5s take the shape of `largest`.
    halves = apply(
        "Add", apply("Mul", apply("Cast", largest, to=TensorProto.FLOAT), zero), scalar("half", 0.5)
    )
    flags = apply("Concat", apply("Cast", is_nan, to=TensorProto.FLOAT), halves, axis=axis)
    first_nan = apply("ArgMax", flags, axis=axis, keepdims=1)
    found = apply("Less", apply("Cast", first_nan, to=TensorProto.FLOAT), scalar("columns", columns))
    # index = largest + found · (first_nan − largest), in integers.
    shift = apply("Mul", apply("Cast", found, to=TensorProto.INT64), apply("Sub", first_nan, largest))
    graph.node("Add", [largest, shift], [index])


def add_classifier(
    graph: Graph, network: Network, classes: npt.NDArray[Any], features: str, label: str, probabilities: str
) -> None:
    """label and probabilities as the classifier's predict and predict_proba give them: the softmax
    of the logits, and the class NumPy's argmax picks among those probabilities (the first NaN,
    else the first largest), as scikit-learn's predict picks it. A row with a NaN logit, or
    infinities that meet, has only NaN probabilities and so takes the first class."""
    logits = graph.name("logits")
    add_network(graph, network, features, logits)
    graph.node("Softmax", [logits], [probabilities], axis=1)
    index, flat_index = graph.name("class_index"), graph.name("flat_class_index")
    add_first_max_index(graph, probabilities, len(classes), 1, index)
    graph.node("Reshape", [index, graph.constant("flat", np.array([-1], dtype=np.int64))], [flat_index])
    graph.node("Gather", [graph.constant("classes", classes), flat_index], [label], axis=0)


def add_regressor(graph: Graph, network: Network, one_dimension: bool, features: str, output: str) -> None:
    """output as the regressor's predict gives it; one_dimension for a 1-D target, whose one column
    predict returns as a 1-D array."""
    if not one_dimension:
        add_network(graph, network, features, output)
        return
    column = graph.name("column")
    add_network(graph, network, features, column)
    graph.node("Reshape", [column, graph.constant("flat", np.array([-1], dtype=np.int64))], [output])


def brevix_sklearn_kind(estimator: object) -> str | None:
    """Which of brevix_sklearn's estimators this is, "classifier" or "regressor"; None for anything
    else. An estimator exists only once its package is imported, so this never imports scikit-learn."""
    package = sys.modules.get("brevix_sklearn")
    if package is None:
        return None
    if isinstance(estimator, package.MLPClassifier):
        return "classifier"
    if isinstance(estimator, package.MLPRegressor):
        return "regressor"
    return None


def fitted_network(estimator: Any) -> Network:
    """The network of a fitted estimator: its model_."""
    model = getattr(estimator, "model_", None)
    if model is None:
        raise ValueError(f"this {type(estimator).__name__} is not fitted yet: call fit before exporting it")
    if (
        brevix_sklearn_kind(estimator) == "regressor"
        and getattr(estimator, "out_activation_", "identity") != "identity"
    ):
        raise ValueError(
            "this MLPRegressor predicts the exponential of its network's outputs (loss='poisson'); export "
            "writes the outputs themselves, so it takes squared-error regressors only for now"
        )
    return walk(model)


def class_labels(classifier: Any, network: Network) -> npt.NDArray[Any]:
    """classes_ as an int64 or a string tensor; other label types have no ONNX label output here."""
    classes = np.asarray(classifier.classes_)
    if classes.dtype.kind in "iu" and _INT64.min <= classes.min() <= classes.max() <= _INT64.max:
        labels = classes.astype(np.int64)
    elif classes.dtype.kind == "U" or (
        classes.dtype.kind == "O" and all(isinstance(c, str) for c in classes)
    ):
        labels = classes.astype(object)
    else:
        raise TypeError(
            f"cannot export class labels of dtype {classes.dtype} (first label {classes[0]!r}): ONNX labels "
            "are int64 or strings, so fit the classifier on integer or string labels"
        )
    activation = getattr(classifier, "out_activation_", "softmax")
    if activation != "softmax" or network.n_outputs != len(classes):
        raise ValueError(
            f"the classifier's network gives {network.n_outputs} outputs for {len(classes)} classes, read "
            f"through a {activation} function; export needs one softmax logit per class (two-class and "
            "multilabel classifiers are not exported yet)"
        )
    return labels


def predicts_one_dimension(regressor: Any) -> bool:
    """Whether regressor.predict returns a 1-D array, asked of predict itself on one row of zeros."""
    row = np.zeros((1, regressor.n_features_in_), dtype=np.float32)
    with warnings.catch_warnings():
        # A regressor fitted on a data frame warns about the plain array; the shape is all that counts.
        warnings.simplefilter("ignore", UserWarning)
        return bool(np.ndim(regressor.predict(row)) == 1)
