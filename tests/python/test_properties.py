"""Generated use and misuse of the whole Python API.

Every call either succeeds with a result that keeps the engine's promises or
raises one of TypeError, ValueError, MemoryError and RuntimeError, and a refused
call leaves everything as it was. What the engine should see is worked out
independently: NumPy's own conversion of an argument to float32 is the reference
for what pybind11 hands over, and a NumPy forward pass the reference for predict.
Cases that could take the interpreter down run in a child interpreter, so a crash
fails one test instead of ending the run.
"""

import math
import warnings

import array_layouts
import brevix
import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

f32 = np.float32
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# Whatever a refused call may raise; anything else is a fault.
ALLOWED = (TypeError, ValueError, MemoryError, RuntimeError)

# Deterministic and bounded: the same examples on every machine, nothing stored between runs.
BOUNDED = settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


# ---- array-likes ----------------------------------------------------------------

NUMERIC = {
    "float32": f32,
    "float64": np.float64,
    "float16": np.float16,
    "big-endian": ">f4",
    "int32": np.int32,
    "int64": np.int64,
    "uint8": np.uint8,
    "bool": np.bool_,
}
KINDS = [*NUMERIC, "object", "str", "object-junk", "str-junk"]
# Every layout, and last the reshapes.
LAYOUTS = {**array_layouts.LAYOUTS, **array_layouts.RESHAPES}
# What always converts to a matrix of the array's own shape.
CLEAN_KINDS = [k for k in KINDS if not k.endswith("junk")]
CLEAN_LAYOUTS = list(array_layouts.LAYOUTS)


@st.composite
def array_likes(draw, rows, cols, layouts=tuple(LAYOUTS), kinds=KINDS):
    kind = draw(st.sampled_from(kinds))
    if kind in ("int32", "int64", "uint8", "bool"):
        elements = st.integers(0 if kind in ("uint8", "bool") else -100, 100).map(float)
    else:
        # Inside float16's range; NaN and the infinities go through every conversion.
        elements = st.floats(-1000, 1000) | st.sampled_from([math.nan, math.inf, -math.inf])
    base = draw(hnp.arrays(np.float64, (rows, cols), elements=elements))
    if kind in NUMERIC:
        a = base.astype(NUMERIC[kind])
    elif kind.startswith("object"):
        a = base.astype(object)
    else:
        a = base.astype(str)
    if kind.endswith("junk") and a.size:
        junk = [None, "x", b"?", object(), "1e3"] if kind == "object-junk" else ["x", "", "1,5", "0x10"]
        a.flat[draw(st.integers(0, a.size - 1))] = draw(st.sampled_from(junk))
    return LAYOUTS[draw(st.sampled_from(layouts))](a)


def engine_view(x):
    """The float32 matrix the engine should receive for x, or why it must be refused:
    'cast' when NumPy cannot make float32 of it, 'dims' when it is not 1-D or 2-D."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            a = np.asarray(x, dtype=f32)
    except (TypeError, ValueError):
        return "cast"
    if a.ndim == 1:
        return a.reshape(-1, 1)
    return a if a.ndim == 2 else "dims"


def raises_for(refusal):
    return TypeError if refusal == "dims" else (TypeError, ValueError)


def any_of(errors):
    """One tuple of the exception types in errors, each a type or a tuple of types."""
    return tuple(t for e in errors for t in (e if isinstance(e, tuple) else (e,)))


# ---- predict ----------------------------------------------------------------------


def leaky(h, alpha):
    return np.where(h > 0, h, alpha * h)


@pytest.fixture(scope="module")
def predictors():
    """n_in -> (model, its two DenseLayers) for a Dense-LeakyReLU-Dense model."""
    result = {}
    for n_in in (1, 3):
        brevix.set_seed(40 + n_in)
        layers = brevix.DenseLayer(n_in, 4), brevix.DenseLayer(4, 2)
        model = brevix.Model()
        model.add(layers[0])
        model.add(brevix.LeakyReLULayer(0.1))
        model.add(layers[1])
        result[n_in] = model, layers
    return result


def parameters(layers):
    return [p for layer in layers for p in (layer.get_weights(), layer.get_bias())]


def reference_predict(X, params):
    w1, b1, w2, b2 = (p.astype(np.float64) for p in params)
    return leaky(X.astype(np.float64) @ w1 + b1, 0.1) @ w2 + b2


@pytest.mark.parametrize("layout", LAYOUTS)
@settings(BOUNDED, max_examples=30)
@given(data=st.data())
def test_predict_on_anything(predictors, layout, data):
    n_in = data.draw(st.sampled_from([1, 3]), label="n_in")
    rows = data.draw(st.integers(0, 6), label="rows")
    cols = data.draw(st.just(n_in) | st.integers(0, 5), label="cols")
    x = data.draw(array_likes(rows, cols, [layout]), label="X")
    model, layers = predictors[n_in]
    params = parameters(layers)
    expected = engine_view(x)
    before = x.tobytes() if isinstance(x, np.ndarray) else None

    if isinstance(expected, str):
        event("refused: " + expected)
        with pytest.raises(raises_for(expected)):
            model.predict(x)
    elif expected.shape[1] != n_in:
        event("wrong width")
        with pytest.raises(ValueError):
            model.predict(x)
    else:
        event("predicted")
        out = model.predict(x)
        assert out.dtype == f32 and out.shape == (expected.shape[0], 2) and out.flags.c_contiguous
        np.testing.assert_array_equal(out, model.predict(np.ascontiguousarray(expected)))
        # A row is computed from that row alone: finite rows give finite, correct
        # outputs whatever the other rows hold.
        finite = np.isfinite(expected).all(axis=1)
        assert np.isfinite(out[finite]).all()
        scale = 1.0 + float(np.abs(expected[finite]).max(initial=0.0))
        np.testing.assert_allclose(
            out[finite], reference_predict(expected[finite], params), rtol=1e-5, atol=1e-5 * scale
        )

    assert before is None or x.tobytes() == before, "predict changed its input"
    for now, then in zip(parameters(layers), params):
        assert now.tobytes() == then.tobytes(), "predict changed a weight"


@pytest.mark.parametrize("rows", [511, 512, 513, 1024, 1500])
def test_predict_many_rows(predictors, rows):
    # Around and past the engine's block of rows, with NaN and infinite rows spread
    # over every block: each row's output is still its own.
    model, layers = predictors[3]
    X = (np.random.default_rng(rows).normal(size=(rows, 3)) * 10).astype(f32)
    X[::97, 1] = np.nan
    X[5::211, 0] = np.inf
    out = model.predict(X)
    assert out.dtype == f32 and out.shape == (rows, 2)
    finite = np.isfinite(X).all(axis=1)
    reference = reference_predict(X[finite], parameters(layers))
    np.testing.assert_allclose(out[finite], reference, rtol=1e-5, atol=1e-4)
    assert np.isnan(out[::97]).all()
    np.testing.assert_array_equal(model.predict(np.asfortranarray(X)), out)


# ---- fit ----------------------------------------------------------------------------

FIT_SEED = 77
# What a generated fit aims to get wrong; None (no fault) is drawn a third of the time.
FIT_FAULTS = [None, "arrays", None, "rows", "batch", None, "width", "target", "compile"]


def draws_after_passes(mt, rows, passes):
    """The weights of a DenseLayer(2, 2) built after `passes` shuffles of `rows` rows."""
    gen = mt(FIT_SEED)
    for _ in range(passes):
        gen.shuffle(list(range(rows)))
    return gen.glorot(2, 2).tobytes()


@BOUNDED
@given(data=st.data())
def test_fit_refuses_or_trains(data, capfd, mt):
    # Each draw aims at one refusal (or none); the expected outcome below is worked
    # out from the drawn arguments alone, whatever else went wrong with them.
    fault = data.draw(st.sampled_from(FIT_FAULTS), label="fault")
    softmax = data.draw(st.booleans(), label="softmax")
    n_in, n_out = (
        data.draw(st.sampled_from([1, 3]), label="n_in"),
        data.draw(st.integers(0, 2), label="n_out"),
    )
    rows = data.draw(st.integers(0, 6), label="rows")
    kinds, layouts = (KINDS, tuple(LAYOUTS)) if fault == "arrays" else (CLEAN_KINDS, CLEAN_LAYOUTS)
    x_cols = data.draw(st.integers(0, 4) if fault == "width" else st.just(n_in))
    X = data.draw(array_likes(rows, x_cols, layouts, kinds), label="X")
    y_rows = data.draw(st.integers(0, 6) if fault == "rows" else st.just(rows))
    y_cols = data.draw(st.integers(0, 3) if fault == "target" else st.just(n_out))
    y = data.draw(array_likes(y_rows, y_cols, layouts, kinds), label="y")
    compiled = fault != "compile"
    epochs = data.draw(st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3]), label="epochs")
    batch_size = data.draw(
        st.sampled_from([INT32_MIN, -1, 0] if fault == "batch" else [1, 2, 5, INT32_MAX]), label="batch_size"
    )
    tol = data.draw(st.sampled_from([math.nan, math.inf, -math.inf, -1.0, 0.0, 1e-4, 1e30]), label="tol")
    patience = data.draw(st.sampled_from([INT32_MIN, -1, 0, 1, 3, INT32_MAX]), label="n_iter_no_change")

    brevix.set_seed(5)
    dense = brevix.DenseLayer(n_in, n_out)
    model = brevix.Model()
    model.add(dense)
    model.add(brevix.LeakyReLULayer(0.2))
    if compiled:
        # Adam moves a weight by about the learning rate a step at most, so a few
        # steps on finite data always leave finite weights.
        model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss() if softmax else brevix.MSELoss())
    weights, bias = dense.get_weights(), dense.get_bias()
    capfd.readouterr()
    brevix.set_seed(FIT_SEED)

    # What is wrong with the call, each with the errors it may raise; which one is
    # reported when several are wrong is the business of test_model_errors.py.
    Xm, ym = engine_view(X), engine_view(y)
    converted = not isinstance(Xm, str) and not isinstance(ym, str)
    problems = [raises_for(v) for v in (Xm, ym) if isinstance(v, str)]
    problems += [RuntimeError] * (not compiled)
    if converted:
        problems += [ValueError] * (
            Xm.shape[0] != ym.shape[0]
            or batch_size < 1
            or Xm.shape[1] != n_in
            or ym.shape[1] != n_out
            or (softmax and n_out == 0 and rows > 0)
            or Xm.shape[0] == 0
        )

    try:
        model.fit(
            X, y, epochs=epochs, batch_size=batch_size, tol=tol, n_iter_no_change=patience, verbose=False
        )
    except ALLOWED as error:
        event(f"refused: {type(error).__name__}")
        assert problems, f"a well-formed call was refused: {error!r}"
        assert isinstance(error, any_of(problems)), f"{error!r} answers none of {problems}"
        changed = False
    else:
        event("trained")
        assert not problems, "an ill-formed call went through"
        changed = epochs > 0 and rows > 0

    assert capfd.readouterr() == ("", "")
    now = brevix.DenseLayer(2, 2).get_weights().tobytes()
    if not changed:
        # Refused before anything was drawn or trained.
        assert now == draws_after_passes(mt, rows, 0), "the shared generator was drawn from"
        assert dense.get_weights().tobytes() == weights.tobytes()
        assert dense.get_bias().tobytes() == bias.tobytes()
    else:
        # Exactly one shuffle a pass (none for a single row), and no more passes than epochs.
        assert any(now == draws_after_passes(mt, rows, k) for k in range(1, epochs + 1))
        if np.isfinite(Xm).all() and np.isfinite(ym).all():
            assert np.isfinite(dense.get_weights()).all() and np.isfinite(dense.get_bias()).all()


# ---- scalar arguments -------------------------------------------------------------

SCALARS = st.one_of(
    st.integers(-(2**40), 2**40),
    st.sampled_from([INT32_MIN - 1, INT32_MIN, INT32_MAX, INT32_MAX + 1, 2**32 - 1, 2**32, 2**64, -(2**64)]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.none(),
    st.text(max_size=3),
    st.integers(-(2**33), 2**33).map(np.int64),
    st.floats(-1e6, 1e6).map(np.float64),
)


def as_int(value, low, high):
    """The integer pybind11 passes for value, or None when it must refuse it."""
    if isinstance(value, (bool, int, np.integer)) and low <= int(value) <= high:
        return int(value)
    return None


def as_float32(value):
    """The float32 pybind11 passes for value, or None when it must refuse it."""
    if not isinstance(value, (bool, int, float, np.integer, np.floating)):
        return None
    try:
        number = float(value)
    except OverflowError:  # an int past the double range
        return None
    with np.errstate(over="ignore"):
        return f32(number)


def frozen_fit(**arguments):
    """A fit whose loss never changes, so that early stopping ends any epoch count."""
    model = brevix.Model()
    model.add(brevix.LeakyReLULayer(0.5))
    model.compile(brevix.SGD(0.0), brevix.MSELoss())
    X = np.ones((3, 2), dtype=f32)
    model.fit(X, X, **{"epochs": 2, "n_iter_no_change": 1, "verbose": False, **arguments})


INT_SLOTS = {
    "epochs": lambda v: frozen_fit(epochs=v),
    "batch_size": lambda v: frozen_fit(batch_size=v),
    "n_iter_no_change": lambda v: frozen_fit(n_iter_no_change=v),
    # The other size 0 keeps the weights empty, so any accepted size is cheap.
    "input_size": lambda v: brevix.DenseLayer(v, 0),
    "output_size": lambda v: brevix.DenseLayer(0, v),
}


@BOUNDED
@given(slot=st.sampled_from(sorted(INT_SLOTS)), value=SCALARS)
@example(slot="input_size", value=2.5)
@example(slot="input_size", value=2**31)
def test_int_arguments(slot, value):
    number = as_int(value, INT32_MIN, INT32_MAX)
    # A bias of an accepted large width would be a real allocation of gigabytes.
    assume(not (slot == "output_size" and number is not None and number > 10**6))
    if number is None:
        error = TypeError
    elif slot == "batch_size" and number < 1:
        error = ValueError
    elif slot.endswith("_size") and number < 0:
        error = ValueError
    else:
        error = None
    if error:
        with pytest.raises(error):
            INT_SLOTS[slot](value)
    else:
        INT_SLOTS[slot](value)


def check_seed(value, mt):
    seed = as_int(value, 0, 2**32 - 1)
    brevix.set_seed(3)
    if seed is None:
        with pytest.raises(TypeError):
            brevix.set_seed(value)
        seed = 3  # a refused seed leaves the generator where it was
    else:
        brevix.set_seed(value)
    assert brevix.DenseLayer(4, 5).get_weights().tobytes() == mt(seed).glorot(4, 5).tobytes()


# Every unsigned 32-bit integer is a seed, whatever its Python or NumPy type; anything
# else is refused.
SEEDS = [0, 1, 2**31, 4294967295, np.uint32(4294967295), np.int64(7), True, -1, 4294967296, 1.5, "1"]


@pytest.mark.parametrize("value", SEEDS, ids=repr)
def test_seeds(value, mt):
    check_seed(value, mt)


@BOUNDED
@given(value=SCALARS)
def test_seed_argument(value, mt):
    check_seed(value, mt)


def leaky_slope(alpha):
    model = brevix.Model()
    model.add(brevix.LeakyReLULayer(alpha))
    return model.predict(np.array([[-1.0]], dtype=f32))[0, 0]


# Learning rates and strengths: finite and not negative as float32.
STEP_SIZE_SLOTS = {"SGD", "Adam", "L2Regularizer"}
FLOAT_SLOTS = {
    "tol": lambda v: frozen_fit(tol=v),
    "SGD": brevix.SGD,
    "Adam": brevix.Adam,
    "L2Regularizer": brevix.L2Regularizer,
    "LeakyReLULayer": leaky_slope,
}


@BOUNDED
@given(slot=st.sampled_from(sorted(FLOAT_SLOTS)), value=SCALARS)
@example(slot="LeakyReLULayer", value="0.1")
def test_float_arguments(slot, value):
    number = as_float32(value)
    if number is None:
        with pytest.raises(TypeError):
            FLOAT_SLOTS[slot](value)
        return
    if slot in STEP_SIZE_SLOTS and not (np.isfinite(number) and number >= 0):
        with pytest.raises(ValueError, match="must be finite and not negative as a float32"):
            FLOAT_SLOTS[slot](value)
        return
    result = FLOAT_SLOTS[slot](value)
    if slot == "LeakyReLULayer":
        # The slope is the argument rounded once to float32: -1 comes out as -alpha.
        np.testing.assert_array_equal(result, -number)


@pytest.mark.parametrize("slot", sorted(INT_SLOTS))
def test_numpy_floats_are_refused_for_ints(slot):
    # Python floats are refused; a NumPy float must not slip through as a truncated
    # size or count. (set_seed keeps the standard conversion so that NumPy's unsigned
    # integers work as seeds; any seed is as good as another.)
    with pytest.raises(TypeError):
        INT_SLOTS[slot](np.float32(2.5))


# ---- objects where a registered class is expected ---------------------------------

OBJECTS = {
    "None": lambda: None,
    "int": lambda: 3,
    "str": lambda: "layer",
    "array": lambda: np.zeros((2, 2), dtype=f32),
    "object": object,
    "Model": brevix.Model,
    "SGD": brevix.SGD,
    "Adam": brevix.Adam,
    "MSELoss": brevix.MSELoss,
    "SoftmaxCrossEntropyLoss": brevix.SoftmaxCrossEntropyLoss,
    "L2Regularizer": brevix.L2Regularizer,
    "DenseLayer": lambda: brevix.DenseLayer(2, 2),
    "ReLULayer": brevix.ReLULayer,
    "LeakyReLULayer": lambda: brevix.LeakyReLULayer(0.5),
    "Sequential": brevix.Sequential,
}
OBJECT_NAMES = st.sampled_from(sorted(OBJECTS))


def fits_slot(obj, base):
    return obj is None or isinstance(obj, base)


@BOUNDED
@given(optimizer=OBJECT_NAMES, loss=OBJECT_NAMES, regularizer=OBJECT_NAMES, compiled_before=st.booleans())
@example(optimizer="MSELoss", loss="SGD", regularizer="None", compiled_before=False)
@example(optimizer="SGD", loss="MSELoss", regularizer="SGD", compiled_before=False)
def test_compile_arguments(optimizer, loss, regularizer, compiled_before):
    args = [OBJECTS[name]() for name in (optimizer, loss, regularizer)]
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 2))
    if compiled_before:
        model.compile(brevix.SGD(0.0), brevix.MSELoss())
    X = np.ones((4, 2), dtype=f32)

    bases = brevix.Optimizer, brevix.Loss, brevix.Regularizer
    problems = [TypeError] * (not all(fits_slot(a, base) for a, base in zip(args, bases)))
    problems += [ValueError] * (args[0] is None or args[1] is None)
    try:
        model.compile(*args)
    except ALLOWED as error:
        assert isinstance(error, tuple(problems)), f"{error!r} answers none of {problems}"
    else:
        assert not problems, "an ill-formed compile went through"
        compiled_before = True
    # A refused compile left the model as it was: compiled or not.
    if compiled_before:
        model.fit(X, X, epochs=1, verbose=False)
    else:
        with pytest.raises(RuntimeError):
            model.fit(X, X, epochs=1, verbose=False)


@pytest.mark.parametrize("container", ["Model", "Sequential"])
@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_add_arguments(name, container):
    # Every container starts with a halving leaky unit, so anything appended by a
    # refused add would show up in the output (or crash it, if it were null).
    obj = OBJECTS[name]()
    model = brevix.Model()
    target = model if container == "Model" else brevix.Sequential()
    target.add(brevix.LeakyReLULayer(0.5))
    if target is not model:
        model.add(target)
    X = np.array([[-2.0, 4.0]], dtype=f32)

    if isinstance(obj, brevix.Layer):
        target.add(obj)
    else:
        with pytest.raises(TypeError):
            target.add(obj)
        np.testing.assert_array_equal(model.predict(X), [[-1.0, 4.0]])


# ---- structures -------------------------------------------------------------------


def test_layer_used_twice_takes_one_step_per_batch():
    # A layer reached twice in one network is one set of weights: each step moves
    # it once, by the sum of the gradients of both uses.
    brevix.set_seed(3)
    dense = brevix.DenseLayer(2, 2)
    w, b = dense.get_weights(), dense.get_bias()
    model = brevix.Model()
    model.add(dense)
    model.add(dense)
    model.compile(brevix.SGD(0.1), brevix.MSELoss())
    X, y = np.array([[1.0, -0.5]], dtype=f32), np.array([[0.3, 0.7]], dtype=f32)
    model.fit(X, y, epochs=1, batch_size=1, verbose=False)

    h = X @ w + b
    g = 2 * (h @ w + b - y)
    g_h = g @ w.T
    grad_w, grad_b = h.T @ g + X.T @ g_h, g + g_h
    np.testing.assert_allclose(dense.get_weights(), w - f32(0.1) * grad_w, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(dense.get_bias(), b - f32(0.1) * grad_b, rtol=1e-5, atol=1e-6)


# ---- in a child interpreter: what could take the process down ---------------------

# How each call of children/shapes_past_the_limit.py must end.
LIMITS = {
    "dense-50000x50000": "MemoryError",
    "dense-46341x46341": "MemoryError",
    "dense-tall": "MemoryError",
    "dense-wide": "MemoryError",
    "dense-negative-in": "ValueError",
    "dense-negative-out": "ValueError",
    "dense-negative-both": "ValueError",
    "dense-largest-empty": "ok",
    "predict-rows": "MemoryError",
    "predict-columns": "MemoryError",
    "predict-vector": "MemoryError",
    "predict-no-layers": "MemoryError",
    "predict-empty-wide": "MemoryError",
    "predict-no-layers-empty-wide": "MemoryError",
    "fit-rows": "MemoryError",
    "fit-target": "MemoryError",
    "fit-rows-differ": "ValueError",
}


def test_shapes_past_the_limit(run_child):
    result = run_child("shapes_past_the_limit.py")
    assert dict(line.split() for line in result.stdout.splitlines()) == LIMITS


def test_deep_structures(run_child):
    run_child("deep_structures.py")


def test_random_call_sequences(run_child):
    # Random sequences of calls on shared objects, with every kind of bad argument;
    # the child fails on any other exception or broken invariant, and a crash shows
    # as a nonzero exit.
    assert run_child("misuse_sequences.py").stdout.split()[-1] == "done"


def test_layers_of_every_size_on_a_small_thread_stack(run_child):
    # Python lets a program give its threads small stacks (threading.stack_size);
    # fit and predict must not need more of the caller's stack as layers grow.
    run_child("small_stack.py")
