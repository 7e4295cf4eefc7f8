"""brevix_sklearn's tabular estimators as ONNX nodes: their preprocessing, then their network.

The preprocessing exports where ONNX has its operators: RealMLP's (median imputation with
missing-value indicators, centring, robust scaling, smooth clipping). The quantile transform of
the other recipes is refused by name, and so are categorical columns.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from onnx import TensorProto

from brevix_onnx._network import Classifier, Graph, Network, _label_tensor, add_classifier, add_network, walk

_F32 = np.float32


@dataclass(frozen=True)
class Tabular:
    """What an export writes of a fitted tabular estimator, read from one state of it."""

    network: Network
    n_features: int
    medians: npt.NDArray[np.float32]
    indicated: npt.NDArray[np.int64]
    centres: npt.NDArray[np.float32]
    scales: npt.NDArray[np.float32]
    # The classifier's reading of the logits, or None for a regressor.
    classifier: Classifier | None
    # A regressor's targets: mean and scale of their standardisation, and the clamping range.
    target_mean: float = 0.0
    target_scale: float = 1.0
    clamp: tuple[float, float] | None = None


def read_tabular(estimator: Any) -> Tabular:
    """The fitted estimator as an export writes it; refuses what ONNX has no operators for."""
    name = type(estimator).__name__
    model = getattr(estimator, "model_", None)
    if model is None:
        raise ValueError(f"this {name} is not fitted yet: call fit before exporting it")
    prep = estimator.preprocessor_
    if prep.recipe != "realmlp":
        raise ValueError(
            f"{name}(recipe={estimator.recipe!r}) preprocesses its numbers with a quantile transform "
            "(QuantileTransformer), which ONNX has no operator for: its normal quantile function needs "
            "the inverse error function. Only recipe='realmlp' exports"
        )
    if prep.is_categorical_.any():
        columns = [str(n) for n, c in zip(prep.get_feature_names_out(), prep.is_categorical_) if c]
        raise ValueError(
            f"{name} holds categorical columns, whose categories the export cannot match: "
            f"{', '.join(columns) or 'some'}; only tables of numbers and booleans export"
        )
    network = walk(model)
    classifier = None
    if hasattr(estimator, "classes_"):
        classifier = Classifier(
            network, "softmax", _label_tensor(np.asarray(estimator.classes_)), False, None
        )
    common = {
        "network": network,
        "n_features": int(estimator.n_features_in_),
        "medians": np.asarray(prep.imputation_values_, dtype=_F32).reshape(1, -1),
        "indicated": np.asarray(prep._indicated, dtype=np.int64),
        "centres": np.asarray(prep.centres_, dtype=_F32).reshape(1, -1),
        "scales": np.asarray(prep.scales_, dtype=_F32).reshape(1, -1),
        "classifier": classifier,
    }
    if classifier is not None:
        return Tabular(**common)
    return Tabular(
        **common,
        target_mean=float(np.ravel(prep.target_mean_)[0]),
        target_scale=float(np.ravel(prep.target_scale_)[0]),
        clamp=estimator._clamp,
    )


def _add_preprocessing(graph: Graph, tabular: Tabular, features: str) -> str:
    """The network's input from the table's rows, as TabularPreprocessor computes it in float32."""

    def apply(op_type: str, *inputs: str, **attributes: Any) -> str:
        output = graph.name(op_type.lower())
        graph.node(op_type, list(inputs), [output], **attributes)
        return output

    missing = apply("IsNaN", features)
    block = apply("Where", missing, graph.constant("medians", tabular.medians), features)
    if len(tabular.indicated):
        indicated = apply("Gather", missing, graph.constant("indicated", tabular.indicated), axis=1)
        block = apply("Concat", block, apply("Cast", indicated, to=TensorProto.FLOAT), axis=1)
    scaled = apply(
        "Mul",
        apply("Sub", block, graph.constant("centres", tabular.centres)),
        graph.constant("scales", tabular.scales),
    )
    # Smooth clipping to (-3, 3): x / sqrt(1 + x * x / 9), in the preprocessing's order.
    ninth = graph.constant("ninth", np.array(1 / 9, dtype=_F32))
    one = graph.constant("one", np.array(1, dtype=_F32))
    root = apply("Sqrt", apply("Add", one, apply("Mul", ninth, apply("Mul", scaled, scaled))))
    return apply("Div", scaled, root)


def add_tabular(graph: Graph, tabular: Tabular, features: str, outputs: list[str]) -> None:
    """A classifier's label and probabilities, or a regressor's values, from the table's rows."""
    network_input = _add_preprocessing(graph, tabular, features)
    if tabular.classifier is not None:
        add_classifier(graph, tabular.classifier, network_input, outputs[0], outputs[1])
        return
    raw = graph.name("outputs")
    add_network(graph, tabular.network, network_input, raw)
    # The standardised output back in the targets' units.
    scaled = graph.name("scaled")
    graph.node("Mul", [raw, graph.constant("target_scale", np.array(tabular.target_scale, _F32))], [scaled])
    values = graph.name("values")
    graph.node("Add", [scaled, graph.constant("target_mean", np.array(tabular.target_mean, _F32))], [values])
    if tabular.clamp is not None:
        low, high = (graph.constant(n, np.array(v, _F32)) for n, v in zip(("low", "high"), tabular.clamp))
        clamped = graph.name("clamped")
        graph.node("Clip", [values, low, high], [clamped])
        values = clamped
    graph.node("Reshape", [values, graph.constant("flat", np.array([-1], dtype=np.int64))], [outputs[0]])
