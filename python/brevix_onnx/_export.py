"""to_onnx: a brevix model or a fitted brevix_sklearn estimator as an ONNX model of its own."""

from __future__ import annotations

import os
from numbers import Integral
from typing import TYPE_CHECKING, Any

import brevix
import numpy as np
import numpy.typing as npt
import onnx
from onnx import TensorProto, helper, numpy_helper

from brevix_onnx._network import (
    DEFAULT_OPSET,
    Network,
    add_classifier,
    add_member_mean,
    add_network,
    add_regressor,
    brevix_sklearn_kind,
    check_operators,
    describe,
    read_classifier,
    read_regressor,
    walk,
)
from brevix_onnx._tabular import add_tabular, read_tabular

if TYPE_CHECKING:
    from brevix_sklearn import MLPClassifier, MLPRegressor

# Gemm with a broadcast bias, the one operator every network uses, arrived in opset 7.
OLDEST_OPSET = 7

_BATCH = "N"


class _ModelGraph:
    """Collects nodes and initializers for one onnx.GraphProto."""

    def __init__(self) -> None:
        self.nodes: list[onnx.NodeProto] = []
        self.initializers: list[onnx.TensorProto] = []
        self._used: set[str] = set()
        # The number each seed takes next: the names before it are taken already, so a seed used
        # at every node costs one look-up a name, not one per earlier use.
        self._next_number: dict[str, int] = {}

    def name(self, seed: str) -> str:
        """seed, or seed_1, seed_2, ...: the first of them not taken yet."""
        number = self._next_number.get(seed, 0)
        candidate = f"{seed}_{number}" if number else seed
        while candidate in self._used:
            number += 1
            candidate = f"{seed}_{number}"
        self._next_number[seed] = number + 1
        self._used.add(candidate)
        return candidate

    def constant(self, seed: str, value: npt.NDArray[Any]) -> str:
        name = self.name(seed)
        self.initializers.append(numpy_helper.from_array(value, name))
        return name

    def node(self, op_type: str, inputs: list[str], outputs: list[str], **attributes: Any) -> None:
        self.nodes.append(helper.make_node(op_type, inputs, outputs, name=self.name(op_type), **attributes))


def _checked_opset(opset: object) -> int:
    if opset is None:
        return DEFAULT_OPSET
    newest = onnx.defs.onnx_opset_version()
    if not isinstance(opset, Integral) or isinstance(opset, bool):
        raise TypeError(
            f"opset must be an int from {OLDEST_OPSET} to {newest} or None, got {describe(opset)}"
        )
    if not OLDEST_OPSET <= int(opset) <= newest:
        raise ValueError(
            f"opset must be from {OLDEST_OPSET} to {newest} (the newest this onnx package knows), got {opset}"
        )
    return int(opset)


def _tensor(name: str, element_type: int, *widths: int | str | None) -> onnx.ValueInfoProto:
    # A width no DenseLayer fixes passes through the activations unchanged.
    shape = [_BATCH, *("n_features" if width is None else width for width in widths)]
    return helper.make_tensor_value_info(name, element_type, shape)


def _outputs_width(network: Network) -> int | None:
    return network.n_features if network.n_outputs is None else network.n_outputs


def _member_mean(model: brevix.Model, network: Network) -> str:
    """How an ensemble's members combine, as its compiled loss says."""
    mean = model._member_mean()
    if mean is None:
        raise ValueError(
            f"the network is an ensemble of {network.members} members (an EnsembleLayer), whose outputs "
            "combine as its loss says: compile the model before exporting it"
        )
    if network.n_outputs is None:
        raise ValueError("an ensemble exports only when a layer fixes its output width (a MemberDense, say)")
    return mean


def to_onnx(
    model: brevix.Model | MLPClassifier | MLPRegressor,
    path: str | os.PathLike[str] | None = None,
    *,
    opset: int | None = None,
) -> onnx.ModelProto:
    """The model as an ONNX model, also written to path when one is given.

    Input "X": float32, shape (N, n_features), N free. Outputs:

    - brevix.Model: "Y", float32 (N, n_outputs), predict's values within float32 rounding.
    - MLPClassifier: "label", int64 or string (N,), predict's labels, or for multilabel targets
      int64 (N, n_labels) of 0 and 1; "probabilities", float32, predict_proba's columns: (N,
      n_classes) in classes_ order, (N, 2) for a classifier fitted on one class, (N, n_labels).
    - MLPRegressor: "variable", float32, predict's shape: (N,) after a 1-D target, else (N, n_outputs);
      the exponential of the network's outputs with loss="poisson", as predict.
    - TabularClassifier, TabularRegressor (recipe "realmlp", tables of numbers and booleans): "X"
      holds the table's columns as float32, NaN where a value is missing; the preprocessing runs
      in the graph. Outputs "label" and "probabilities" (N, n_classes), or "variable" (N,).

    Labels are those predict gives for the same float32 rows (but for near ties of softmax
    logits, where ONNX Runtime's float32 Softmax rounds otherwise than NumPy).

    opset is the ONNX operator set, 7 or newer; None gives DEFAULT_OPSET. The model's producer is
    "brevix" with brevix's version.

    Raises TypeError for anything but a brevix.Model or a brevix_sklearn MLPClassifier or
    MLPRegressor, for class labels other than integers or strings, and for an opset that is not an
    int; ValueError for a model without layers, an estimator not fitted yet, layer widths that do
    not chain, a parametric activation that has not taken its width yet, an opset out of range,
    or one that lacks an operator a layer exports as (a LayerNormLayer's LayerNormalization needs
    opset 17, a GELULayer's Erf opset 9); OSError (of the subclass for the cause, naming the file
    or folder at fault) when path cannot be written.

    path is written as brevix.Model.save writes a model file: through a temporary file in its
    folder, flushed to the disk and renamed over it, so path holds the whole previous file or the
    whole export, whatever fails on the way (a full disk, say). A symbolic link is followed; a
    folder, a device or a pipe is refused.
    """
    chosen_opset = _checked_opset(opset)
    graph = _ModelGraph()
    kind = brevix_sklearn_kind(model)
    n_features = None  # the network's input width, unless a preprocessing comes first
    if isinstance(model, brevix.Model):
        network = walk(model)
        check_operators(network, chosen_opset)
        if network.members == 1:
            add_network(graph, network, "X", "Y")
        else:
            members = graph.name("members")
            add_network(graph, network, "X", members)
            add_member_mean(
                graph, members, network.members, _member_mean(model, network), network.n_outputs, "Y"
            )
        outputs = [_tensor("Y", TensorProto.FLOAT, _outputs_width(network))]
    elif kind == "classifier":
        classifier = read_classifier(model, np.float32)
        network = classifier.network
        check_operators(network, chosen_opset)
        add_classifier(graph, classifier, "X", "label", "probabilities")
        label_type = TensorProto.INT64 if classifier.classes.dtype == np.int64 else TensorProto.STRING
        label_widths = [len(classifier.classes)] if classifier.multilabel else []
        outputs = [
            _tensor("label", label_type, *label_widths),
            _tensor("probabilities", TensorProto.FLOAT, classifier.n_probabilities),
        ]
    elif kind == "regressor":
        regressor = read_regressor(model)
        network = regressor.network
        check_operators(network, chosen_opset)
        add_regressor(graph, regressor, "X", "variable")
        widths = [] if regressor.one_dimension else [_outputs_width(network)]
        outputs = [_tensor("variable", TensorProto.FLOAT, *widths)]
    elif kind in ("tabular classifier", "tabular regressor"):
        if chosen_opset < 9:
            raise ValueError(
                f"a {type(model).__name__}'s preprocessing exports to IsNaN and Where, of opset 9 or later, "
                f"not {chosen_opset}: export with opset=9 or later (the default is {DEFAULT_OPSET})"
            )
        tabular = read_tabular(model)
        network = tabular.network
        n_features = tabular.n_features
        if tabular.classifier is not None:
            add_tabular(graph, tabular, "X", ["label", "probabilities"])
            labels = tabular.classifier.classes
            label_type = TensorProto.INT64 if labels.dtype == np.int64 else TensorProto.STRING
            outputs = [
                _tensor("label", label_type),
                _tensor("probabilities", TensorProto.FLOAT, len(labels)),
            ]
        else:
            add_tabular(graph, tabular, "X", ["variable"])
            outputs = [_tensor("variable", TensorProto.FLOAT)]
    else:
        raise TypeError(
            "to_onnx takes a brevix.Model or a fitted brevix_sklearn MLPClassifier, MLPRegressor, "
            "TabularClassifier or TabularRegressor, "
            f"got {describe(model)}"
        )
    opsets = [helper.make_opsetid("", chosen_opset)]
    exported = helper.make_model(
        helper.make_graph(
            graph.nodes,
            "brevix",
            [_tensor("X", TensorProto.FLOAT, network.n_features if n_features is None else n_features)],
            outputs,
            graph.initializers,
        ),
        opset_imports=opsets,
        # The oldest format that holds this opset, so older runtimes read the file too; initializers
        # that are not also graph inputs need format 4.
        ir_version=max(4, helper.find_min_ir_version_for(opsets)),
        producer_name="brevix",
        producer_version=brevix.__version__,
        doc_string=f"{describe(model)} exported by brevix_onnx",
    )
    if path is not None:
        # As Model.save writes: the file is replaced whole or not at all.
        brevix._replace_file(os.fspath(path), exported.SerializeToString())
    return exported
