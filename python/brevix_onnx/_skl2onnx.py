"""brevix_sklearn's estimators as skl2onnx converters, so skl2onnx converts pipelines holding them."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import onnx
from onnx import numpy_helper

from brevix_onnx._network import (
    add_classifier,
    add_regressor,
    check_operators,
    read_classifier,
    read_regressor,
)


def _data_types() -> Any:
    """skl2onnx's variable types, imported when skl2onnx first calls a converter."""
    from skl2onnx.common import data_types  # type: ignore[import-untyped]

    return data_types


class _ContainerGraph:
    """Writes nodes into skl2onnx's container, under names its scope hands out."""

    def __init__(self, scope: Any, container: Any) -> None:
        self._scope = scope
        self._container = container
        # How often each seed was asked for. skl2onnx tries seed, seed1, seed2, ... one by one, so
        # a seed asked for at every node would cost as many tries as earlier uses; asking for
        # the numbered seed it would end at anyway costs one.
        self._uses: dict[str, int] = {}

    def _numbered(self, seed: str) -> str:
        uses = self._uses.get(seed, 0)
        self._uses[seed] = uses + 1
        return f"{seed}{uses}" if uses else seed

    def name(self, seed: str) -> str:
        name: str = self._scope.get_unique_variable_name(self._numbered(seed))
        return name

    def constant(self, seed: str, value: npt.NDArray[Any]) -> str:
        name = self.name(seed)
        tensor = numpy_helper.from_array(value, name)
        content = list(tensor.string_data) if value.dtype == object else value.ravel()
        self._container.add_initializer(name, tensor.data_type, list(value.shape), content)
        return name

    def node(self, op_type: str, inputs: list[str], outputs: list[str], **attributes: Any) -> None:
        # skl2onnx wants each node's operator version: the newest the pipeline's opset allows.
        version = onnx.defs.get_schema(
            op_type, max_inclusive_version=self._container.target_opset
        ).since_version
        name = self._scope.get_unique_operator_name(self._numbered(op_type))
        self._container.add_node(op_type, inputs, outputs, op_version=version, name=name, **attributes)


def _float_features(graph: _ContainerGraph, operator: Any) -> str:
    """The operator's input as float32: a pipeline fed with float64 or integers hands on those."""
    source = operator.inputs[0]
    if isinstance(source.type, _data_types().FloatTensorType):
        name: str = source.full_name
        return name
    cast = graph.name("features")
    graph.node("Cast", [source.full_name], [cast], to=onnx.TensorProto.FLOAT)
    return cast


def _input_dtype(operator: Any) -> type[np.floating[Any]]:
    """The dtype the estimator's predict gets in the pipeline: float32 rows stay float32, anything
    else arrives as float64."""
    return np.float32 if isinstance(operator.inputs[0].type, _data_types().FloatTensorType) else np.float64


def _batch(operator: Any) -> Any:
    return operator.inputs[0].get_first_dimension()


def _classifier_shapes(operator: Any) -> None:
    types = _data_types()
    classifier = read_classifier(operator.raw_operator, _input_dtype(operator))
    zipmap = operator.scope_inst.get_options(operator.raw_operator, {"zipmap": True})["zipmap"]
    if zipmap is not False and classifier.n_probabilities != len(classifier.classes):
        # Refused here: skl2onnx would write a graph that ONNX Runtime refuses at every run.
        raise ValueError(
            "this MLPClassifier was fitted on one class, and predict_proba gives two columns (1 - p, p) "
            "for it; skl2onnx's zipmap needs one column per class: convert it with the option zipmap=False"
        )
    label_type = types.Int64TensorType if classifier.classes.dtype == np.int64 else types.StringTensorType
    label_widths = [len(classifier.classes)] if classifier.multilabel else []
    operator.outputs[0].type = label_type([_batch(operator), *label_widths])
    operator.outputs[1].type = types.FloatTensorType([_batch(operator), classifier.n_probabilities])


def _convert_classifier(scope: Any, operator: Any, container: Any) -> None:
    graph = _ContainerGraph(scope, container)
    classifier = read_classifier(operator.raw_operator, _input_dtype(operator))
    check_operators(classifier.network, container.target_opset)
    label, probabilities = operator.outputs
    features = _float_features(graph, operator)
    add_classifier(graph, classifier, features, label.full_name, probabilities.full_name)


def _regressor_shapes(operator: Any) -> None:
    regressor = read_regressor(operator.raw_operator)
    widths = [] if regressor.one_dimension else [regressor.network.n_outputs]
    operator.outputs[0].type = _data_types().FloatTensorType([_batch(operator), *widths])


def _convert_regressor(scope: Any, operator: Any, container: Any) -> None:
    graph = _ContainerGraph(scope, container)
    regressor = read_regressor(operator.raw_operator)
    check_operators(regressor.network, container.target_opset)
    add_regressor(graph, regressor, _float_features(graph, operator), operator.outputs[0].full_name)


def register_converters() -> None:
    """Teaches skl2onnx brevix_sklearn's MLPClassifier and MLPRegressor, so skl2onnx.to_onnx and
    convert_sklearn convert them, alone or inside a pipeline, into the graphs to_onnx writes.

    The classifier takes skl2onnx's zipmap option: True (the default) gives the probabilities as a
    list of maps from label to probability, False as a float32 tensor, "columns" as one output
    per class; a classifier fitted on one class, whose two columns have one label, takes False
    only. Calling it again changes nothing. Needs skl2onnx and scikit-learn.
    """
    from brevix_sklearn import MLPClassifier, MLPRegressor
    from skl2onnx import update_registered_converter  # type: ignore[import-untyped]

    update_registered_converter(
        MLPClassifier,
        "BrevixMLPClassifier",
        _classifier_shapes,
        _convert_classifier,
        # skl2onnx's classifier parser also asks for nocl (maps keyed by class index), not offered here.
        options={"zipmap": [True, False, "columns"], "nocl": [False]},
    )
    update_registered_converter(MLPRegressor, "BrevixMLPRegressor", _regressor_shapes, _convert_regressor)
