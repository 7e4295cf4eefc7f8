"""pickle, copy and deepcopy of every concrete class: copies behave bit for bit like
the original and train on from where it stopped, shared layers stay shared, copies
never change the original, and states that do not fit are refused by name in a
child interpreter, never with a crash."""

import copy
import json
import pickle
import re
import struct

import brevix
import numpy as np
import pytest
from compiled_networks import COMPILES, build, build_with_shared, data
from kinds import KINDS

f32 = np.float32

COPIERS = {
    **{
        f"pickle{p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
        for p in (2, 3, 4, 5)
    },
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def layers_of(obj):
    """The layer objects a Model or Sequential state refers to."""
    return obj.__getstate__()[1]


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("compiled", COMPILES.values(), ids=COMPILES.keys())
def test_copy_behaves_and_trains_on_bit_for_bit_without_touching_the_original(copier, compiled):
    X, y = data()
    model = build()
    if compiled:
        model.compile(*compiled())
        model.fit(X, y, epochs=2, batch_size=8, verbose=False)
    before = model.predict(X)

    clone = copier(model)
    assert np.array_equal(clone.predict(X), before)
    assert pickle.dumps(clone) == pickle.dumps(model)
    if not compiled:
        with pytest.raises(RuntimeError, match="must be compiled"):
            clone.fit(X, y, epochs=1, verbose=False)
        return
    brevix.set_seed(5)
    clone.fit(X, y, epochs=3, batch_size=8, verbose=False)
    assert np.array_equal(model.predict(X), before), "training the copy changed the original"
    # The same fit without the round trip: the optimizer's state (Adam's step
    # count and moments) travelled, so nothing restarts.
    brevix.set_seed(5)
    model.fit(X, y, epochs=3, batch_size=8, verbose=False)
    assert np.array_equal(clone.predict(X), model.predict(X))
    assert pickle.dumps(clone) == pickle.dumps(model)


def test_settings_round_trip_on_their_own():
    objects = [
        brevix.SGD(0.125),
        brevix.SGD(0.125, momentum=0.5, nesterov=True),
        brevix.Adam(learning_rate=0.002),
        brevix.Adam(0.002, beta_1=0.5, beta_2=0.75, epsilon=1e-4, combined_step=True),
        brevix.L2Regularizer(l2=0.25),
        brevix.MSELoss(),
        brevix.MSELoss(half=True),
        brevix.SoftmaxCrossEntropyLoss(),
        brevix.BinaryCrossEntropyLoss(),
        brevix.PoissonLoss(),
        brevix.L2Regularizer(l2=0.25, per_sample=True),
        brevix.LeakyReLULayer(alpha=0.3),
        brevix.ReLULayer(),
    ]
    for obj in objects:
        for copier in COPIERS.values():
            clone = copier(obj)
            assert type(clone) is type(obj) and clone is not obj
            assert clone.__getstate__() == obj.__getstate__()
    # Settings besides the learning rate make version 2 only when one is not its default.
    assert brevix.Adam(0.002).__getstate__() == (1, float(f32(0.002)))
    assert brevix.Adam(0.002, beta_1=0.9, epsilon=1e-8).__getstate__() == (1, float(f32(0.002)))
    assert brevix.Adam(0.002, combined_step=True).__getstate__() == (
        2,
        float(f32(0.002)),
        float(f32(0.9)),
        float(f32(0.999)),
        float(f32(1e-8)),
        True,
    )
    assert brevix.SGD(0.125, momentum=0.0).__getstate__() == (1, 0.125)
    assert brevix.SGD(0.125, nesterov=True).__getstate__() == (2, 0.125, 0.0, True)
    # A version 1 state still loads, as the defaults.
    sgd = brevix.SGD.__new__(brevix.SGD)
    sgd.__setstate__((1, 0.5))
    assert sgd.__getstate__() == (1, 0.5)
    # A setting at its default leaves the state as it was before the setting existed.
    assert brevix.MSELoss().__getstate__() == (1,)
    assert brevix.MSELoss(half=True).__getstate__() == (2, True)
    assert brevix.L2Regularizer(0.25).__getstate__() == (1, 0.25)
    assert brevix.L2Regularizer(0.25, per_sample=True).__getstate__() == (2, 0.25, True)
    assert brevix.BinaryCrossEntropyLoss().__getstate__() == brevix.PoissonLoss().__getstate__() == (1,)
    # alpha is what the layer applies.
    model = brevix.Model()
    model.add(pickle.loads(pickle.dumps(brevix.LeakyReLULayer(alpha=0.3))))
    assert model.predict([[-1.0, 2.0]])[0].tolist() == [-f32(0.3), 2.0]


ARRAYS = "zero weights' arrays, non-zero bias arrays"


@pytest.mark.parametrize(
    "optimizer, version, layout",
    [
        (lambda: brevix.SGD(0.1, nesterov=True), 1, ()),
        (lambda: brevix.SGD(0.1, momentum=0.5), 3, (ARRAYS,)),
        (lambda: brevix.Adam(0.1, combined_step=True), 1, (1, ARRAYS, ARRAYS)),
    ],
    ids=["sgd-without-momentum", "sgd-momentum", "adam-combined"],
)
def test_a_model_state_is_version_3_only_with_velocities(optimizer, version, layout):
    """One step on a layer whose weights' gradients are zero and whose bias's are not:
    the weights' velocities or moments stay zero, the bias's do not."""
    layer = brevix.DenseLayer(2, 3)
    model = brevix.Model()
    model.add(layer)
    model.compile(optimizer(), brevix.MSELoss())
    model.fit(np.zeros((1, 2), f32), np.ones((1, 3), f32), epochs=1, verbose=False)
    state = model.__getstate__()
    assert state[0] == version
    assert len(state[5]) == len(layout)
    for item, expected in zip(state[5], layout):
        if expected != ARRAYS:
            assert item == expected
            continue
        (weights_rows, weights_cols, weights), (bias_rows, bias_cols, bias) = item
        assert (weights_rows, weights_cols, bias_rows, bias_cols) == (2, 3, 1, 3)
        assert not np.frombuffer(weights, dtype="<f4").any()
        assert np.frombuffer(bias, dtype="<f4").all()
    assert pickle.loads(pickle.dumps(model)).__getstate__()[5] == state[5]


@pytest.mark.parametrize(
    "steps, version",
    [(0, 1), (2**31 - 1, 1), (2**31, 2), (2**63 - 1, 2)],
    ids=["none", "31-bits", "32-bits", "most"],
)
def test_a_model_state_is_version_2_only_past_31_bits_of_adam_steps(steps, version):
    """Version 1 holds a step count of 31 bits, as version 1 files do; a model whose Adam took more
    steps pickles as version 2, which older readers refuse by number, and its count comes back."""
    model = brevix.Model.__new__(brevix.Model)
    model.__setstate__(adam_model_state(with_item(0, 2), with_progress(0, steps)))
    pickled = model.__getstate__()
    assert pickled[0] == version
    assert pickled[5][0] == steps
    restored = pickle.loads(pickle.dumps(model)).__getstate__()
    assert (restored[0], restored[5][0]) == (version, steps)


def test_dense_layer_state_is_its_values_as_little_endian_float32():
    layer = brevix.DenseLayer(2, 3)
    layer.set_bias([[1.0, -2.0, 0.5]])
    version, weights, bias = layer.__getstate__()
    assert version == 1
    rows, cols, raw = weights
    assert (rows, cols) == (2, 3)
    assert np.array_equal(np.frombuffer(raw, dtype="<f4").reshape(2, 3), layer.get_weights())
    assert bias == (1, 3, struct.pack("<3f", 1.0, -2.0, 0.5))


def test_shared_structure_survives():
    model, block, shared = build_with_shared()
    optimizer = brevix.Adam(0.01)
    model.compile(optimizer, brevix.MSELoss())

    # A block used at two places is one object after loading, and so is the layer inside it.
    loaded = pickle.loads(pickle.dumps(model))
    layers = layers_of(loaded)
    assert layers[1] is layers[3]
    # Pickled in one call with the model: one object each, inside and outside the model.
    loaded, loaded_shared, loaded_optimizer = pickle.loads(pickle.dumps((model, shared, optimizer)))
    assert layers_of(layers_of(loaded)[1])[1] is loaded_shared
    assert loaded.__getstate__()[2] is loaded_optimizer
    X = data()[0]
    loaded_shared.set_weights(np.zeros((4, 4), f32))
    assert not np.array_equal(loaded.predict(X), model.predict(X))
    # deepcopy keeps the sharing inside the copy.
    clone = copy.deepcopy(model)
    assert layers_of(clone)[1] is layers_of(clone)[3]


def test_an_optimizer_shared_by_two_models_behaves_the_same_after_loading():
    """It steps the model compiled last; the other one's next fit hands it that
    model's parameters afresh. Both go on after loading as they would have."""
    X, y = data()
    first, second = build(1), build(2)
    adam = brevix.Adam(0.01)
    first.compile(adam, brevix.SoftmaxCrossEntropyLoss())
    first.fit(X, y, epochs=1, batch_size=8, verbose=False)
    second.compile(adam, brevix.SoftmaxCrossEntropyLoss())
    second.fit(X, y, epochs=1, batch_size=8, verbose=False)
    loaded = pickle.loads(pickle.dumps((first, second)))
    assert loaded[0].__getstate__()[2] is loaded[1].__getstate__()[2]
    for model in (second, first):  # the optimizer's list goes stale for second only here
        index = (first, second).index(model)
        for runner in (model, loaded[index]):
            brevix.set_seed(9)
            runner.fit(X, y, epochs=2, batch_size=8, verbose=False)
        assert np.array_equal(loaded[index].predict(X), model.predict(X))


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_share_nothing_with_the_original(copier):
    model, block, shared = build_with_shared()
    model.compile(brevix.SGD(0.1), brevix.MSELoss())
    clone = copier(model)
    assert not set(map(id, layers_of(clone))) & set(map(id, layers_of(model)))
    assert clone.__getstate__()[2] is not model.__getstate__()[2]

    block_copy = copier(block)
    assert layers_of(block_copy)[1] is not shared
    layer_copy = copier(shared)
    layer_copy.set_weights(np.ones((4, 4), f32))
    assert not np.array_equal(shared.get_weights(), layer_copy.get_weights())


def constructible_classes():
    """The module's classes bound with a constructor: each has an __init__ of its own, where
    an abstract base keeps the slot that refuses to build it."""
    return {
        cls
        for cls in vars(brevix).values()
        if isinstance(cls, type)
        and not isinstance(vars(cls).get("__init__", object.__init__), type(object.__init__))
    }


def one_of_every_kind():
    """(case, object): one of every class with a constructor, from the table of kinds, its
    settings off their defaults where it has any; models whose states hold Adam's moments or SGD's
    velocities, each with a block used twice."""
    X, y = data()
    adam, block, shared = build_with_shared()
    adam.compile(
        brevix.Adam(0.01, combined_step=True),
        brevix.SoftmaxCrossEntropyLoss(),
        brevix.L2Regularizer(0.001, per_sample=True),
    )
    adam.fit(X, y, epochs=1, batch_size=8, verbose=False)
    momentum = build(4)
    momentum.compile(brevix.SGD(0.05, momentum=0.9, nesterov=True), brevix.MSELoss(half=True))
    momentum.fit(X, y, epochs=1, batch_size=8, verbose=False)
    return [
        ("DenseLayer trained and shared", shared),
        ("Sequential holding it twice", block),
        ("Model with Adam", adam),
        ("Model with momentum", momentum),
        *((name, kind.make()) for name, kind in KINDS.items()),
    ]


def test_every_class_pickles_at_every_protocol_and_through_reduce(tmp_path, run_child):
    """In a child: protocols 0 and 1 and a direct __reduce__() call (skops makes one) ended
    the interpreter. An object that is not built yet is refused by name in every way."""
    cases = one_of_every_kind()
    assert {type(obj) for _, obj in cases} >= constructible_classes()
    objects = tmp_path / "objects.pickle"
    objects.write_bytes(pickle.dumps(cases))
    lines = [json.loads(line) for line in run_child("pickle_protocols.py", objects).stdout.splitlines()]
    built, not_built, (_, protocol_0) = lines[: len(cases)], lines[len(cases) : -1], lines[-1]

    assert [case for case, _ in built] == [case for case, _ in cases]
    for case, outcomes in built:
        assert len(outcomes) == pickle.HIGHEST_PROTOCOL + 3
        assert set(outcomes.values()) == {"same"}, f"{case}: {outcomes}"
    classes = [name for name, cls in vars(brevix).items() if isinstance(cls, type)]
    assert [case for case, _ in not_built] == [f"{name} not built" for name in classes]
    for case, outcomes in not_built:
        name = case.split()[0]
        for way, outcome in outcomes.items():
            assert outcome == [
                "TypeError",
                f"cannot pickle this {name}: it is not built ({name}.__new__ made it, "
                "and neither __init__ nor __setstate__ has run)",
            ], f"{case}, {way}: {outcome}"
    # What every brevix reads, earlier ones too: copyreg's __newobj__ (copy_reg, as Python 2
    # named it), the class, REDUCE to make the object, then BUILD, __setstate__, with (1,).
    assert protocol_0 == "ccopy_reg\n__newobj__\np0\n(cbrevix\nReLULayer\np1\ntp2\nRp3\n(I1\ntp4\nb."
    # Protocol 2 and later write the bytes they always wrote: NEWOBJ of the class, then BUILD.
    assert (
        pickle.dumps(brevix.ReLULayer(), protocol=2)
        == b"\x80\x02cbrevix\nReLULayer\nq\x00)\x81q\x01K\x01\x85q\x02b."
    )


REBUILDS = {
    # class: (a built object, the arguments of another object of its class)
    **{name: (kind.make, *kind.other) for name, kind in KINDS.items()},
    "Sequential holding a block twice": (lambda: build_with_shared()[1], (), {}),
    "Model": (build, (), {}),
}


def test_every_class_with_a_constructor_is_tried_rebuilt():
    assert {type(make()) for make, _, _ in REBUILDS.values()} == constructible_classes()


@pytest.mark.parametrize("make, args, kwargs", REBUILDS.values(), ids=REBUILDS.keys())
def test_a_built_object_refuses_to_be_built_again(make, args, kwargs):
    """__init__ and __setstate__ did nothing on a built object: a DenseLayer(3, 3) given a
    100x100 state or __init__(100, 100) stayed 3x3 without a word."""
    obj = make()
    name = type(obj).__name__
    before = pickle.dumps(obj)
    other = type(obj)(*args, **kwargs)
    with pytest.raises(TypeError) as refused:
        obj.__init__(*args, **kwargs)
    assert str(refused.value) == (
        f"{name}.__init__() on a {name} already built: a brevix object is built once, and never again "
        f"in place. Make a new one: brevix.{name}(...)."
    )
    with pytest.raises(TypeError) as refused:
        obj.__setstate__(other.__getstate__())
    assert str(refused.value) == (
        f"{name}.__setstate__() on a {name} already built: a brevix object is built once, and never "
        f"again in place. Give the state to a new one, as pickle and copy.deepcopy do: obj = "
        f"brevix.{name}.__new__(brevix.{name}), then obj.__setstate__(state)."
    )
    assert pickle.dumps(obj) == before
    # A new object takes the state, as pickle gives it.
    fresh = type(obj).__new__(type(obj))
    fresh.__setstate__(other.__getstate__())
    assert pickle.dumps(fresh) == pickle.dumps(other)


def test_every_method_refuses_a_half_made_object(run_child):
    """In a child: cls.__new__(cls) alone makes an object with no engine object behind it.
    Model.get_layers() on one ended the interpreter and DenseLayer.get_weights() read
    whatever memory pybind11 gave it; Model.add() given one raised pybind11's RuntimeError.
    Every method and property of every class refuses it by name, as itself or as an
    argument, a Python subclass's too."""
    lines = run_child("half_made_calls.py").stdout.splitlines()
    outcomes = dict(json.loads(line) for line in lines)
    assert len(outcomes) == len(lines)
    classes = {name for name, cls in vars(brevix).items() if isinstance(cls, type)}
    assert {case.split(".")[0] for case in outcomes} == classes | {"DerivedModel"}
    assert {
        "Model.get_layers",
        "Model.predict",
        "DenseLayer.get_weights",
        "Model.__getstate__",
        "DerivedModel.fit",
        "Model.add(Sequential)",
        "Sequential.add(DenseLayer)",
        "Model.compile(Adam)",
        "Model.compile(loss_fn=PoissonLoss)",
        "Model.set_regularizer(L2Regularizer)",
    } <= set(outcomes)
    for case, outcome in outcomes.items():
        given = re.search(r"\((?:\w+=)?(\w+)\)$", case)
        kind = given.group(1) if given else case.split(".")[0]
        assert outcome is not None, f"{case}: accepted"
        assert outcome[0] == "TypeError", f"{case}: {outcome}"
        # The reductions keep their own words, "cannot pickle this ...".
        assert f"{kind}.__new__ made it, and neither __init__ nor __setstate__ has run" in outcome[1], (
            f"{case}: {outcome}"
        )
    assert outcomes["DerivedModel.predict"][1] == (
        "Model.predict(): this DerivedModel was never initialised (DerivedModel.__new__ made it, and "
        "neither __init__ nor __setstate__ has run). Make one with its constructor, or by unpickling."
    )
    assert outcomes["Model.compile(loss_fn=MSELoss)"][1] == (
        "Model.compile(): the MSELoss given was never initialised (MSELoss.__new__ made it, and "
        "neither __init__ nor __setstate__ has run). Make one with its constructor, or by unpickling."
    )


# ---------------------------------------------------------------- bad states


def dense_state(rows=2, cols=3, data=None, bias=(1, 3, bytes(12))):
    raw = struct.pack(f"<{rows * cols}f", *range(rows * cols)) if data is None else data
    return (1, (rows, cols, raw), bias)


def adam_model_state(*changes):
    """A compiled Model's state (one 2x3 dense layer, Adam after one step), with
    each change(state list) applied."""
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 3))
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    model.fit(np.ones((4, 2), f32), np.ones((4, 3), f32), epochs=1, verbose=False)
    state = list(model.__getstate__())
    state[5] = list(state[5])
    for change in changes:
        change(state)
    state[5] = tuple(state[5]) if isinstance(state[5], list) else state[5]
    return tuple(state)


def sgd_model_state(optimizer_state, version=3, momentum=0.5):
    """A compiled Model's state: one 2x3 dense layer, SGD, the given optimizer state."""
    layer = brevix.DenseLayer(2, 3)
    return (version, [layer], brevix.SGD(0.1, momentum=momentum), brevix.MSELoss(), None, optimizer_state)


VELOCITIES = [(2, 3, bytes(24)), (1, 3, bytes(12))]


def with_item(index, value):
    def change(state):
        state[index] = value

    return change


def with_progress(index, value):
    def change(state):
        state[5][index] = value

    return change


HUGE = 2**31 - 1
BAD_STATES = [
    # (case, class, state, exception, words of the message)
    (
        "future-version",
        "DenseLayer",
        (2,) + dense_state()[1:],
        "ValueError",
        "version 2; this brevix reads version 1",
    ),
    (
        "list-not-tuple",
        "DenseLayer",
        list(dense_state()),
        "TypeError",
        "must be a tuple (version, weights, bias[, lr_factors])",
    ),
    ("too-few-items", "DenseLayer", dense_state()[:2], "TypeError", "of 3 or 4 items, got 2"),
    ("version-not-int", "DenseLayer", ("1",) + dense_state()[1:], "TypeError", "version must be an int"),
    (
        "weights-not-tuple",
        "DenseLayer",
        (1, [2, 3, b""], dense_state()[2]),
        "TypeError",
        "weights must be a tuple (rows, cols, bytes)",
    ),
    (
        "rows-float",
        "DenseLayer",
        (1, (2.0, 3, bytes(24)), dense_state()[2]),
        "TypeError",
        "weights rows must be an int",
    ),
    (
        "negative-rows",
        "DenseLayer",
        dense_state(rows=-1, data=b""),
        "ValueError",
        "shape -1x3 is not between",
    ),
    (
        "huge-shape",
        "DenseLayer",
        dense_state(rows=HUGE, cols=HUGE, data=b""),
        "ValueError",
        "is not between 0 and 2147483647 elements",
    ),
    (
        "huge-rows-few-bytes",
        "DenseLayer",
        dense_state(rows=HUGE, cols=1, data=bytes(8)),
        "ValueError",
        "a 2147483647x1 array needs 8589934588 bytes, got 8",
    ),
    ("rows-beyond-int64", "DenseLayer", dense_state(rows=2**70, data=b""), "ValueError", "out of range"),
    ("truncated-weights", "DenseLayer", dense_state(data=bytes(23)), "ValueError", "needs 24 bytes, got 23"),
    (
        "weights-as-str",
        "DenseLayer",
        (1, (2, 3, "x" * 24), dense_state()[2]),
        "TypeError",
        "data must be bytes",
    ),
    (
        "bias-shape",
        "DenseLayer",
        dense_state(bias=(1, 2, bytes(8))),
        "ValueError",
        "bias must have shape (1, 3), got (1, 2)",
    ),
    ("alpha-str", "LeakyReLULayer", (1, "0.1"), "TypeError", "alpha must be a float"),
    ("relu-extra", "ReLULayer", (1, 0), "TypeError", "of 1 item, got 2"),
    ("tanh-extra", "TanhLayer", (1, 0.5), "TypeError", "TanhLayer state must be a tuple (version,) of 1"),
    ("sigmoid-future", "SigmoidLayer", (3,), "ValueError", "version 3"),
    (
        "mix-missing",
        "ReLULayer",
        (2, True),
        "TypeError",
        "(version, parametric, mix[, lr_factors]) of 3 or 4 items",
    ),
    (
        "mix-unasked",
        "ReLULayer",
        (2, False, (1, 0, b"")),
        "TypeError",
        "(version, parametric) of 2 items, got 3",
    ),
    (
        "parametric-int",
        "GELULayer",
        (1, 1),
        "TypeError",
        "GELULayer state parametric must be a bool, got int",
    ),
    (
        "mix-rows",
        "MishLayer",
        (1, True, (2, 1, bytes(8))),
        "ValueError",
        "has a mix of shape 2x1 (it must be one row)",
    ),
    ("loss-future", "MSELoss", (7,), "ValueError", "version 7"),
    ("half-missing", "MSELoss", (2,), "TypeError", "(version, half) of 2 items, got 1"),
    ("half-int", "MSELoss", (2, 1), "TypeError", "MSELoss state half must be a bool, got int"),
    ("half-in-version-1", "MSELoss", (1, True), "TypeError", "(version,) of 1 item, got 2"),
    ("binary-extra", "BinaryCrossEntropyLoss", (1, True), "TypeError", "of 1 item, got 2"),
    ("poisson-future", "PoissonLoss", (2,), "ValueError", "version 2; this brevix reads version 1"),
    ("l2-none", "L2Regularizer", (1, None), "TypeError", "l2 must be a float"),
    (
        "per-sample-missing",
        "L2Regularizer",
        (2, 0.5),
        "TypeError",
        "(version, l2, per_sample) of 3 items, got 2",
    ),
    ("per-sample-str", "L2Regularizer", (2, 0.5, "yes"), "TypeError", "per_sample must be a bool, got str"),
    (
        "l2-future",
        "L2Regularizer",
        (3, 0.5, True),
        "ValueError",
        "version 3; this brevix reads versions 1 to 2",
    ),
    ("learning-rate-list", "Adam", (1, [0.1]), "TypeError", "learning_rate must be a float"),
    ("adam-future", "Adam", (4, 0.1), "ValueError", "version 4; this brevix reads versions 1 to 3"),
    (
        "adam-settings-missing",
        "Adam",
        (2, 0.1),
        "TypeError",
        "(version, learning_rate, beta_1, beta_2, epsilon, combined_step) of 6 items, got 2",
    ),
    ("adam-v1-settings", "Adam", (1, 0.1, 0.9, 0.999, 1e-8, True), "TypeError", "of 2 items, got 6"),
    (
        "adam-beta-2-is-1",
        "Adam",
        (2, 0.1, 0.9, 1.0, 1e-8, False),
        "ValueError",
        "Adam beta_2 must be in [0, 1) as a float32, got 1",
    ),
    ("adam-combined-int", "Adam", (2, 0.1, 0.9, 0.999, 1e-8, 1), "TypeError", "combined_step must be a bool"),
    ("sgd-momentum-str", "SGD", (2, 0.1, "0.9", False), "TypeError", "SGD state momentum must be a float"),
    ("sgd-momentum-range", "SGD", (2, 0.1, 1.5, False), "ValueError", "momentum must be in [0, 1], got 1.5"),
    # Settings that would train nothing but NaN.
    (
        "adam-subnormal-epsilon",
        "Adam",
        (2, 0.1, 0.9, 0.999, 1e-40, False),
        "ValueError",
        "Adam epsilon must be at least 1.1754944e-38, the smallest normal float32",
    ),
    (
        "sgd-rate-nan",
        "SGD",
        (1, float("nan")),
        "ValueError",
        "SGD learning_rate must be finite and not negative as a float32, got nan",
    ),
    (
        "adam-rate-negative",
        "Adam",
        (1, -0.5),
        "ValueError",
        "Adam learning_rate must be finite and not negative",
    ),
    (
        "l2-infinite",
        "L2Regularizer",
        (2, float("inf"), True),
        "ValueError",
        "L2Regularizer l2 must be finite and not negative as a float32, got inf",
    ),
    ("sgd-nesterov-none", "SGD", (2, 0.1, 0.5, None), "TypeError", "SGD state nesterov must be a bool"),
    ("sgd-not-tuple", "SGD", None, "TypeError", "SGD state must be a tuple"),
    ("layers-not-list", "Sequential", (1, 5), "TypeError", "layers must be a list"),
    (
        "member-not-layer",
        "Sequential",
        (1, [brevix.SGD()]),
        "TypeError",
        "layer 0 must be a brevix.Layer, got SGD",
    ),
    (
        "member-none",
        "Sequential",
        (1, [brevix.ReLULayer(), None]),
        "TypeError",
        "layer 1 must be a brevix.Layer",
    ),
    (
        "model-layer-not-layer",
        "Model",
        (1, [1], None, None, None, None),
        "TypeError",
        "layer 0 must be a brevix.Layer",
    ),
    (
        "model-future",
        "Model",
        (4, [], None, None, None, None),
        "ValueError",
        "version 4; this brevix reads versions 1 to 3",
    ),
    (
        "optimizer-without-loss",
        "Model",
        (1, [], brevix.SGD(), None, None, None),
        "ValueError",
        "both an optimizer and a loss_fn, or neither",
    ),
    (
        "loss-as-optimizer",
        "Model",
        (1, [], brevix.MSELoss(), brevix.MSELoss(), None, None),
        "TypeError",
        "optimizer must be a brevix.Optimizer, got MSELoss",
    ),
    (
        "regularizer-uncompiled",
        "Model",
        (1, [], None, None, brevix.L2Regularizer(), None),
        "ValueError",
        "no optimizer and loss_fn",
    ),
    (
        "sgd-progress",
        "Model",
        (1, [], brevix.SGD(), brevix.MSELoss(), None, (1,)),
        "TypeError",
        "for SGD must be () or None",
    ),
    (
        "adam-progress-str",
        "Model",
        adam_model_state(with_item(5, "x")),
        "TypeError",
        "optimizer_state for Adam must be a tuple",
    ),
    (
        "adam-negative-steps",
        "Model",
        adam_model_state(with_progress(0, -1)),
        "ValueError",
        "step_count must be in 0 ... 2147483647, got -1",
    ),
    (
        "adam-huge-steps",
        "Model",
        adam_model_state(with_progress(0, 2**40)),
        "ValueError",
        "step_count must be in",
    ),
    # Version 2 holds counts past 2**31 - 1, and nothing a 64-bit count cannot.
    (
        "wide-adam-negative-steps",
        "Model",
        adam_model_state(with_item(0, 2), with_progress(0, -1)),
        "ValueError",
        "step_count must be in 0 ... 9223372036854775807, got -1",
    ),
    (
        "wide-adam-steps-beyond-int64",
        "Model",
        adam_model_state(with_item(0, 2), with_progress(0, 2**63)),
        "ValueError",
        "step_count 9223372036854775808 is out of range",
    ),
    (
        "adam-missing-moment",
        "Model",
        adam_model_state(with_progress(1, [])),
        "ValueError",
        "Adam state holds 0 first moments for 2 parameters",
    ),
    (
        "adam-moment-shape",
        "Model",
        adam_model_state(with_progress(2, [(3, 2, bytes(24)), (1, 3, bytes(12))])),
        "ValueError",
        "second moment 0 has shape 3x2, its parameter 2x3",
    ),
    (
        "adam-truncated-moment",
        "Model",
        adam_model_state(with_progress(1, [(2, 3, bytes(20)), (1, 3, bytes(12))])),
        "ValueError",
        "first moment 0: a 2x3 array needs 24 bytes, got 20",
    ),
    ("adam-moments-not-list", "Model", adam_model_state(with_progress(1, 7)), "TypeError", "must be a list"),
    # Velocities need version 3, and as many as the parameters, of their shapes.
    (
        "sgd-velocities-in-version-2",
        "Model",
        sgd_model_state((VELOCITIES,), version=2),
        "TypeError",
        "optimizer_state for SGD must be () or None",
    ),
    (
        "sgd-velocities-not-in-a-tuple",
        "Model",
        sgd_model_state(VELOCITIES),
        "TypeError",
        "optimizer_state for SGD must be (), (velocities,) or None",
    ),
    ("sgd-velocities-not-list", "Model", sgd_model_state((5,)), "TypeError", "SGD velocity must be a list"),
    (
        "sgd-velocity-missing",
        "Model",
        sgd_model_state((VELOCITIES[:1],)),
        "ValueError",
        "SGD state holds 1 velocities for 2 parameters",
    ),
    (
        "sgd-velocity-shape",
        "Model",
        sgd_model_state(([(2, 3, bytes(24)), (3, 1, bytes(12))],)),
        "ValueError",
        "SGD velocity 1 has shape 3x1, its parameter 1x3",
    ),
    (
        "sgd-velocity-truncated",
        "Model",
        sgd_model_state(([(2, 3, bytes(20)), (1, 3, bytes(12))],)),
        "ValueError",
        "SGD velocity 0: a 2x3 array needs 24 bytes, got 20",
    ),
    (
        "sgd-velocities-without-momentum",
        "Model",
        sgd_model_state((VELOCITIES,), momentum=0.0),
        "ValueError",
        "SGD without momentum keeps no velocities, but the state holds 2",
    ),
]


def test_states_that_do_not_fit_are_refused_by_name(tmp_path, run_child):
    states = tmp_path / "states.pickle"
    states.write_bytes(pickle.dumps([case[:3] for case in BAD_STATES]))
    result = run_child("bad_states.py", states)
    outcomes = dict(json.loads(line) for line in result.stdout.splitlines())
    assert list(outcomes) == [case[0] for case in BAD_STATES]
    for case, _, _, exception, words in BAD_STATES:
        assert outcomes[case] is not None, f"{case}: accepted"
        assert outcomes[case][0] == exception, f"{case}: {outcomes[case]}"
        assert words in outcomes[case][1], f"{case}: {outcomes[case]}"


def test_every_truncation_of_a_state_is_refused(tmp_path, run_child):
    """Each array of a trained model's state cut at every length: all refused."""
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 3))
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    model.fit(np.ones((4, 2), f32), np.ones((4, 3), f32), epochs=1, verbose=False)
    state = model.__getstate__()
    cases = []
    rows, cols, raw = state[5][1][0]
    for size in range(len(raw)):
        progress = (state[5][0], [(rows, cols, raw[:size])] + state[5][1][1:], state[5][2])
        cases.append((f"moment-{size}", "Model", state[:5] + (progress,)))
    rows, cols, raw = model.__getstate__()[1][0].__getstate__()[1]
    for size in range(len(raw)):
        cases.append(
            (f"weights-{size}", "DenseLayer", (1, (rows, cols, raw[:size]), (1, cols, bytes(4 * cols))))
        )
    states = tmp_path / "states.pickle"
    states.write_bytes(pickle.dumps(cases))
    outcomes = [json.loads(line)[1] for line in run_child("bad_states.py", states).stdout.splitlines()]
    assert len(outcomes) == len(cases)
    assert all(outcome and outcome[0] == "ValueError" and "bytes, got" in outcome[1] for outcome in outcomes)
