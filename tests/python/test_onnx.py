"""Export to ONNX: every exported graph passes ONNX's full check, and ONNX Runtime gives
brevix's own outputs for every layer kind, for every kind of estimator with every hidden
activation and for pipelines that skl2onnx converts, NaN logits and logits near a logistic
output's one half included; names cost a look-up or two each; files are written whole or not
at all; the command line and the refusals."""

import importlib.util
import os
import pickle
import resource
import signal
import subprocess
import sys
from pathlib import Path

import brevix
import brevix_onnx
import numpy as np
import onnx
import onnxruntime
import pytest
import scipy.special
import skl2onnx
from brevix_onnx import _export, _network, _skl2onnx
from brevix_sklearn import MLPClassifier, MLPRegressor
from sklearn.base import is_regressor
from sklearn.neural_network import MLPClassifier as SklearnMLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn_cases import digits, object_state_pickle, softmax_only_pickle

# The fits here are short on purpose: what matters is the exported graph, not convergence.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

# float32 rounding, relative to the largest output.
TOLERANCE = 1e-5


def relative_error(got, expected):
    return float(np.max(np.abs(got - expected)) / np.max(np.abs(expected)))


def checked(proto):
    onnx.checker.check_model(proto, full_check=True)
    return proto


def run(proto, **inputs):
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    session = onnxruntime.InferenceSession(
        checked(proto).SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    return dict(zip([output.name for output in session.get_outputs()], session.run(None, inputs)))


def model_of(*layers):
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    return model


def sequential(*layers):
    container = brevix.Sequential()
    for layer in layers:
        container.add(layer)
    return container


def nested():
    innermost = sequential(brevix.DenseLayer(6, 6), brevix.LeakyReLULayer(0.25))
    return model_of(
        brevix.DenseLayer(4, 6), sequential(brevix.ReLULayer(), innermost), brevix.DenseLayer(6, 3)
    )


def shared_dense():
    square = brevix.DenseLayer(5, 5)
    return model_of(brevix.DenseLayer(4, 5), square, brevix.ReLULayer(), square, brevix.DenseLayer(5, 2))


def shared_sequential():
    block = sequential(brevix.DenseLayer(5, 5), brevix.LeakyReLULayer(0.1))
    return model_of(brevix.DenseLayer(4, 5), block, sequential(block, brevix.ReLULayer()), block)


def deep_and_wide():
    widths = [4, 64, 96, 64, 8]
    layers = []
    for n_in, n_out in zip(widths, widths[1:]):
        layers += [brevix.DenseLayer(n_in, n_out), brevix.ReLULayer()]
    return model_of(*layers[:-1])


# (id, builder, distinct dense layers, dense applications)
NETWORKS = [
    ("dense", lambda: model_of(brevix.DenseLayer(4, 3)), 1, 1),
    ("relu", lambda: model_of(brevix.DenseLayer(4, 8), brevix.ReLULayer(), brevix.DenseLayer(8, 2)), 2, 2),
    (
        "leaky_default",
        lambda: model_of(brevix.DenseLayer(4, 8), brevix.LeakyReLULayer(), brevix.DenseLayer(8, 1)),
        2,
        2,
    ),
    ("leaky_steep", lambda: model_of(brevix.DenseLayer(4, 8), brevix.LeakyReLULayer(alpha=0.7)), 1, 1),
    ("activation_first", lambda: model_of(brevix.ReLULayer(), brevix.DenseLayer(4, 3)), 1, 1),
    ("nested", nested, 3, 3),
    ("shared_dense", shared_dense, 3, 4),
    ("shared_sequential", shared_sequential, 2, 4),
    ("deep_and_wide", deep_and_wide, 4, 4),
]


def inputs(rows, features=4, seed=0):
    # Both signs, so every activation sees both of its sides.
    return np.random.default_rng(seed).normal(scale=2.0, size=(rows, features)).astype(np.float32)


@pytest.mark.parametrize("rows", [1, 300])
@pytest.mark.parametrize("build, distinct, applications", [pytest.param(*n[1:], id=n[0]) for n in NETWORKS])
def test_onnx_runtime_gives_the_outputs_of_predict(build, distinct, applications, rows):
    brevix.set_seed(11)
    model = build()
    X = inputs(rows)
    proto = brevix_onnx.to_onnx(model)
    (got,) = run(proto, X=X).values()
    expected = model.predict(X)
    assert got.dtype == np.float32 and got.shape == expected.shape
    assert relative_error(got, expected) <= TOLERANCE
    # A layer used at several places is one pair of initializers, referenced at each place.
    assert len(proto.graph.initializer) == 2 * distinct
    assert [node.op_type for node in proto.graph.node].count("Gemm") == applications


def test_activations_alone_keep_any_width():
    proto = brevix_onnx.to_onnx(model_of(brevix.LeakyReLULayer(0.5), brevix.ReLULayer()))
    X = inputs(3, features=7)
    np.testing.assert_array_equal(run(proto, X=X)["Y"], np.maximum(X, 0))


def test_the_graph_names_its_input_output_producer_and_opset():
    proto = brevix_onnx.to_onnx(nested())
    (features,) = proto.graph.input
    (output,) = proto.graph.output
    assert (features.name, output.name) == ("X", "Y")
    for value, width in [(features, 4), (output, 3)]:
        assert value.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
        batch, columns = value.type.tensor_type.shape.dim
        assert batch.dim_param == "N" and columns.dim_value == width
    assert (proto.producer_name, proto.producer_version) == ("brevix", brevix.__version__)
    assert [(o.domain, o.version) for o in proto.opset_import] == [("", brevix_onnx.DEFAULT_OPSET)]
    assert brevix_onnx.DEFAULT_OPSET == 17
    assert proto.ir_version == onnx.helper.find_min_ir_version_for(proto.opset_import) == 8


@pytest.mark.parametrize("opset", [7, 13, 21])
def test_the_opset_asked_for_is_the_one_written_and_runs(opset):
    brevix.set_seed(5)
    model = shared_sequential()
    proto = brevix_onnx.to_onnx(model, opset=opset)
    assert [o.version for o in proto.opset_import] == [opset]
    X = inputs(20)
    assert relative_error(run(proto, X=X)["Y"], model.predict(X)) <= TOLERANCE


def test_the_newest_opset_onnx_knows_is_accepted():
    newest = onnx.defs.onnx_opset_version()
    proto = checked(brevix_onnx.to_onnx(nested(), opset=newest))
    assert [o.version for o in proto.opset_import] == [newest]


@pytest.mark.parametrize(
    "opset, error",
    [
        (6, ValueError),
        (onnx.defs.onnx_opset_version() + 1, ValueError),
        ("17", TypeError),
        (17.0, TypeError),
        (True, TypeError),
    ],
)
def test_opsets_outside_what_onnx_knows_are_refused(opset, error):
    with pytest.raises(error, match="opset must be"):
        brevix_onnx.to_onnx(model_of(brevix.DenseLayer(2, 2)), opset=opset)


@pytest.mark.parametrize("as_path", [str, Path])
def test_a_path_receives_the_model_returned(tmp_path, as_path):
    path = tmp_path / "model.onnx"
    proto = brevix_onnx.to_onnx(model_of(brevix.DenseLayer(2, 3)), as_path(path))
    assert onnx.load(path).SerializeToString() == proto.SerializeToString()


def classifier_data(labels, rows=90, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 4))
    return X, np.asarray(labels)[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)]


@pytest.mark.parametrize(
    "labels, label_type",
    [
        ([3, 7, 11], np.int64),
        (np.array([-(2**40), 0, 2**40], dtype=np.int64), np.int64),
        (np.array([0, 1, 2], dtype=np.uint8), np.int64),
        (["cat", "dog", "émeu"], object),
        (np.array(["no", "yes", "maybe"], dtype=object), object),
    ],
)
@pytest.mark.parametrize("rows", [1, 90])
def test_classifier_labels_are_exact_and_probabilities_agree(labels, label_type, rows):
    X, y = classifier_data(labels)
    classifier = MLPClassifier(hidden_layer_sizes=(8,), max_iter=30, random_state=0).fit(X, y)
    outputs = run(brevix_onnx.to_onnx(classifier), X=X[:rows].astype(np.float32))
    assert outputs["label"].dtype == label_type
    assert outputs["label"].tolist() == classifier.predict(X[:rows]).tolist()
    probabilities = outputs["probabilities"]
    assert probabilities.dtype == np.float32 and probabilities.shape == (rows, 3)
    assert relative_error(probabilities, classifier.predict_proba(X[:rows])) <= TOLERANCE


def test_classifier_ties_go_to_the_first_class_as_in_predict():
    X, y = classifier_data([0, 1, 2])
    classifier = MLPClassifier(hidden_layer_sizes=(4,), max_iter=5, random_state=0).fit(X, y)
    last = classifier.model_.get_layers()[-1]
    last.set_weights(np.zeros_like(last.get_weights()))
    last.set_bias(np.array([[1.0, 2.0, 2.0]], dtype=np.float32))
    outputs = run(brevix_onnx.to_onnx(classifier), X=X[:5].astype(np.float32))
    assert outputs["label"].tolist() == classifier.predict(X[:5]).tolist() == [1] * 5


NAN, INF = np.float32("nan"), np.float32("inf")


@pytest.mark.parametrize(
    "logits",
    [[1, NAN, NAN], [NAN, 5, 1], [2, 2, NAN], [-INF, -INF, -INF], [INF, 0, INF], [INF, -INF, NAN], [1, 4, 4]],
)
def test_classifier_rows_with_nan_take_the_class_predict_takes(logits):
    """predict takes NumPy's argmax of the softmax probabilities (the first NaN wins, else the
    first largest), as scikit-learn's does; ONNX Runtime's ArgMax passes over NaN, so the graph
    decides rows holding one itself."""
    X, y = classifier_data([3, 7, 11])
    classifier = MLPClassifier(hidden_layer_sizes=(4,), max_iter=5, random_state=0).fit(X, y)
    last = classifier.model_.get_layers()[-1]
    last.set_weights(np.zeros_like(last.get_weights()))
    last.set_bias(np.array([logits], dtype=np.float32))  # every row's logits
    row = np.array(logits, dtype=np.float32)
    with np.errstate(invalid="ignore"):
        shifted = np.exp(row - row.max())
        expected = [[3, 7, 11][np.argmax(shifted / shifted.sum())]] * 4  # scikit-learn's softmax, then argmax
    with np.errstate(invalid="ignore"):  # infinities that meet warn in predict as in scikit-learn's
        assert classifier.predict(X[:4]).tolist() == expected
    assert run(brevix_onnx.to_onnx(classifier), X=X[:4].astype(np.float32))["label"].tolist() == expected


def first_max_graph(shape, axis, opset):
    """A graph computing add_first_max_index of its input S, of shape (N, *shape), along axis."""
    graph = _export._ModelGraph()
    _network.add_first_max_index(graph, "S", shape[axis - 1], axis, "I")
    dims = ["N", *shape]
    kept = [1 if d == axis else size for d, size in enumerate(dims)]
    return onnx.helper.make_model(
        onnx.helper.make_graph(
            graph.nodes,
            "first_max",
            [onnx.helper.make_tensor_value_info("S", onnx.TensorProto.FLOAT, dims)],
            [onnx.helper.make_tensor_value_info("I", onnx.TensorProto.INT64, kept)],
            graph.initializers,
        ),
        opset_imports=[onnx.helper.make_opsetid("", opset)],
        ir_version=max(4, onnx.helper.find_min_ir_version_for([onnx.helper.make_opsetid("", opset)])),
    )


# Every kind of float32 that decides a comparison: NaN, both infinities and zeros, ties.
SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, 0.5, -3.0, 1e-45], dtype=np.float32)


@pytest.mark.parametrize("opset", [7, 13, 17, 21])
def test_first_max_index_is_numpys_argmax_along_any_axis(opset):
    """Softmax rows (N, C); a logistic output's (1 - p, p) pairs, where the rule is
    scikit-learn's p > 0.5 (a NaN p gives the negative class); a multilabel output's pairs
    (N, labels, 2) along the last axis, each label decided the same way."""
    rng = np.random.default_rng(opset)
    for shape, axis in [((5,), 1), ((1,), 1), ((4, 3), 1), ((4, 3), 2)]:
        scores = rng.choice(SPECIAL, size=(300, *shape))
        (index,) = run(first_max_graph(shape, axis, opset), S=scores).values()
        np.testing.assert_array_equal(index, np.argmax(scores, axis=axis, keepdims=True), err_msg=str(shape))
    p = rng.choice(np.array([np.nan, 0.0, 0.25, 0.5, 0.75, 1.0], dtype=np.float32), size=(300, 6))
    pairs = np.stack([np.float32(1) - p, p], axis=-1)
    (logistic,) = run(first_max_graph((2,), 1, opset), S=pairs[:, 0]).values()
    np.testing.assert_array_equal(logistic[:, 0], p[:, 0] > 0.5)
    (multilabel,) = run(first_max_graph((6, 2), 2, opset), S=pairs).values()
    np.testing.assert_array_equal(multilabel[..., 0], p > 0.5)


def task(kind, X):
    """(estimator class, its loss parameter, targets) of each kind of output."""
    tasks = {
        "multiclass": (MLPClassifier, {}, np.array([3, 7, 11])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)]),
        "binary": (MLPClassifier, {}, np.where(X[:, 0] > 0, "yes", "no")),
        "one-class": (MLPClassifier, {}, np.full(len(X), 5)),
        "multilabel": (MLPClassifier, {}, (X[:, :3] > 0).astype(int)),
        "squared_error": (MLPRegressor, {}, X[:, 0] * 2),
        "squared_error-2d": (MLPRegressor, {}, X[:, :2] - 1),
        "poisson": (MLPRegressor, {"loss": "poisson"}, np.exp(X[:, 0] / 2)),
        "poisson-2d": (MLPRegressor, {"loss": "poisson"}, np.exp(X[:, :2] / 2)),
    }
    return tasks[kind]


def predicted(estimator, rows):
    """What the exported outputs hold, by name, as the estimator (or pipeline) predicts them."""
    if is_regressor(estimator):
        return {"variable": estimator.predict(rows)}
    return {"label": estimator.predict(rows), "probabilities": estimator.predict_proba(rows)}


def assert_outputs_are_predictions(outputs, expected):
    assert list(outputs) == list(expected)
    for name, values in expected.items():
        assert outputs[name].shape == values.shape, name
        if name == "label":
            assert outputs[name].tolist() == values.tolist()
        else:
            assert outputs[name].dtype == np.float32
            assert relative_error(outputs[name], values) <= TOLERANCE, name


@pytest.mark.parametrize("activation", ["identity", "logistic", "tanh", "relu", "leaky_relu"])
@pytest.mark.parametrize(
    "kind",
    [
        "multiclass",
        "binary",
        "one-class",
        "multilabel",
        "squared_error",
        "squared_error-2d",
        "poisson",
        "poisson-2d",
    ],
)
def test_estimators_of_every_output_and_activation_export_their_predictions(kind, activation):
    """Softmax outputs, one logistic output for two classes or one (predict_proba's two columns),
    one per label of a multilabel target (labels a 0/1 matrix), linear and exponential outputs."""
    X, _ = classifier_data([0, 1, 2])
    estimator, loss, y = task(kind, X)
    fitted = estimator(
        hidden_layer_sizes=(8, 6), activation=activation, leaky_alpha=0.3, max_iter=30, random_state=0, **loss
    ).fit(X, y)
    rows = X.astype(np.float32)
    proto = brevix_onnx.to_onnx(fitted)
    outputs = run(proto, X=rows)
    for value in proto.graph.output:  # declared as they come: N free, every other width fixed
        widths = [dim.dim_value or None for dim in value.type.tensor_type.shape.dim]
        assert widths == [None, *outputs[value.name].shape[1:]], value.name
    assert_outputs_are_predictions(outputs, predicted(fitted, rows))


def with_logits(classifier, logits):
    """The classifier, its network made to give these logits for every row."""
    last = classifier.model_.get_layers()[-1]
    last.set_weights(np.zeros_like(last.get_weights()))
    last.set_bias(np.array([logits], dtype=np.float32))
    return classifier


def read_as_positive(logits, dtype):
    """scikit-learn's reading of a logistic output: the logistic function in dtype, then p > 0.5."""
    return scipy.special.expit(logits.astype(dtype)) > 0.5


# Logits about where the reading turns positive: past 8.94e-8 in float32, past 1.67e-16 in float64
# (ONNX Runtime's float32 Sigmoid passes one half only from 1.19e-7 on); NaN reads as negative.
NEAR_ONE_HALF = np.array(
    [np.nan, -np.inf, np.inf, -0.0, 0.0, 1e-45, -1e-45, 1e-16, 1.6653345e-16, 1.6653347e-16, 1e-10]
    + [8.940697e-08, 8.9406974e-08, 1.1920929e-07, 0.25],
    dtype=np.float32,
)


@pytest.mark.parametrize("fit_dtype", [np.float32, np.float64])
def test_logistic_outputs_read_logits_near_one_half_as_predict_does(fit_dtype):
    """predict reads float32 rows in the fit's dtype (the wider of the two): a logit of 1e-10
    gives p = 0.5 exactly in float32, the negative class, and p > 0.5 in float64."""
    X, _ = classifier_data([0, 1, 2])
    rows = X[:3].astype(np.float32)
    positive = read_as_positive(NEAR_ONE_HALF, fit_dtype)
    assert positive.sum() == (4 if fit_dtype == np.float32 else 7)  # the table straddles both bounds
    fit = dict(hidden_layer_sizes=(4,), max_iter=2, random_state=0)
    labels = np.resize(np.eye(2, dtype=int), (len(X), len(NEAR_ONE_HALF)))
    multilabel = with_logits(MLPClassifier(**fit).fit(X.astype(fit_dtype), labels), NEAR_ONE_HALF)
    expected = np.tile(positive.astype(np.int64), (3, 1))
    np.testing.assert_array_equal(multilabel.predict(rows), expected)
    np.testing.assert_array_equal(run(brevix_onnx.to_onnx(multilabel), X=rows)["label"], expected)
    for y, classes in [(task("binary", X)[2], ["no", "yes"]), (task("one-class", X)[2], [5, 5])]:
        classifier = MLPClassifier(**fit).fit(X.astype(fit_dtype), y)
        for logit, is_positive in zip(NEAR_ONE_HALF, positive):
            outputs = run(brevix_onnx.to_onnx(with_logits(classifier, [logit])), X=rows)
            expected = [classes[int(is_positive)]] * 3
            assert classifier.predict(rows).tolist() == outputs["label"].tolist() == expected, logit
            np.testing.assert_allclose(
                outputs["probabilities"], classifier.predict_proba(rows), rtol=1e-6, atol=1e-7, equal_nan=True
            )


def test_a_softmax_only_pickle_exports_its_two_softmax_outputs():
    X, y = digits(120)
    loaded = pickle.loads(softmax_only_pickle(X, np.where(y > 4, "big", "small")))
    assert_outputs_are_predictions(run(brevix_onnx.to_onnx(loaded), X=X), predicted(loaded, X))


@pytest.mark.parametrize("pickled", [pickle.dumps, object_state_pickle], ids=["plain", "objects"])
def test_an_unpickled_estimator_exports_the_network_it_predicts_with(pickled):
    """Today's pickles hold the network as plain data, those before as brevix objects: either way
    network_, which the export reads, is the network the loaded estimator predicts with."""
    X, y = digits(120)
    for estimator, target in [
        (MLPClassifier(hidden_layer_sizes=(6,), max_iter=3, random_state=0), y),
        (MLPRegressor(hidden_layer_sizes=(6,), solver="sgd", max_iter=3, random_state=0), X[:, 0]),
    ]:
        loaded = pickle.loads(pickled(estimator.fit(X, target)))
        assert loaded.network_.model is loaded.model_
        assert_outputs_are_predictions(run(brevix_onnx.to_onnx(loaded), X=X), predicted(loaded, X))


@pytest.mark.parametrize("labels", [[0.0, 1.0, 2.0], [False, True, True]])
def test_labels_onnx_cannot_carry_are_refused(labels):
    X, y = classifier_data(labels)
    classifier = MLPClassifier(hidden_layer_sizes=(4,), max_iter=2, random_state=0).fit(X, y)
    with pytest.raises(TypeError, match="cannot export class labels of dtype"):
        brevix_onnx.to_onnx(classifier)


# A single target column predicts 1-D, as scikit-learn's regressor does (and warns that it takes it as 1-D).
@pytest.mark.filterwarnings("ignore:A column-vector y was passed:sklearn.exceptions.DataConversionWarning")
@pytest.mark.parametrize("target_columns, shape", [(None, (90,)), (1, (90,)), (3, (90, 3))])
def test_regressor_variable_has_the_shape_of_predict(target_columns, shape):
    X, _ = classifier_data([0, 1, 2])
    y = X[:, 0] * 2 if target_columns is None else X[:, :target_columns] - 1
    regressor = MLPRegressor(hidden_layer_sizes=(16, 8), max_iter=30, random_state=0).fit(X, y)
    proto = brevix_onnx.to_onnx(regressor)
    (output,) = proto.graph.output
    assert output.name == "variable"
    assert len(output.type.tensor_type.shape.dim) == len(shape)
    variable = run(proto, X=X.astype(np.float32))["variable"]
    assert variable.shape == shape
    assert relative_error(variable, regressor.predict(X)) <= TOLERANCE


@pytest.fixture(scope="module")
def converters():
    brevix_onnx.register_converters()
    brevix_onnx.register_converters()  # a second call changes nothing


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("labels", [[3, 7, 11], ["cat", "dog", "émeu"]])
def test_pipeline_classifier_gives_a_list_of_maps_by_default(converters, labels, dtype):
    X, y = classifier_data(labels)
    pipeline = make_pipeline(
        StandardScaler(), MLPClassifier(hidden_layer_sizes=(8,), max_iter=30, random_state=0)
    )
    pipeline.fit(X, y)
    proto = skl2onnx.to_onnx(pipeline, X[:1].astype(dtype))
    label, probabilities = run(proto, X=X.astype(dtype)).values()
    assert label.tolist() == pipeline.predict(X).tolist()
    expected = pipeline.predict_proba(X)
    assert [list(row) for row in probabilities] == [list(pipeline.classes_)] * len(X)
    as_table = np.array([[row[c] for c in pipeline.classes_] for row in probabilities])
    assert relative_error(as_table, expected) <= TOLERANCE


def test_pipeline_classifier_without_zipmap_gives_the_tensor(converters):
    X, y = classifier_data(["cat", "dog", "émeu"])
    classifier = MLPClassifier(hidden_layer_sizes=(8,), max_iter=30, random_state=0)
    pipeline = make_pipeline(StandardScaler(), classifier).fit(X, y)
    proto = skl2onnx.to_onnx(pipeline, X[:1].astype(np.float32), options={id(classifier): {"zipmap": False}})
    outputs = run(proto, X=X.astype(np.float32))
    assert outputs["label"].tolist() == pipeline.predict(X).tolist()
    assert outputs["probabilities"].dtype == np.float32
    assert relative_error(outputs["probabilities"], pipeline.predict_proba(X)) <= TOLERANCE


@pytest.mark.parametrize("target_columns", [None, 2])
def test_pipeline_regressor(converters, target_columns):
    X, _ = classifier_data([0, 1, 2])
    y = X[:, 0] * 2 if target_columns is None else X[:, :target_columns] - 1
    pipeline = make_pipeline(
        StandardScaler(), MLPRegressor(hidden_layer_sizes=(8,), max_iter=30, random_state=0)
    )
    pipeline.fit(X, y)
    (variable,) = run(skl2onnx.to_onnx(pipeline, X[:1].astype(np.float32)), X=X.astype(np.float32)).values()
    assert variable.shape == pipeline.predict(X).shape
    assert relative_error(variable, pipeline.predict(X)) <= TOLERANCE


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", ["binary", "one-class", "multilabel", "poisson", "poisson-2d"])
def test_pipelines_of_every_output_give_their_predictions(converters, kind, dtype):
    X, _ = classifier_data([0, 1, 2])
    estimator, loss, y = task(kind, X)
    final = estimator(hidden_layer_sizes=(8,), activation="tanh", max_iter=30, random_state=0, **loss)
    pipeline = make_pipeline(StandardScaler(), final).fit(X, y)
    options = {} if is_regressor(final) else {id(final): {"zipmap": False}}
    rows = X.astype(dtype)
    outputs = run(skl2onnx.to_onnx(pipeline, rows[:1], options=options), X=rows)
    assert_outputs_are_predictions(outputs, predicted(pipeline, rows))


@pytest.mark.parametrize("input_dtype", [np.float32, np.float64])
def test_pipeline_logistic_outputs_read_logits_in_the_dtype_predict_gets(converters, input_dtype):
    """An estimator fitted on float32 data reads float64 rows in float64: a pipeline converted for
    float64 input reads its logits so too."""
    X, _ = classifier_data([0, 1, 2])
    labels = np.resize(np.eye(2, dtype=int), (len(X), len(NEAR_ONE_HALF)))
    final = MLPClassifier(hidden_layer_sizes=(4,), max_iter=2, random_state=0)
    pipeline = make_pipeline(StandardScaler(), final).fit(X.astype(np.float32), labels)
    with_logits(final, NEAR_ONE_HALF)
    rows = X[:3].astype(input_dtype)
    expected = np.tile(read_as_positive(NEAR_ONE_HALF, input_dtype).astype(np.int64), (3, 1))
    np.testing.assert_array_equal(pipeline.predict(rows), expected)
    proto = skl2onnx.to_onnx(pipeline, rows[:1], options={id(final): {"zipmap": False}})
    np.testing.assert_array_equal(run(proto, X=rows)["label"], expected)


@pytest.mark.parametrize("kind", ["binary", "multilabel"])
def test_pipeline_logistic_classifier_gives_a_list_of_maps_by_default(converters, kind):
    X, _ = classifier_data([0, 1, 2])
    pipeline = make_pipeline(
        StandardScaler(), MLPClassifier(hidden_layer_sizes=(8,), max_iter=30, random_state=0)
    ).fit(X, task(kind, X)[2])
    rows = X.astype(np.float32)
    label, probabilities = run(skl2onnx.to_onnx(pipeline, rows[:1]), X=rows).values()
    assert label.tolist() == pipeline.predict(rows).tolist()
    assert [list(row) for row in probabilities] == [list(pipeline.classes_)] * len(X)
    as_table = np.array([[row[c] for c in pipeline.classes_] for row in probabilities])
    assert relative_error(as_table, pipeline.predict_proba(rows)) <= TOLERANCE


@pytest.mark.parametrize("zipmap", [True, "columns"])
def test_pipeline_classifier_of_one_class_takes_no_zipmap(converters, zipmap):
    """Its predict_proba has two columns for one class: a list of maps from label to probability
    cannot hold them, and ONNX Runtime would refuse the graph at every run."""
    X, _ = classifier_data([0, 1, 2])
    final = MLPClassifier(hidden_layer_sizes=(4,), max_iter=2, random_state=0)
    pipeline = make_pipeline(StandardScaler(), final).fit(X, task("one-class", X)[2])
    with pytest.raises(ValueError, match="fitted on one class.*convert it with the option zipmap=False"):
        skl2onnx.to_onnx(pipeline, X[:1].astype(np.float32), options={id(final): {"zipmap": zipmap}})


@pytest.mark.parametrize(
    "build, message",
    [
        (brevix.Model, "has no layers to export"),
        (lambda: model_of(brevix.Sequential(), sequential(brevix.Sequential())), "has no layers to export"),
        (
            lambda: model_of(brevix.DenseLayer(3, 4), brevix.ReLULayer(), brevix.DenseLayer(5, 2)),
            r"layer 3 of its forward pass is a DenseLayer\(5, 2\) but the layers before it give 4 features",
        ),
        (MLPClassifier, "MLPClassifier is not fitted yet"),
        (MLPRegressor, "MLPRegressor is not fitted yet"),
    ],
)
def test_models_without_a_network_to_run_are_refused(build, message):
    with pytest.raises(ValueError, match=message):
        brevix_onnx.to_onnx(build())


def doubled(levels):
    """A container whose forward pass applies one layer 2 ** levels times."""
    block = sequential(brevix.ReLULayer())
    for _ in range(levels):
        block = sequential(block, block)
    return block


def test_forward_passes_beyond_the_limit_are_refused():
    # 65536 nodes at most, a second's work: a million, which a model file of a few hundred bytes
    # holds, took 2.9 GB. Counted before a node is made.
    assert len(brevix_onnx.to_onnx(model_of(doubled(16))).graph.node) == 65536
    with pytest.raises(ValueError, match="applies 65537 layers, more than the 65536 an export takes"):
        brevix_onnx.to_onnx(model_of(doubled(16), brevix.ReLULayer()))
    with pytest.raises(ValueError, match="applies 1048576 layers, more than the 65536"):
        brevix_onnx.to_onnx(model_of(doubled(20)))
    # The engine's limit, as for model files: its walk, which the export reads, refuses the pass.
    for walked in (brevix_onnx.to_onnx, brevix.Model.walk):
        with pytest.raises(ValueError, match="applies 2097152 layers, more than the 1048576"):
            walked(model_of(doubled(21)))
    assert len(brevix_onnx.to_onnx(model_of(doubled(3))).graph.node) == 8


class CountingSet(set):
    """A set that counts how often it is asked whether it holds something."""

    looked_up = 0

    def __contains__(self, item):
        self.looked_up += 1
        return super().__contains__(item)


def test_a_name_costs_a_look_up_or_two_however_often_its_seed_was_used():
    """Each name was found by trying every earlier one of its seed again, so an export of
    16384 nodes took 55 s; the names are still the first free of seed, seed_1, seed_2, ..."""
    graph = _export._ModelGraph()
    graph._used = CountingSet()
    taken_first = graph.name("hidden_2")
    names = [graph.name("hidden") for _ in range(5000)]
    assert taken_first == "hidden_2"
    assert names[:4] == ["hidden", "hidden_1", "hidden_3", "hidden_4"]
    assert names[-1] == "hidden_5000" and len(set(names)) == 5000
    assert graph._used.looked_up <= 2 * 5001


class Sklearn2OnnxScope:
    """Names as skl2onnx's scope makes them (seed, seed1, seed2, ...: the first one free),
    counting every name it tries."""

    def __init__(self):
        self.used, self.tries = set(), 0

    def _unique(self, seed):
        candidate, number = seed, 0
        while True:
            self.tries += 1
            if candidate not in self.used:
                self.used.add(candidate)
                return candidate
            number += 1
            candidate = f"{seed}{number}"

    get_unique_variable_name = get_unique_operator_name = _unique


def test_pipeline_names_cost_skl2onnx_a_try_or_two_however_often_their_seed_was_used():
    scope = Sklearn2OnnxScope()
    graph = _skl2onnx._ContainerGraph(scope, container=None)
    names = [graph.name("hidden") for _ in range(5000)]
    assert names[:3] == ["hidden", "hidden1", "hidden2"] and len(set(names)) == 5000
    assert scope.tries <= 2 * 5000


def fitted_sklearn_mlp():
    X, y = classifier_data([0, 1, 2])
    # A huge tol stops it as converged after n_iter_no_change passes.
    return SklearnMLPClassifier(hidden_layer_sizes=(2,), max_iter=50, tol=10.0, random_state=0).fit(X, y)


@pytest.mark.parametrize(
    "make, given",
    [
        (lambda: None, "got None"),
        (lambda: "model.brx", "got str"),
        (lambda: brevix.DenseLayer(2, 2), "got brevix.DenseLayer"),
        (lambda: sequential(brevix.DenseLayer(2, 2)), "got brevix.Sequential"),
        (fitted_sklearn_mlp, "got sklearn.neural_network._multilayer_perceptron.MLPClassifier"),
    ],
)
def test_anything_else_is_refused_naming_what_was_given_and_what_is_accepted(make, given):
    with pytest.raises(TypeError) as refused:
        brevix_onnx.to_onnx(make())
    message = str(refused.value)
    assert given in message
    assert (
        "a brevix.Model or a fitted brevix_sklearn MLPClassifier, MLPRegressor, TabularClassifier or "
        "TabularRegressor" in message
    )


def command_line(*args, cwd, preexec_fn=None):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(brevix.__file__))
    package_dir = importlib.util.find_spec("brevix_onnx").submodule_search_locations[0]
    package_parent = os.path.dirname(os.path.abspath(package_dir))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, package_parent, env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "brevix_onnx", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=120,
        preexec_fn=preexec_fn,
    )


def test_command_line_converts_a_saved_model(tmp_path):
    brevix.set_seed(2)
    model = shared_dense()
    model.save(tmp_path / "model.brx")
    result = command_line("model.brx", "model.onnx", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "wrote model.onnx\n"
    X = inputs(50)
    assert relative_error(run(onnx.load(tmp_path / "model.onnx"), X=X)["Y"], model.predict(X)) <= TOLERANCE


def test_command_line_writes_the_opset_asked_for(tmp_path):
    model_of(brevix.DenseLayer(2, 2)).save(tmp_path / "model.brx")
    assert command_line("--opset", 9, "model.brx", "model.onnx", cwd=tmp_path).returncode == 0
    assert [o.version for o in onnx.load(tmp_path / "model.onnx").opset_import] == [9]


def saved(folder, model=None):
    path = folder / "model.brx"
    (model or model_of(brevix.DenseLayer(3, 2))).save(path)
    return path


def damaged(folder):
    path = saved(folder)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def truncated(folder):
    path = saved(folder)
    path.write_bytes(path.read_bytes()[:30])


EXPORT_ERRORS = {
    # case: (the path to write, relative to the folder; exception; the path it names; its text)
    "folder-as-target": (".", IsADirectoryError, ".", "Is a directory"),
    "missing-parent": ("no/such/m.onnx", FileNotFoundError, "no/such", "No such folder"),
    "file-as-parent": ("plain/m.onnx", NotADirectoryError, "plain", "Not a directory"),
    "device": ("null", OSError, "/dev/null", "Not a regular file"),
}


@pytest.mark.parametrize("target, error, at_fault, text", EXPORT_ERRORS.values(), ids=EXPORT_ERRORS.keys())
def test_an_export_that_cannot_be_written_names_what_is_at_fault_as_save_does(
    tmp_path, target, error, at_fault, text
):
    (tmp_path / "plain").write_bytes(b"a file, not a folder")
    (tmp_path / "null").symlink_to("/dev/null")
    with pytest.raises(error) as raised:
        brevix_onnx.to_onnx(model_of(brevix.DenseLayer(2, 2)), tmp_path / target)
    assert type(raised.value) is error
    assert raised.value.filename == os.path.normpath(tmp_path / at_fault)
    assert raised.value.strerror == text
    assert sorted(os.listdir(tmp_path)) == ["null", "plain"]


def test_an_export_replaces_its_target_whole_keeping_its_permissions(tmp_path):
    target = tmp_path / "model.onnx"
    target.write_bytes(b"an older file")
    target.chmod(0o640)
    proto = brevix_onnx.to_onnx(model_of(brevix.DenseLayer(2, 3)), target)
    assert target.read_bytes() == proto.SerializeToString()
    assert target.stat().st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["model.onnx"]


def file_size_limit(limit):
    """For a child: files may grow to `limit` bytes, and a write past it fails with EFBIG
    (as on a full disk) instead of ending the process."""

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    return limit_file_size


@pytest.mark.parametrize("out", ["model.onnx", "model.brx"], ids=["earlier-export", "the-model-itself"])
def test_an_export_that_fails_midway_leaves_the_target_as_it_was(tmp_path, out):
    """A write that fails (the file size limit stands in for a full disk) leaves the
    earlier export, or the model file itself when it is also the output, whole."""
    brevix.set_seed(4)
    model = model_of(brevix.DenseLayer(60, 60), brevix.ReLULayer(), brevix.DenseLayer(60, 2))
    model.save(tmp_path / "model.brx")
    brevix_onnx.to_onnx(model_of(brevix.DenseLayer(3, 2)), tmp_path / "model.onnx")
    before = (tmp_path / out).read_bytes()
    result = command_line("model.brx", out, cwd=tmp_path, preexec_fn=file_size_limit(4096))
    assert result.returncode == 1
    assert result.stderr.startswith(
        f"brevix_onnx: cannot convert model.brx to {out}: [Errno 27] File too large"
    )
    assert (tmp_path / out).read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["model.brx", "model.onnx"]


def test_an_export_to_a_pipe_is_refused_at_once(tmp_path):
    """Opening a pipe to write waits for a reader, for good when none comes."""
    saved(tmp_path)
    os.mkfifo(tmp_path / "pipe")
    result = command_line("model.brx", "pipe", cwd=tmp_path)
    assert result.returncode == 1
    assert (
        result.stderr
        == "brevix_onnx: cannot convert model.brx to pipe: [Errno 22] Not a regular file: 'pipe'\n"
    )


@pytest.mark.parametrize(
    "prepare, out, message",
    [
        (lambda folder: None, "out.onnx", "cannot read model.brx: [Errno 2] No such file or directory"),
        (lambda folder: (folder / "model.brx").mkdir(), "out.onnx", "cannot read model.brx: [Errno 21]"),
        (lambda folder: (folder / "model.brx").write_text("hello"), "out.onnx", "cannot read model.brx: "),
        (damaged, "out.onnx", "cannot read model.brx: "),
        (truncated, "out.onnx", "cannot read model.brx: "),
        (
            lambda folder: saved(folder, brevix.Model()),
            "out.onnx",
            "cannot convert model.brx to out.onnx: the brevix.Model has no layers",
        ),
        (saved, "missing/out.onnx", "cannot convert model.brx to missing/out.onnx: [Errno 2]"),
    ],
)
def test_command_line_fails_with_one_line(tmp_path, prepare, out, message):
    prepare(tmp_path)
    result = command_line("model.brx", out, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"brevix_onnx: {message}"), result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert not (tmp_path / "out.onnx").exists()
