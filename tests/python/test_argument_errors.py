"""Refused arguments: the TypeError comes before any engine code runs, names the argument,
what was given and the fix, never quotes array data, and stays short whatever the size."""

import re

import brevix
import numpy as np
import pytest
from kinds import fresh

# The layer classes as messages list them, in the module's order: "DenseLayer, ReLULayer or ...".
_LAYERS = [
    name for name, cls in vars(brevix).items() if isinstance(cls, type) and cls.__base__ is brevix.Layer
]
LAYER_CLASSES = re.escape(", ".join(_LAYERS[:-1]) + " or " + _LAYERS[-1])

LONGEST = 500
# A value no message may quote: the arrays below are filled with it.
MARK = 7.125


def compiled_model():
    brevix.set_seed(5)
    model = brevix.Model()
    dense = brevix.DenseLayer(4, 2)
    model.add(dense)
    model.compile(brevix.Adam(0.1), brevix.MSELoss())
    return model, dense


def filled(*shape):
    return np.full(shape, MARK)


X, Y = filled(100, 4), filled(100, 2)
BIG = filled(1000, 50, 20)  # a million elements
# Its sizes go by position only, but messages name them as the manual does.
DENSE_CALL = r"Call it as DenseLayer\(input_size, output_size\)\.$"

# (call on a compiled model, expected message as a regular expression)
REFUSED = {
    "fit-X-3d": (
        lambda m: m.fit(filled(100, 2, 2), Y, 3),
        (
            r"^Model\.fit\(\): X must be 2-D \(samples x features\), or 1-D .*float32\. "
            r"Got an array \(3-D, shape \(100, 2, 2\), dtype float64\)\. "
            r"Reshape it to samples x features, e\.g\. X\.reshape\(len\(X\), -1\)\.$"
        ),
    ),
    "fit-y-3d-huge": (lambda m: m.fit(X, BIG, 3), r"^Model\.fit\(\): y must be 2-D .*shape \(1000, 50, 20\)"),
    "fit-epochs-float": (
        lambda m: m.fit(X, Y, 1.5),
        (
            r"^Model\.fit\(\): epochs must be an int, got float 1\.5\. Pass a whole number, "
            r"e\.g\. int\(epochs\)\.$"
        ),
    ),
    "fit-epochs-numpy-float": (
        lambda m: m.fit(X, Y, epochs=np.float32(2)),
        r"^Model\.fit\(\): epochs must be an int, got numpy\.float32 ",
    ),
    "fit-epochs-missing": (
        lambda m: m.fit(BIG, BIG),
        (
            r"^Model\.fit\(\) is missing epochs \(int\)\. Call it as Model\.fit\(X, y, epochs, "
            r"batch_size=32, tol=1e-4, n_iter_no_change=10, verbose=True, shuffle=True, order=None, "
            r"sample_weight=None, \*, validation_data=None, validation_sample_weight=None, "
            r"restore_best=False, seed=None\)\.$"
        ),
    ),
    "fit-epochs-too-big": (
        lambda m: m.fit(X, Y, 2**40),
        (
            r"^Model\.fit\(\): epochs must be an int in -2147483648 \.\.\. 2147483647, "
            r"got int 1099511627776\.$"
        ),
    ),
    "fit-batch-size-str": (
        lambda m: m.fit(X, Y, 3, batch_size="8"),
        r"^Model\.fit\(\): batch_size must be an int, got str '8'\.",
    ),
    "fit-verbose-str": (
        lambda m: m.fit(X, Y, 3, verbose="no"),
        r"^Model\.fit\(\): verbose must be True or False, got str 'no'\.$",
    ),
    "fit-unknown-keyword": (
        lambda m: m.fit(BIG, BIG, 3, epoch=3),
        r"^Model\.fit\(\) has no argument 'epoch'\. Call it as Model\.fit\(X, y, epochs",
    ),
    "fit-twice": (
        lambda m: m.fit(X, Y, 3, X=X),
        r"^Model\.fit\(\) got X twice, by position and by keyword\.",
    ),
    "predict-3d-huge": (
        lambda m: m.predict(BIG),
        r"^Model\.predict\(\): X must be 2-D .*shape \(1000, 50, 20\)",
    ),
    "predict-ragged": (
        lambda m: m.predict([[MARK] * 4, [MARK] * 3]),
        (
            r"^Model\.predict\(\): X must be an array of numbers.* Got a list of length 2 that NumPy "
            r"cannot turn into a rectangular array.* Pass a numeric array or equal-length lists"
        ),
    ),
    "predict-strings": (
        lambda m: m.predict(np.array([["7.125x"] * 4])),
        r"^Model\.predict\(\): X must be an array of numbers.*dtype <U6\)",
    ),
    "predict-scalar": (
        lambda m: m.predict(3.5),
        (
            r"^Model\.predict\(\): X must be 2-D .* Got float 3\.5\. "
            r"Wrap a single value as \[\[value\]\]\.$"
        ),
    ),
    "predict-none": (lambda m: m.predict(None), r"^Model\.predict\(\): X must be an array, .* Got None\.$"),
    "predict-extra": (
        lambda m: m.predict(BIG, BIG),
        r"^Model\.predict\(\) takes at most 1 argument, got 2\. Call it as Model\.predict\(X\)\.$",
    ),
    "add-array": (
        lambda m: m.add(BIG),
        (
            rf"^Model\.add\(\): layer must be a brevix\.Layer \({LAYER_CLASSES}\), got an array "
            r"\(3-D, shape \(1000, 50, 20\), dtype float64\)\.$"
        ),
    ),
    "compile-swapped": (
        lambda m: m.compile(brevix.MSELoss(), brevix.SGD()),
        (
            r"^Model\.compile\(\): optimizer must be a brevix\.Optimizer \(SGD, Adam or AdamW\), "
            r"got a brevix\.MSELoss object\.$"
        ),
    ),
    "compile-class-not-object": (
        lambda m: m.compile(brevix.Adam, brevix.MSELoss()),
        (
            r"^Model\.compile\(\): optimizer must be a brevix\.Optimizer \(SGD, Adam or AdamW\), "
            r"got the class brevix\.Adam\. Call it to make one: brevix\.Adam\(\)\.$"
        ),
    ),
    "compile-loss-class": (
        lambda m: m.compile(brevix.SGD(), brevix.SoftmaxCrossEntropyLoss),
        r"^Model\.compile\(\): loss_fn must be .*got the class brevix\.SoftmaxCrossEntropyLoss\. "
        r"Call it to make one: brevix\.SoftmaxCrossEntropyLoss\(\)\.$",
    ),
    "add-base-class": (
        lambda m: m.add(brevix.Layer),
        r"^Model\.add\(\): layer must be a brevix\.Layer \(.*\), got the class brevix\.Layer\.$",
    ),
    "compile-missing-loss": (
        lambda m: m.compile(brevix.SGD()),
        (
            r"^Model\.compile\(\) is missing loss_fn \(brevix\.Loss\)\. "
            r"Call it as Model\.compile\(optimizer, loss_fn, regularizer=None\)\.$"
        ),
    ),
    "l2-default-as-written": (
        lambda m: brevix.L2Regularizer(0.1, 2),
        (
            r"^L2Regularizer\(\) takes at most 1 argument by position, got 2; the others go by keyword\. "
            r"Call it as L2Regularizer\(l2=1e-4, \*, per_sample=False\)\.$"
        ),
    ),
    "adam-default-as-written": (
        lambda m: brevix.Adam(rate=0.1),
        r"^Adam\(\) has no argument 'rate'\. Call it as Adam\(learning_rate=0\.001, \*, beta_1=0\.9, "
        r"beta_2=0\.999, epsilon=1e-8, combined_step=False, clip_norm=None, schedule=None\)\.$",
    ),
    "relu-no-arguments": (
        lambda m: brevix.ReLULayer(0.1),
        (
            r"^ReLULayer\(\) takes no arguments by position, got 1; the others go by keyword\. Call it as "
            r"ReLULayer\(\*, parametric=False\)\.$"
        ),
    ),
    "sequential-add-list": (
        lambda m: brevix.Sequential().add([MARK] * 100000),
        r"^Sequential\.add\(\): layer must be a brevix\.Layer .*got a list of length 100000",
    ),
    "dense-array-size": (
        lambda m: brevix.DenseLayer(filled(1000), 3),
        r"^DenseLayer\(\): input_size must be an int, got an array \(1-D, shape \(1000,\), dtype float64\)\.",
    ),
    "dense-one-size": (
        lambda m: brevix.DenseLayer(3),
        r"^DenseLayer\(\) is missing output_size \(int\)\. " + DENSE_CALL,
    ),
    "dense-keywords": (
        lambda m: brevix.DenseLayer(input_size=2, output_size=3),
        r"^DenseLayer\(\) takes its arguments by position only\. " + DENSE_CALL,
    ),
    "dense-one-keyword": (
        lambda m: brevix.DenseLayer(2, output_size=3),
        r"^DenseLayer\(\) takes its arguments by position only\. " + DENSE_CALL,
    ),
    "sgd-array-rate": (
        lambda m: brevix.SGD(BIG),
        r"^SGD\(\) cannot take learning_rate=an array \(3-D, shape \(1000, 50, 20\), dtype float64\)\.",
    ),
    "load-array-path": (
        lambda m: brevix.Model.load(BIG),
        r"^Model\.load\(\) cannot take path=an array \(3-D, shape \(1000, 50, 20\), dtype float64\)\.",
    ),
}


@pytest.mark.parametrize("call, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_call_says_what_and_how_to_fix_it_briefly(call, message):
    model, dense = compiled_model()
    weights = dense.get_weights()
    brevix.set_seed(11)
    with pytest.raises(TypeError, match=message) as refused:
        call(model)
    text = str(refused.value)
    assert len(text) <= LONGEST
    assert str(MARK) not in text
    # Nothing ran: no weight changed, nothing was drawn from the generator.
    np.testing.assert_array_equal(dense.get_weights(), weights)
    brevix.set_seed(11)
    expected_next = brevix.DenseLayer(1, 1).get_weights()
    brevix.set_seed(11)
    with pytest.raises(TypeError):
        call(model)
    np.testing.assert_array_equal(brevix.DenseLayer(1, 1).get_weights(), expected_next)


def test_calls_that_match_still_convert_what_numpy_converts():
    model, _ = compiled_model()
    rows = [[0.5, -1.0, 2.0, 0.0], [1.0, 1.0, 1.0, 1.0]]
    expected = model.predict(np.array(rows, dtype=np.float32))
    for given in (rows, np.array(rows), np.asfortranarray(rows, dtype=np.float32)):
        np.testing.assert_array_equal(model.predict(given), expected)
    model.fit(
        rows,
        [[0, 1], [1, 0]],
        np.int64(2),
        batch_size=np.int32(2),
        tol=0,
        n_iter_no_change=np.int16(3),
        verbose=False,
    )


def test_runtime_docstrings_show_only_the_signatures():
    assert brevix.Model.fit.__doc__.startswith("fit(self: brevix.Model, X: numpy.ndarray[")
    assert brevix.DenseLayer.__init__.__doc__ == (
        "__init__(self: brevix.DenseLayer, input_size: int, output_size: int, /) -> None\n"
    )
    assert brevix.Model.load.__doc__.startswith("load(path: os.PathLike) -> brevix.Model\n")
    assert "Overloaded" not in brevix.Model.fit.__doc__
    assert brevix.Model.predict.__doc__.count("\n") == 1
    assert brevix.set_seed.__doc__ == (
        "set_seed(seed: int) -> None\n\nSeed Brevane's shared random number generator.\n"
    )


@pytest.mark.parametrize(
    "seed",
    [0, 4294967295, np.uint32(4294967295), np.uint64(7), np.int64(7), np.uint8(200)],
    ids=["zero", "largest", "numpy-uint32", "numpy-uint64", "numpy-int64", "numpy-uint8"],
)
def test_set_seed_takes_python_and_numpy_integers(seed, mt):
    brevix.set_seed(seed)
    np.testing.assert_array_equal(brevix.DenseLayer(2, 3).get_weights(), mt(int(seed)).glorot(2, 3))


@pytest.mark.parametrize(
    "seed, message",
    [
        (
            1.5,
            r"^set_seed\(\): seed must be an int, got float 1\.5\. "
            r"Pass a whole number, e\.g\. int\(seed\)\.$",
        ),
        (np.float32(1.5), r"^set_seed\(\): seed must be an int, got numpy\.float32 "),
        (np.float64(2.0), r"^set_seed\(\): seed must be an int, got numpy\.float64 "),
        (-1, r"^set_seed\(\): seed must be an int in 0 \.\.\. 4294967295, got -1\.$"),
        (2**32, r"^set_seed\(\): seed must be an int in 0 \.\.\. 4294967295, got 4294967296\.$"),
        ("1", r"^set_seed\(\): seed must be an int, got str '1'\."),
        (None, r"^set_seed\(\): seed must be an int, got None\."),
        (filled(100, 2, 2), r"^set_seed\(\): seed must be an int, got an array \(3-D, shape \(100, 2, 2\)"),
    ],
    ids=["float", "numpy-float32", "numpy-float64", "negative", "too-big", "str", "none", "array"],
)
def test_set_seed_refuses_everything_but_integers_in_range(seed, message, mt):
    brevix.set_seed(3)
    with pytest.raises(TypeError, match=message) as refused:
        brevix.set_seed(seed)
    assert len(str(refused.value)) <= LONGEST and str(MARK) not in str(refused.value)
    np.testing.assert_array_equal(brevix.DenseLayer(2, 3).get_weights(), mt(3).glorot(2, 3))


@pytest.mark.parametrize(
    "sizes", [(-1, 3), (3, -1), (-5, -7), (-1, 0)], ids=["input", "output", "both", "empty"]
)
def test_negative_layer_sizes_are_value_errors_naming_both(sizes):
    n_in, n_out = sizes
    with pytest.raises(
        ValueError,
        match=rf"^DenseLayer sizes must not be negative, got input_size {n_in} "
        rf"and output_size {n_out}$",
    ):
        brevix.DenseLayer(n_in, n_out)


@pytest.mark.parametrize("sizes", [(65536, 65536), (2, 2**30)], ids=["square", "wide"])
def test_sizes_that_only_fail_at_allocation_stay_memory_errors(sizes):
    with pytest.raises(MemoryError):
        brevix.DenseLayer(*sizes)


def every_function():
    """(call as messages name it, the function itself) for set_seed and for every
    constructor, method and static method of every class that Python can build."""
    yield "set_seed()", brevix.set_seed
    abstract = (brevix.Layer, brevix.Loss, brevix.Regularizer, brevix.Optimizer, brevix.Schedule)
    for name, cls in vars(brevix).items():
        if not isinstance(cls, type) or cls in abstract:
            continue
        instance = fresh(cls)
        yield f"{name}()", cls
        for member in vars(cls):
            if not member.startswith("_"):
                yield f"{name}.{member}()", getattr(instance, member)


FUNCTIONS = dict(every_function())


@pytest.mark.parametrize("call, function", FUNCTIONS.items(), ids=FUNCTIONS.keys())
def test_every_function_explains_a_refused_call(call, function):
    with pytest.raises(TypeError) as refused:
        function(no_such_argument=MARK)
    assert re.match(
        rf"^{re.escape(call)} (has no argument 'no_such_argument'|takes its arguments by position only)\. "
        rf"Call it as {re.escape(call[:-2])}\(",
        str(refused.value),
    )
