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
import onnx
from onnx import TensorProto

# ONNX Runtime has run opset 17 since its 1.13 release (2022), as do the runtimes for Java, C#,
# JavaScript and mobile built from it; nothing this exporter writes needs anything newer.
DEFAULT_OPSET = 17

_INT64 = np.iinfo(np.int64)
# The most layer applications an export writes, one node each. A model file may describe a million
# (containers shared at many places multiply them, in a few hundred bytes), whose graph took 7 to
# 18 s and 2.9 GB to build, about 3 KB a node; 65536 take about a second and 220 MB.
MOST_EXPORTED_APPLICATIONS = 2**16
# The bits of float32's +inf: below them, the bits of non-negative floats rise with their values.
_INFINITY_BITS = 0x7F800000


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
    """A model's forward pass as the engine walks it, and the widths around it."""

    # ("enter", container), ("apply", layer) or ("leave", container), in order (brevix.Model.walk).
    steps: list[tuple[str, brevix.Layer]]
    # Each layer's and container's description (brevix.Layer.describe), by id: the steps keep the
    # layers, and so their ids, alive.
    descriptions: dict[int, dict[str, Any]]
    # None when no layer fixes it: activations keep whatever width they are given.
    n_features: int | None
    n_outputs: int | None
    # The members its output holds of each row (an ensemble's, EnsembleLayer's k; 1 for any other).
    members: int = 1


def describe(value: object) -> str:
    kind = type(value)
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def _layer_text(description: dict[str, Any]) -> str:
    """ "DenseLayer(5, 2)", "ReLULayer(parametric=True)": a layer's class and settings, as the
    engine's messages name it (keyword-only settings by name, where they are away from their
    defaults)."""
    declared = getattr(brevix, description["kind"])._declaration["settings"]
    arguments = []
    for name, value in description["settings"].items():
        if declared[name]["passing"] != "keyword_only":
            arguments.append(str(value))
        elif str(value) != declared[name]["default"]:
            arguments.append(f"{name}={value}")
    return f"{description['kind']}({', '.join(arguments)})"


def walk(model: brevix.Model) -> Network:
    """The model's forward pass as the engine walks it, each layer described by its kind's
    declaration; checks that each layer takes the width the layers before it give, and that no
    layer's parameters still wait for the width of their input (a parametric activation first in
    a network that has not run yet). The engine refuses a pass of more layers than a model file
    holds, and the export one of more than MOST_EXPORTED_APPLICATIONS, before it describes a layer
    or makes a node: containers shared at several places multiply, so a small network could
    otherwise ask for a graph of gigabytes."""
    steps = model.walk()
    applications = sum(step == "apply" for step, _ in steps)
    if applications > MOST_EXPORTED_APPLICATIONS:
        raise ValueError(
            f"the network's forward pass applies {applications} layers, more than the "
            f"{MOST_EXPORTED_APPLICATIONS} an export takes (containers shared at many places multiply)"
        )
    descriptions: dict[int, dict[str, Any]] = {}
    n_features: int | None = None
    width: int | None = None
    applied = 0
    members = 1
    # What the layers before the first that fixes a width add to the input's (embeddings).
    widened = 0
    for step, layer in steps:
        if id(layer) not in descriptions:
            try:
                descriptions[id(layer)] = layer.describe()
            except TypeError:
                raise TypeError(f"cannot export a layer of type {describe(layer)}") from None
        if step != "apply":
            continue
        applied += 1
        described = descriptions[id(layer)]
        members *= described["ensemble_members"]
        takes, gives = described["input_width"], described["output_width"]
        waiting = [
            name for name, array in described["parameters"].items() if takes is None and array.size == 0
        ]
        if waiting:
            raise ValueError(
                f"layer {applied} of the forward pass, {_layer_text(described)}, has no {waiting[0]} yet: it "
                "takes the width of the layer's input when the model first trains, so fit it before "
                "exporting it"
            )
        if takes is not None:
            if width is not None and width != takes:
                raise ValueError(
                    f"the network cannot run: layer {applied} of its forward pass is a "
                    f"{_layer_text(described)} but the layers before it give {width} features"
                )
            n_features = takes - widened if n_features is None and width is None else n_features
        if gives is not None:
            width = gives
        elif described["widens_by"] is not None:
            if width is None:
                widened += described["widens_by"]
            else:
                width += described["widens_by"]
    if applied == 0:
        raise ValueError(
            "the brevix.Model has no layers to export (an empty model, or only empty Sequentials): "
            "add layers before exporting it"
        )
    return Network(steps, descriptions, n_features, width, members)


def check_operators(network: Network, opset: int) -> None:
    """Refuses an opset older than a layer's nodes need, naming the layer kind and the first opset
    that serves: older than its nodes built from its settings declare (a PeriodicEmbedding's Round
    and Slice with inputs need 11), or lacking an operator it exports as (LayerNormalization
    arrived in opset 17)."""
    for described in network.descriptions.values():
        needed = described["onnx"]["oldest_opset"]
        if needed > opset:
            raise ValueError(
                f"a {described['kind']} exports to operators of opset {needed} or later, not {opset}: "
                f"export with opset={needed} or later (the default is {DEFAULT_OPSET})"
            )
        for node in described["onnx"]["nodes"]:
            try:
                onnx.defs.get_schema(node["op_type"], opset)
            except onnx.defs.SchemaError:
                first = min(
                    schema.since_version
                    for schema in onnx.defs.get_all_schemas_with_history()
                    if schema.name == node["op_type"] and schema.domain == ""
                )
                raise ValueError(
                    f"a {described['kind']} exports as ONNX {node['op_type']}, which opset {opset} lacks: "
                    f"export with opset={first} or newer"
                ) from None


def _nodes(network: Network, step: str, layer: brevix.Layer) -> list[dict[str, Any]]:
    """The ONNX nodes of a step: a layer's when applied, a container's once its members ran."""
    return network.descriptions[id(layer)]["onnx"]["nodes"] if step in ("apply", "leave") else []


def add_network(graph: Graph, network: Network, features: str, output: str) -> None:
    """Nodes that compute the network from the float32 value features into the value output, each
    layer's as its kind declares them. A layer used at several places gets its arrays as
    initializers once, used by each of its nodes."""
    emitting = [i for i, (step, layer) in enumerate(network.steps) if _nodes(network, step, layer)]
    last_node = (emitting[-1], len(_nodes(network, *network.steps[emitting[-1]])) - 1) if emitting else None
    values: dict[int, dict[str, str]] = {}  # each layer's arrays and constants as initializer names
    container_inputs: list[str] = []
    current = features
    for index, (step, layer) in enumerate(network.steps):
        if step == "enter":
            container_inputs.append(current)
            continue
        described = network.descriptions[id(layer)]
        if id(layer) not in values:
            values[id(layer)] = _initializers(graph, described)
        names = {"input": container_inputs.pop() if step == "leave" else current, "members": current}
        names.update(values[id(layer)])
        for number, node in enumerate(_nodes(network, step, layer)):
            last = (index, number) == last_node
            result = output if last else graph.name(node["output"] or "hidden")
            graph.node(
                node["op_type"], [names[name] for name in node["inputs"]], [result], **node["attributes"]
            )
            if node["output"]:
                names[node["output"]] = result
            current = result


def _initializers(graph: Graph, described: dict[str, Any]) -> dict[str, str]:
    """A layer's arrays and its kind's constants as initializers: an array the kind exports as a
    vector (a bias, held as one row) flattened."""
    onnx = described["onnx"]
    names = {}
    for name, array in {**described["parameters"], **described["state"]}.items():
        names[name] = graph.constant(name, array.ravel() if name in onnx["vectors"] else array)
    for name, value in onnx["constants"].items():
        # A kind's declared constants are float scalars; those its settings shape come as arrays.
        array = value if isinstance(value, np.ndarray) else np.array(value, dtype=np.float32)
        names[name] = graph.constant(name, array)
    return names


def add_member_mean(graph: Graph, outputs: str, members: int, mean: str, columns: int, result: str) -> None:
    """result: the prediction of an ensemble whose `members` members' outputs are the rows of
    outputs, member by member, combined as the model's loss says (brevix.EnsembleLayer): "outputs"
    their mean; "softmax" the logarithm of the mean softmax probabilities; "logistic" the logit of
    the mean logistic probability; "exponential" the logarithm of the mean rate. The means are
    products with a row of 1/members and the maxima Max over the members, operators unchanged
    since opset 8, so that every opset the exporter writes holds them."""

    def apply(op_type: str, *inputs: str, **attributes: Any) -> str:
        output = graph.name(op_type.lower())
        graph.node(op_type, list(inputs), [output], **attributes)
        return output

    def mean_over_members(values: str) -> str:
        flat = apply("Reshape", values, graph.constant("by_member", np.array([members, -1], dtype=np.int64)))
        weights = graph.constant("member_weights", np.full((1, members), 1.0 / members, dtype=np.float32))
        return apply(
            "Reshape",
            apply("MatMul", weights, flat),
            graph.constant("rows", np.array([-1, columns], dtype=np.int64)),
        )

    def log_mean_exp(values: str) -> str:
        each = [
            apply("Gather", values, graph.constant("member", np.array(m, dtype=np.int64)), axis=0)
            for m in range(members)
        ]
        top = apply("Max", *each) if members > 1 else each[0]
        return apply("Add", apply("Log", mean_over_members(apply("Exp", apply("Sub", values, top)))), top)

    shape = graph.constant("members_shape", np.array([members, -1, columns], dtype=np.int64))
    by_member = apply("Reshape", outputs, shape)
    if mean == "outputs":
        graph.node("Identity", [mean_over_members(by_member)], [result])
    elif mean == "softmax":
        graph.node("Identity", [log_mean_exp(apply("LogSoftmax", by_member, axis=2))], [result])
    elif mean == "logistic":
        # ln σ(z) = −softplus(−z), and ln(1 − σ(z)) = −softplus(z).
        positive = apply("Neg", apply("Softplus", apply("Neg", by_member)))
        negative = apply("Neg", apply("Softplus", by_member))
        graph.node("Sub", [log_mean_exp(positive), log_mean_exp(negative)], [result])
    else:
        graph.node("Identity", [log_mean_exp(by_member)], [result])


def add_first_max_index(graph: Graph, scores: str, columns: int, axis: int, index: str) -> None:
    """index: int64, the position along axis (which has `columns` entries) that NumPy's argmax
    picks in float32 scores, kept as a dimension of 1: the first NaN's when there is one, else
    the first largest value's, as in a row of softmax probabilities. ONNX's ArgMax leaves NaN to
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


@dataclass(frozen=True)
class Classifier:
    """What an export writes of a fitted MLPClassifier, read from one state of it."""

    network: Network
    # The function that turns logits into probabilities: "softmax" or "logistic".
    output: str
    # Int64 or strings: the label of each class, in classes_ order; for multilabel targets, whose
    # label is a row of 0 and 1, the labels of the columns.
    classes: npt.NDArray[Any]
    multilabel: bool
    # For a logistic output, the largest logit that predict reads as the negative class (+inf with
    # one class); any other logit but NaN reads as the positive one.
    negative_up_to: np.float32 | None

    @property
    def n_probabilities(self) -> int:
        """predict_proba's columns: (1 - p, p) for one logistic output, even with one class."""
        return 2 if self.output == "logistic" and not self.multilabel else len(self.classes)


@dataclass(frozen=True)
class Regressor:
    """What an export writes of a fitted MLPRegressor."""

    network: Network
    # The function predict applies to the network's outputs: "identity", or "exp" (loss="poisson").
    output: str
    # predict returns a 1-D array: fitted on a 1-D target.
    one_dimension: bool


def _fitted_state(estimator: Any) -> Any:
    """The estimator's network with what predicting needs besides (its network_), read once: a
    refit in another thread replaces the whole, so its parts always belong together."""
    state = getattr(estimator, "network_", None)
    if state is None:
        raise ValueError(f"this {type(estimator).__name__} is not fitted yet: call fit before exporting it")
    return state


def _label_tensor(classes: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """classes as an int64 or a string tensor; other label types have no ONNX label output here."""
    if classes.dtype.kind in "iu" and _INT64.min <= classes.min() <= classes.max() <= _INT64.max:
        return classes.astype(np.int64)
    if classes.dtype.kind == "U" or (classes.dtype.kind == "O" and all(isinstance(c, str) for c in classes)):
        return classes.astype(object)
    raise TypeError(
        f"cannot export class labels of dtype {classes.dtype} (first label {classes[0]!r}): ONNX labels "
        "are int64 or strings, so fit the classifier on integer or string labels"
    )


def _negative_up_to(state: Any, n_outputs: int, input_dtype: npt.DTypeLike) -> np.float32:
    """The largest float32 logit that the classifier's predict reads as the negative class, for rows
    of input_dtype, asked of the estimator's own reading: SciPy's logistic function in the dtype
    predict computes in, then p > 0.5. The graph compares logits with it rather than its own
    Sigmoid's p with 0.5, since the bound is 8.94e-8 in float32 and 1.67e-16 in float64, while
    ONNX Runtime's float32 Sigmoid passes one half only from 1.19e-7. The reading rises with the
    logit, as do the bits of non-negative float32s: halving between 0 (p = 0.5, negative) and +inf
    finds it in 31 steps."""

    def reads(bits: int) -> npt.NDArray[Any]:
        logits = np.full((1, n_outputs), bits, dtype=np.uint32).view(np.float32)
        return np.asarray(state.labels(state.activated(logits, input_dtype)))

    positive = reads(_INFINITY_BITS)
    if np.array_equal(reads(0), positive):
        return np.float32(np.inf)  # one class: every logit reads as it
    negative, above = 0, _INFINITY_BITS
    while above - negative > 1:
        middle = (negative + above) // 2
        if np.array_equal(reads(middle), positive):
            above = middle
        else:
            negative = middle
    return np.float32(np.array(negative, dtype=np.uint32).view(np.float32))


def read_classifier(classifier: Any, input_dtype: npt.DTypeLike) -> Classifier:
    """The fitted classifier as an export writes it, for input of input_dtype (float32 rows, or
    float64 ones in a pipeline fed with them): predict reads logits in the wider of it and the
    fit's dtype."""
    state = _fitted_state(classifier)
    network = walk(state.model)
    binarizer = state.label_binarizer
    multilabel = binarizer.y_type_ == "multilabel-indicator"
    classes = np.asarray(binarizer.classes_)
    output = state.out_activation
    one_output = output == "logistic" and not multilabel
    if output not in ("softmax", "logistic") or network.n_outputs != (1 if one_output else len(classes)):
        raise ValueError(
            f"the classifier's network gives {network.n_outputs} outputs for {len(classes)} classes, read "
            f"through a {output} function: export takes one logistic output for one or two classes, one "
            "per label for multilabel targets, else one softmax output per class"
        )
    labels = classes.astype(np.int64) if multilabel else _label_tensor(classes)
    bound = _negative_up_to(state, network.n_outputs, input_dtype) if output == "logistic" else None
    return Classifier(network, output, labels, multilabel, bound)


def read_regressor(regressor: Any) -> Regressor:
    """The fitted regressor as an export writes it."""
    state = _fitted_state(regressor)
    if state.out_activation not in ("identity", "exp"):
        raise ValueError(f"cannot export a regressor whose predict applies {state.out_activation!r}")
    return Regressor(walk(state.model), state.out_activation, _predicts_one_dimension(regressor))


def _predicts_one_dimension(regressor: Any) -> bool:
    """Whether regressor.predict returns a 1-D array, asked of predict itself on one row of zeros."""
    row = np.zeros((1, regressor.n_features_in_), dtype=np.float32)
    with warnings.catch_warnings():
        # A regressor fitted on a data frame warns about the plain array; the shape is all that counts.
        warnings.simplefilter("ignore", UserWarning)
        return bool(np.ndim(regressor.predict(row)) == 1)


def _add_label(graph: Graph, classes: npt.NDArray[Any], index: str, label: str) -> None:
    """label: the class of each row's index into classes, (N, 1) int64."""
    flat_index = graph.name("flat_class_index")
    graph.node("Reshape", [index, graph.constant("flat", np.array([-1], dtype=np.int64))], [flat_index])
    graph.node("Gather", [graph.constant("classes", classes), flat_index], [label], axis=0)


def add_classifier(
    graph: Graph, classifier: Classifier, features: str, label: str, probabilities: str
) -> None:
    """label and probabilities as the classifier's predict and predict_proba give them.

    Softmax: the class NumPy's argmax picks among the probabilities (the first NaN, else the first
    largest), as scikit-learn's predict picks it; a row with a NaN logit, or infinities that meet,
    has only NaN probabilities and so takes the first class. Logistic: the positive class, or
    label, where the logit is above the bound predict reads (a NaN logit reads as the negative);
    probabilities (1 - p, p) for one output, p for each label of a multilabel target."""
    logits = graph.name("logits")
    add_network(graph, classifier.network, features, logits)
    if classifier.output == "softmax":
        graph.node("Softmax", [logits], [probabilities], axis=1)
        index = graph.name("class_index")
        add_first_max_index(graph, probabilities, len(classifier.classes), 1, index)
        _add_label(graph, classifier.classes, index, label)
        return
    positive = graph.name("positive")
    bound = graph.constant("negative_up_to", np.array(classifier.negative_up_to, dtype=np.float32))
    graph.node("Greater", [logits, bound], [positive])
    if classifier.multilabel:
        graph.node("Sigmoid", [logits], [probabilities])
        graph.node("Cast", [positive], [label], to=TensorProto.INT64)
        return
    p, complement, index = graph.name("p"), graph.name("complement"), graph.name("class_index")
    graph.node("Sigmoid", [logits], [p])
    graph.node("Sub", [graph.constant("one", np.array(1.0, dtype=np.float32)), p], [complement])
    graph.node("Concat", [complement, p], [probabilities], axis=1)
    graph.node("Cast", [positive], [index], to=TensorProto.INT64)
    _add_label(graph, classifier.classes, index, label)


def add_regressor(graph: Graph, regressor: Regressor, features: str, output: str) -> None:
    """output as the regressor's predict gives it: the network's outputs, or their exponential,
    one column returned as a 1-D array after a 1-D target."""
    exponential = regressor.output == "exp"
    values = output if not (exponential or regressor.one_dimension) else graph.name("outputs")
    add_network(graph, regressor.network, features, values)
    if exponential:
        result = graph.name("exponential") if regressor.one_dimension else output
        graph.node("Exp", [values], [result])
        values = result
    if regressor.one_dimension:
        graph.node("Reshape", [values, graph.constant("flat", np.array([-1], dtype=np.int64))], [output])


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
    if isinstance(estimator, package.TabularClassifier):
        return "tabular classifier"
    if isinstance(estimator, package.TabularRegressor):
        return "tabular regressor"
    return None
