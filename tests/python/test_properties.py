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

import brevix
import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

f32 = np.float32
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Deterministic and bounded: the same examples on every machine, nothing stored between runs.
BOUNDED = settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


# ---- array-likes ----------------------------------------------------------------

NUMERIC = {"float32": f32, "float64": np.float64, "float16": np.float16, "big-endian": ">f4",
           "int32": np.int32, "int64": np.int64, "uint8": np.uint8, "bool": np.bool_}
KINDS = [*NUMERIC, "object", "str", "object-junk", "str-junk"]
LAYOUTS = ["c", "fortran", "reversed", "strided", "transposed", "broadcast", "unaligned", "readonly",
           "list", "1-d", "3-d", "0-d"]
# What always converts to a matrix of the array's own shape.
CLEAN_KINDS = [k for k in KINDS if not k.endswith("junk")]
CLEAN_LAYOUTS = LAYOUTS[:-3]


def unaligned(a):
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def lay_out(a, layout):
    """a's values in another memory layout; "broadcast" repeats the first row and
    the last three change the number of dimensions. Arrays of Python objects
    cannot be unaligned and stay C-ordered."""
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "reversed":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if layout == "strided":
        return np.repeat(a, 2, axis=1)[:, ::2]
    if layout == "transposed":
        return np.ascontiguousarray(a.T).T
    if layout == "broadcast":
        return np.broadcast_to(a[:1], a.shape)
    if layout == "unaligned" and a.dtype.kind in "biuf":
        return unaligned(a)
    if layout == "readonly":
        a = a.copy()
        a.flags.writeable = False
        return a
    if layout == "list":
        return a.tolist()
    if layout == "1-d":
        return a.ravel()
    if layout == "3-d":
        return a[None]
    if layout == "0-d":
        return a.ravel()[:1].reshape(()) if a.size else np.zeros((), dtype=a.dtype)
    return np.ascontiguousarray(a)


@st.composite
def array_likes(draw, rows, cols, layouts=LAYOUTS, kinds=KINDS):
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
    return lay_out(a, draw(st.sampled_from(layouts)))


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
        message = f"^DenseLayer expects {n_in} input features, got {expected.shape[1]}$"
        with pytest.raises(ValueError, match=message):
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
        np.testing.assert_allclose(out[finite], reference_predict(expected[finite], params),
                                   rtol=1e-5, atol=1e-5 * scale)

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
    n_in, n_out = data.draw(st.sampled_from([1, 3]), label="n_in"), data.draw(st.integers(0, 2), label="n_out")
    rows = data.draw(st.integers(0, 6), label="rows")
    kinds, layouts = (KINDS, LAYOUTS) if fault == "arrays" else (CLEAN_KINDS, CLEAN_LAYOUTS)
    x_cols = data.draw(st.integers(0, 4) if fault == "width" else st.just(n_in))
    X = data.draw(array_likes(rows, x_cols, layouts, kinds), label="X")
    y_rows = data.draw(st.integers(0, 6) if fault == "rows" else st.just(rows))
    y_cols = data.draw(st.integers(0, 3) if fault == "target" else st.just(n_out))
    y = data.draw(array_likes(y_rows, y_cols, layouts, kinds), label="y")
    compiled = fault != "compile"
    epochs = data.draw(st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3]), label="epochs")
    batch_size = data.draw(st.sampled_from([INT32_MIN, -1, 0] if fault == "batch" else [1, 2, 5, INT32_MAX]),
                           label="batch_size")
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

    Xm, ym = engine_view(X), engine_view(y)
    refusals = {v for v in (Xm, ym) if isinstance(v, str)}
    if refusals:
        expected = raises_for("cast" if "cast" in refusals else "dims"), None
    elif not compiled:
        expected = RuntimeError, r"^Model must be compiled before fitting\.$"
    elif Xm.shape[0] != ym.shape[0]:
        expected = ValueError, r"^Number of samples in X and y must match\.$"
    elif batch_size < 1:
        expected = ValueError, r"^batch_size must be at least 1$"
    elif Xm.shape[1] != n_in:
        expected = ValueError, f"^DenseLayer expects {n_in} input features, got {Xm.shape[1]}$"
    elif ym.shape[1] != n_out:
        expected = ValueError, "differs from the prediction's shape"
    elif softmax and n_out == 0 and rows > 0:
        expected = ValueError, "^a softmax needs at least one class"
    else:
        expected = None
    event(f"refused: {expected[1] or expected[0]}" if expected else "trained")

    def call():
        model.fit(X, y, epochs=epochs, batch_size=batch_size, tol=tol, n_iter_no_change=patience, verbose=False)

    if expected:
        with pytest.raises(expected[0], match=expected[1]):
            call()
        changed = False
    else:
        call()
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


def test_target_shape_error_names_the_shapes_passed():
    # The message must describe the user's arrays, not the one-row probe fit
    # makes of them before training.
    brevix.set_seed(5)
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, 2))
    model.compile(brevix.SGD(), brevix.MSELoss())
    X = np.ones((4, 3), dtype=f32)
    with pytest.raises(ValueError) as refused:
        model.fit(X, np.ones(4, dtype=f32), epochs=1, verbose=False)
    assert "4x1" in str(refused.value) and "4x2" in str(refused.value), str(refused.value)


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


@BOUNDED
@given(value=SCALARS)
def test_seed_argument(value, mt):
    seed = as_int(value, 0, 2**32 - 1)
    if seed is None:
        with pytest.raises(TypeError):
            brevix.set_seed(value)
    else:
        brevix.set_seed(value)
        assert brevix.DenseLayer(1, 2).get_weights().tobytes() == mt(seed).glorot(1, 2).tobytes()


def leaky_slope(alpha):
    model = brevix.Model()
    model.add(brevix.LeakyReLULayer(alpha))
    return model.predict(np.array([[-1.0]], dtype=f32))[0, 0]


FLOAT_SLOTS = {
    "tol": lambda v: frozen_fit(tol=v),
    "SGD": brevix.SGD,
    "Adam": brevix.Adam,
    "L2Regularizer": brevix.L2Regularizer,
    "LeakyReLULayer": leaky_slope,
}


@BOUNDED
@given(slot=st.sampled_from(sorted(FLOAT_SLOTS)), value=SCALARS)
def test_float_arguments(slot, value):
    number = as_float32(value)
    if number is None:
        with pytest.raises(TypeError):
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


@pytest.mark.parametrize("seed", [np.uint32(4294967295), np.int64(7), True])
def test_numpy_integers_are_seeds(seed, mt):
    brevix.set_seed(seed)
    expected = mt(int(seed)).glorot(2, 2)
    np.testing.assert_array_equal(brevix.DenseLayer(2, 2).get_weights(), expected)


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
def test_compile_arguments(optimizer, loss, regularizer, compiled_before):
    args = [OBJECTS[name]() for name in (optimizer, loss, regularizer)]
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 2))
    if compiled_before:
        model.compile(brevix.SGD(0.0), brevix.MSELoss())
    X = np.ones((4, 2), dtype=f32)

    bases = brevix.Optimizer, brevix.Loss, brevix.Regularizer
    if not all(fits_slot(a, base) for a, base in zip(args, bases)):
        error = TypeError, None
    elif args[0] is None or args[1] is None:
        error = ValueError, r"^Optimizer and loss function must be provided\.$"
    else:
        error = None
    if error:
        with pytest.raises(error[0], match=error[1]):
            model.compile(*args)
        # Still as it was: compiled or not.
        if compiled_before:
            model.fit(X, X, epochs=1, verbose=False)
        else:
            with pytest.raises(RuntimeError, match=r"^Model must be compiled before fitting\.$"):
                model.fit(X, X, epochs=1, verbose=False)
    else:
        model.compile(*args)
        model.fit(X, X, epochs=1, verbose=False)


@BOUNDED
@given(name=OBJECT_NAMES, container=st.sampled_from(["Model", "Sequential"]))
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

# Caps the child's address space 4 GiB above the 8 GiB mapping below, so an
# engine that did try to allocate one of these would get MemoryError from the
# allocator instead of taking the machine's memory.
ADDRESS_CAP = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (3 * 2**32, 3 * 2**32))
"""

LIMITS_CHILD = ADDRESS_CAP + """
import mmap
import brevix
import numpy as np

# 8 GiB of readable zero pages that take no memory: arrays past the engine's size
# limit that are read in place, with nothing behind them to copy.
pages = mmap.mmap(-1, 2**33, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ)
HUGE = np.frombuffer(pages, dtype=np.float32)
model = brevix.Model()
model.add(brevix.DenseLayer(1, 1))
model.compile(brevix.SGD(), brevix.MSELoss())

for name, source in CASES.items():
    try:
        eval(source)
        outcome = "ok"
    except Exception as error:
        outcome = type(error).__name__
    print(name, outcome, flush=True)
"""

LIMITS = {
    "dense-50000x50000": ("brevix.DenseLayer(50000, 50000)", "MemoryError"),
    "dense-46341x46341": ("brevix.DenseLayer(46341, 46341)", "MemoryError"),
    "dense-tall": ("brevix.DenseLayer(2**31 - 1, 2)", "MemoryError"),
    "dense-wide": ("brevix.DenseLayer(2, 2**30)", "MemoryError"),
    "dense-negative-in": ("brevix.DenseLayer(-1, 3)", "ValueError"),
    "dense-negative-out": ("brevix.DenseLayer(3, -1)", "ValueError"),
    "dense-negative-both": ("brevix.DenseLayer(-5, -5)", "ValueError"),
    "dense-largest-empty": ("brevix.DenseLayer(2**31 - 1, 0)", "ok"),
    "predict-rows": ("model.predict(HUGE.reshape(2**31, 1))", "MemoryError"),
    "predict-columns": ("model.predict(HUGE.reshape(1, 2**31))", "MemoryError"),
    "predict-vector": ("model.predict(HUGE)", "MemoryError"),
    "predict-no-layers": ("brevix.Model().predict(HUGE.reshape(2**16, 2**15))", "MemoryError"),
    "fit-rows": ("model.fit(HUGE.reshape(2**31, 1), HUGE.reshape(2**31, 1), epochs=1, verbose=False)",
                 "MemoryError"),
    "fit-target": ("model.fit(HUGE[:2**30].reshape(2**30, 1), HUGE.reshape(2**30, 2), epochs=1, verbose=False)",
                   "MemoryError"),
    "fit-rows-differ": ("model.fit(HUGE.reshape(2**31, 1), HUGE[:2].reshape(2, 1), epochs=1, verbose=False)",
                        "ValueError"),
}


def test_shapes_past_the_limit(run_child):
    cases = {name: source for name, (source, _) in LIMITS.items()}
    result = run_child(f"CASES = {cases!r}\n" + LIMITS_CHILD)
    outcomes = dict(line.split() for line in result.stdout.decode().splitlines())
    assert outcomes == {name: outcome for name, (_, outcome) in LIMITS.items()}


DEEP_CHILD = """
import gc, sys, threading
import brevix
import numpy as np

f32 = np.float32
failures = []
brevix.set_seed(1)


def check_chain():
    # A chain of 20000 nested containers ending in a leaky unit and a dense layer,
    # held by Python only at its two ends.
    outer = brevix.Sequential()
    current = outer
    for _ in range(20000):
        inner = brevix.Sequential()
        current.add(inner)
        current = inner
    bottom = current
    bottom.add(brevix.LeakyReLULayer(0.5))
    dense = brevix.DenseLayer(2, 1)
    bottom.add(dense)
    del current, inner
    model = brevix.Model()
    model.add(outer)
    model.compile(brevix.SGD(0.05), brevix.MSELoss())
    X = np.array([[1.0, -2.0], [0.5, 0.25], [-1.0, 3.0]], dtype=f32)

    def reference():
        h = np.where(X > 0, X, f32(0.5) * X)
        return h @ dense.get_weights() + dense.get_bias()

    np.testing.assert_allclose(model.predict(X), reference(), rtol=1e-6)
    model.fit(X, X[:, :1], epochs=3, batch_size=2, verbose=False)
    np.testing.assert_allclose(model.predict(X), reference(), rtol=1e-6)
    try:
        bottom.add(outer)
        raise AssertionError("a cycle through 20000 levels was accepted")
    except ValueError:
        pass
    holder = brevix.Sequential()
    holder.add(outer)
    holder.add(outer)
    del model, outer, bottom, holder
    gc.collect()


def check_long_models():
    X = np.random.default_rng(0).normal(size=(4, 3)).astype(f32)
    # 2500 dense layers, each followed by a rectifier.
    model = brevix.Model()
    dense = []
    for _ in range(2500):
        dense.append(brevix.DenseLayer(3, 3))
        model.add(dense[-1])
        model.add(brevix.ReLULayer())
    model.compile(brevix.Adam(1e-3), brevix.MSELoss())
    h = X.astype(np.float64)
    for layer in dense:
        h = np.maximum(h @ layer.get_weights() + layer.get_bias(), 0)
    np.testing.assert_allclose(model.predict(X), h, rtol=1e-4, atol=1e-6)
    model.fit(X, X, epochs=2, batch_size=2, verbose=False)
    assert np.isfinite(model.predict(X)).all()
    # 4998 activations between two dense layers: after the first rectifier the
    # leaky units pass everything through, so the output stays far from zero.
    model = brevix.Model()
    first, last = brevix.DenseLayer(3, 3), brevix.DenseLayer(3, 2)
    model.add(first)
    for _ in range(2499):
        model.add(brevix.ReLULayer())
        model.add(brevix.LeakyReLULayer(0.9))
    model.add(last)
    model.compile(brevix.SGD(0.01), brevix.MSELoss())
    h = np.maximum(X @ first.get_weights() + first.get_bias(), 0) @ last.get_weights() + last.get_bias()
    np.testing.assert_allclose(model.predict(X), h, rtol=1e-5, atol=1e-6)
    model.fit(X, X[:, :2], epochs=2, batch_size=3, verbose=False)
    h = np.maximum(X @ first.get_weights() + first.get_bias(), 0) @ last.get_weights() + last.get_bias()
    np.testing.assert_allclose(model.predict(X), h, rtol=1e-5, atol=1e-6)
    del model, dense, first, last
    gc.collect()


def check_chain_held_by_python():
    # Every level also held from Python, released innermost first and outermost first.
    for order in (1, -1):
        levels = [brevix.Sequential()]
        for _ in range(20000):
            levels.append(brevix.Sequential())
            levels[-2].add(levels[-1])
        levels[-1].add(brevix.ReLULayer())
        model = brevix.Model()
        model.add(levels[0])
        assert model.predict(np.array([[-1.0, 2.0]], dtype=f32)).tolist() == [[0.0, 2.0]]
        del model
        while levels:
            levels.pop(0 if order == 1 else -1)


def run():
    try:
        check_chain()
        check_long_models()
        check_chain_held_by_python()
    except BaseException as error:
        failures.append(repr(error))


# A small stack: a walk or a release that went one call deeper per level would
# overflow it long before the bottom, and end the process with a signal.
threading.stack_size(512 * 1024)
worker = threading.Thread(target=run)
worker.start()
worker.join()
if failures:
    sys.exit("\\n".join(failures))
"""


def test_deep_structures(run_child):
    run_child(DEEP_CHILD)


FUZZ_CHILD = ADDRESS_CAP + """
import math, mmap, warnings
import brevix
import numpy as np
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

warnings.simplefilter("error")
f32 = np.float32
ALLOWED = (TypeError, ValueError, MemoryError, RuntimeError)
pages = mmap.mmap(-1, 2**33, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ)
HUGE = np.frombuffer(pages, dtype=np.float32)  # read in place, past the size limit, costs nothing

VALUES = st.floats(-100, 100) | st.sampled_from([math.nan, math.inf, -math.inf, 0.0])
# Small shapes, and shapes past the limit or negative; never a valid shape of gigabytes.
SHAPES = st.tuples(st.integers(0, 4), st.integers(0, 4)) | st.sampled_from(
    [(50000, 50000), (2**31 - 1, 2), (2, 2**30), (-1, 3), (3, -1), (2**31 - 1, 0)])
MATRICES = st.tuples(st.integers(0, 5), st.integers(0, 4)).flatmap(
    lambda shape: st.lists(VALUES, min_size=shape[0] * shape[1], max_size=shape[0] * shape[1]).map(
        lambda v: np.array(v, dtype=np.float64).reshape(shape)))
ARRAYS = MATRICES | MATRICES | st.sampled_from(["huge-rows", "huge-columns", "3-d", "junk", "none"])


def make_array(drawn):
    if isinstance(drawn, np.ndarray):
        return drawn
    return {"huge-rows": HUGE.reshape(2**31, 1), "huge-columns": HUGE.reshape(1, 2**31),
            "3-d": np.zeros((2, 2, 2)), "junk": np.array([["x"]], dtype=object), "none": None}[drawn]


def attempt(call):
    try:
        return call()
    except ALLOWED:
        return None


class Misuse(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.layers = [brevix.ReLULayer()]
        self.dense = []  # (layer, shape of its weights)
        self.containers = [brevix.Sequential()]
        self.models = [brevix.Model()]
        self.optimizers = [brevix.SGD(0.01), brevix.Adam(0.01)]

    def pick(self, items, index):
        return items[index % len(items)]

    @rule(shape=SHAPES)
    def new_dense(self, shape):
        layer = attempt(lambda: brevix.DenseLayer(*shape))
        assert (layer is None) == (min(shape) < 0 or shape[0] * shape[1] > 2**31 - 1)
        if layer is not None:
            self.layers.append(layer)
            self.dense.append((layer, shape))

    @rule(alpha=VALUES, leaky=st.booleans())
    def new_activation(self, alpha, leaky):
        self.layers.append(brevix.LeakyReLULayer(alpha) if leaky else brevix.ReLULayer())

    @rule()
    def new_container(self):
        container = brevix.Sequential()
        self.containers.append(container)
        self.layers.append(container)

    @rule(depth=st.integers(1, 300), index=st.integers(0, 99))
    def bury(self, depth, index):
        container = self.pick(self.containers, index)
        for _ in range(depth):
            outer = brevix.Sequential()
            outer.add(container)
            container = outer
        self.containers.append(container)
        self.layers.append(container)

    @rule(index=st.integers(0, 99), layer=st.integers(0, 99), none=st.booleans())
    def container_add(self, index, layer, none):
        attempt(lambda: self.pick(self.containers, index).add(None if none else self.pick(self.layers, layer)))

    @rule()
    def new_model(self):
        self.models.append(brevix.Model())

    @rule(index=st.integers(0, 99), layer=st.integers(0, 99),
          wrong=st.sampled_from([None, None, None, "none", "loss", "model"]))
    def model_add(self, index, layer, wrong):
        obj = {None: lambda: self.pick(self.layers, layer), "none": lambda: None,
               "loss": brevix.MSELoss, "model": brevix.Model}[wrong]()
        attempt(lambda: self.pick(self.models, index).add(obj))

    @rule(index=st.integers(0, 99), optimizer=st.integers(-1, 99),
          loss=st.sampled_from([None, "mse", "softmax"]), l2=st.none() | VALUES)
    def compile(self, index, optimizer, loss, l2):
        opt = None if optimizer < 0 else self.pick(self.optimizers, optimizer)
        loss_fn = {None: None, "mse": brevix.MSELoss, "softmax": brevix.SoftmaxCrossEntropyLoss}[loss]
        reg = None if l2 is None else brevix.L2Regularizer(l2)
        attempt(lambda: self.pick(self.models, index).compile(opt, loss_fn and loss_fn(), reg))

    @rule(lr=VALUES, adam=st.booleans())
    def new_optimizer(self, lr, adam):
        self.optimizers.append(brevix.Adam(lr) if adam else brevix.SGD(lr))

    @rule(index=st.integers(0, 99), X=ARRAYS, y=st.just("predicted") | ARRAYS, epochs=st.integers(-1, 3),
          batch_size=st.sampled_from([-1, 0, 1, 3, 2**31 - 1]), tol=VALUES, patience=st.integers(-1, 3))
    def fit(self, index, X, y, epochs, batch_size, tol, patience):
        model = self.pick(self.models, index)
        x = make_array(X)
        # The model's own prediction is a target of the right shape whenever X fits.
        target = attempt(lambda: model.predict(x)) if isinstance(y, str) and y == "predicted" else make_array(y)
        attempt(lambda: model.fit(x, target, epochs=epochs, batch_size=batch_size, tol=tol,
                                  n_iter_no_change=patience, verbose=False))

    @rule(index=st.integers(0, 99), X=ARRAYS)
    def predict(self, index, X):
        x = make_array(X)
        out = attempt(lambda: self.pick(self.models, index).predict(x))
        if out is not None:
            assert out.dtype == f32 and out.ndim == 2 and out.shape[0] == np.asarray(x).shape[0]

    @rule(seed=st.integers(-1, 2**32))
    def seed(self, seed):
        attempt(lambda: brevix.set_seed(seed))

    @rule(kind=st.sampled_from(["layers", "containers", "models", "dense"]), index=st.integers(0, 99))
    def drop(self, kind, index):
        items = getattr(self, kind)
        if len(items) > 1:
            items.pop(index % len(items))

    @invariant()
    def weights_keep_their_shapes(self):
        for layer, (n_in, n_out) in self.dense:
            assert layer.get_weights().shape == (n_in, n_out)
            assert layer.get_bias().shape == (1, n_out)


run_state_machine_as_test(Misuse, settings=settings(
    max_examples=60, stateful_step_count=40, deadline=None, derandomize=True, database=None,
    suppress_health_check=list(HealthCheck)))
print("done")
"""


def test_random_call_sequences(run_child):
    # Random sequences of calls on shared objects, with every kind of bad argument;
    # the child fails on any other exception or broken invariant, and a crash shows
    # as a nonzero exit.
    assert run_child(FUZZ_CHILD).stdout.decode().split()[-1] == "done"


SMALL_STACK_CHILD = """
import threading
import brevix
import numpy as np

failures = []


def run():
    try:
        for n in (64, 256, 512, 1024):
            model = brevix.Model()
            model.add(brevix.DenseLayer(n, n))
            model.add(brevix.ReLULayer())
            model.add(brevix.DenseLayer(n, n))
            model.compile(brevix.Adam(), brevix.MSELoss())
            X = np.ones((1024, n), dtype=np.float32)
            model.predict(X)
            model.fit(X, X, epochs=1, batch_size=1024, verbose=False)
    except BaseException as error:
        failures.append(repr(error))


threading.stack_size(256 * 1024)
worker = threading.Thread(target=run)
worker.start()
worker.join()
assert not failures, failures
"""


def test_layers_of_every_size_on_a_small_thread_stack(run_child):
    # Python lets a program give its threads small stacks (threading.stack_size);
    # fit and predict must not need more of the caller's stack as layers grow.
    run_child(SMALL_STACK_CHILD)
