"""Every layer kind through the same paths, one table (kinds.py): the model file, pickle and
copies, predict's fused products against the tape on every kernel variant, ONNX, and what the
engine says of each (describe, walk). The gradients of every kind are checked against finite
differences in tests/cpp/gradient_check_test.cpp."""

import copy
import json
import pickle

import brevix
import brevix_onnx
import numpy as np
import onnxruntime
import pytest
from kinds import KINDS as EVERY_KIND
from kinds import PARAMETRIC, declared_classes, sequential
from layer_kinds import KINDS, data, network, structure
from test_model_file import VERSION_1_FILE

f32 = np.float32
BY_KIND = pytest.mark.parametrize("kind", KINDS)


def trained(kind):
    model = network(kind)
    model.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(0.001))
    model.fit(*data(kind=kind), epochs=2, batch_size=16, verbose=False)
    return model


@BY_KIND
def test_a_model_file_holds_the_kind_and_training_goes_on_from_it(kind, tmp_path):
    model = trained(kind)
    model.save(tmp_path / "model.brx")
    saved = (tmp_path / "model.brx").read_bytes()
    assert saved[8] == KINDS[kind].file_version
    loaded = brevix.Model.load(tmp_path / "model.brx")
    assert structure(loaded.get_layers()) == structure(model.get_layers())
    X, y = data(seed=1, kind=kind)
    assert np.array_equal(loaded.predict(X), model.predict(X))
    loaded.save(tmp_path / "again.brx")
    assert (tmp_path / "again.brx").read_bytes() == saved
    for copy_or_original in (loaded, model):
        brevix.set_seed(9)
        copy_or_original.fit(X, y, epochs=2, batch_size=16, verbose=False)
    assert np.array_equal(loaded.predict(X), model.predict(X))


@BY_KIND
def test_pickles_and_copies_hold_the_kind(kind):
    model = trained(kind)
    layer = model.get_layers()[1]
    if KINDS[kind].state is not None:
        assert layer.__getstate__() == KINDS[kind].state
    X, _ = data(seed=1, kind=kind)
    for again in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert structure(again.get_layers()) == structure(model.get_layers())
        assert np.array_equal(again.predict(X), model.predict(X))
    alone = pickle.loads(pickle.dumps(layer))
    assert type(alone) is type(layer) and alone is not layer
    assert structure([copy.copy(layer)]) == structure([layer])


def test_every_layer_class_is_in_the_table():
    classes = {type(KINDS[kind].make()) for kind in KINDS}
    assert classes == set(brevix.Layer.__subclasses__())


def test_every_kind_is_in_the_table():
    """Every class of a declared kind, layers, losses, regularizers and optimizers: a new kind
    fails here until its row is in the table."""
    assert set(EVERY_KIND) == set(declared_classes())
    for name, kind in EVERY_KIND.items():
        assert type(kind.make()) is getattr(brevix, name)


@BY_KIND
def test_describe_gives_the_kind_its_settings_and_its_arrays(kind):
    layer = KINDS[kind].make()
    described = layer.describe()
    assert described["kind"] == type(layer).__name__
    declared = type(layer)._declaration
    assert list(described["settings"]) == list(declared["settings"])
    # The arrays and nodes a layer has are its kind's, but those it has only with a flag it has not set.
    unset = {flag for flag, value in described["settings"].items() if value is False}
    assert [*described["parameters"], *described["state"]] == [
        name for name in declared["arrays"] if declared["arrays_only_with"].get(name) not in unset
    ]
    if not declared["onnx_summary"]:  # a kind whose settings build its nodes declares none
        assert [node["op_type"] for node in described["onnx"]["nodes"]] == [
            op for op, _, _, only_with in declared["onnx"] if only_with not in unset
        ]
    if kind in PARAMETRIC:
        # The mix waits for the width of its input, which a model gives it when it compiles.
        assert described["settings"]["parametric"] is True
        assert described["parameters"]["mix"].shape == (1, 0) and described["input_width"] is None
        model = brevix.Model()
        for member in (brevix.DenseLayer(4, 6), layer, brevix.DenseLayer(6, 3)):
            model.add(member)
        model.compile(brevix.SGD(), brevix.MSELoss(), None)
        shaped = layer.describe()
        assert np.array_equal(shaped["parameters"]["mix"], np.ones((1, 6), dtype=f32))
        assert (shaped["input_width"], shaped["output_width"]) == (6, 6)
        assert [node["op_type"] for node in shaped["onnx"]["nodes"]][-3:] == ["Sub", "Mul", "Add"]
        assert shaped["onnx"]["vectors"] == ["mix"]
    elif kind == "DenseLayer":
        assert described["settings"] == {"input_size": 6, "output_size": 6}
        weights = layer.get_weights()
        assert np.array_equal(described["parameters"]["weights"], weights)
        assert np.array_equal(described["parameters"]["bias"], layer.get_bias())
        assert (described["input_width"], described["output_width"]) == (6, 6)
        described["parameters"]["weights"] += 1  # a copy: the layer keeps its own
        assert np.array_equal(layer.get_weights(), weights)
    elif "shift" in described["parameters"]:  # the normalisations: scale 1 and shift 0 at first
        assert (described["input_width"], described["output_width"]) == (6, 6)
        assert np.array_equal(described["parameters"]["scale"], np.ones((1, 6), f32))
        assert np.array_equal(described["parameters"]["shift"], np.zeros((1, 6), f32))
    elif declared["arrays"]:
        if described["input_width"] is not None:
            assert described["output_width"] == KINDS[kind].gives
    else:
        assert described["parameters"] == {} and described["output_width"] is None
    if kind == "LeakyReLULayer":
        assert described["settings"] == {"alpha": layer.get_alpha(), "parametric": False}
        assert described["onnx"]["nodes"][0]["attributes"] == {"alpha": layer.get_alpha()}
    if kind == "Sequential":
        assert described["members"] == layer.get_layers()
    elif kind == "Residual":
        (block,) = described["members"]
        assert structure(block.get_layers()) == ["DenseLayer", "TanhLayer"]
    else:
        assert described["members"] is None


def test_the_walk_enters_and_leaves_containers_where_they_stand():
    relu, dense = brevix.ReLULayer(), brevix.DenseLayer(2, 2)
    inner = sequential(relu)
    outer = sequential(dense, inner, inner, brevix.Sequential())
    model = brevix.Model()
    model.add(outer)
    model.add(relu)
    steps = [(step, layer) for step, layer in model.walk()]
    expected = [
        ("enter", outer),
        ("apply", dense),
        ("enter", inner),
        ("apply", relu),
        ("leave", inner),
        ("enter", inner),
        ("apply", relu),
        ("leave", inner),
        ("enter", outer.get_layers()[3]),
        ("leave", outer.get_layers()[3]),
        ("leave", outer),
        ("apply", relu),
    ]
    assert [step for step, _ in steps] == [step for step, _ in expected]
    assert all(got is want for (_, got), (_, want) in zip(steps, expected))
    assert outer.walk() == steps[1:-2]


def test_predict_and_training_give_the_same_bits_through_products_and_tape_on_every_variant(
    kernel_variant, run_child
):
    # avx2 is the variant every CPU that runs brevix has: the others must agree with it.
    outcomes = {
        variant: json.loads(run_child("layer_kinds_bits.py", env={"BREVIX_KERNELS": variant}).stdout)
        for variant in {kernel_variant, "avx2"}
    }
    assert list(outcomes[kernel_variant]) == list(KINDS)
    for kind, (fused_is_tape, digest) in outcomes[kernel_variant].items():
        assert fused_is_tape, kind
        assert digest == outcomes["avx2"][kind][1], kind


@BY_KIND
@pytest.mark.parametrize("rows", [1, 300])
def test_onnx_runtime_computes_what_predict_does(kind, rows):
    model = trained(kind)
    X, _ = data(rows, seed=2, kind=kind)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    session = onnxruntime.InferenceSession(
        brevix_onnx.to_onnx(model).SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    (got,) = session.run(None, {"X": X})
    expected = model.predict(X)
    assert np.max(np.abs(got - expected)) <= 1e-5 * np.max(np.abs(expected))


def test_files_of_version_1_still_load(tmp_path):
    (tmp_path / "old.brx").write_bytes(VERSION_1_FILE)
    model = brevix.Model.load(tmp_path / "old.brx")
    assert structure(model.get_layers()) == ["DenseLayer", "ReLULayer"]
    X = np.array([[1, 2], [-3, 0.5]], dtype=f32)
    weights = np.arange(6, dtype=f32).reshape(2, 3) / f32(8)
    expected = np.maximum(X @ weights + np.array([0.5, -1.0, 2.0], dtype=f32), 0)
    assert np.array_equal(model.predict(X), expected)
