"""Random sequences of calls on shared objects, with every kind of bad argument: fails
on any exception but the allowed four, or a broken invariant, and prints `done`."""

import math
import warnings

import brevix
import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test
from support import ALLOWED, huge_zero_pages

warnings.simplefilter("error")
f32 = np.float32
HUGE = huge_zero_pages()

VALUES = st.floats(-100, 100) | st.sampled_from([math.nan, math.inf, -math.inf, 0.0])
# Small shapes, and shapes past the limit or negative; never a valid shape of gigabytes.
SHAPES = st.tuples(st.integers(0, 4), st.integers(0, 4)) | st.sampled_from(
    [(50000, 50000), (2**31 - 1, 2), (2, 2**30), (-1, 3), (3, -1), (2**31 - 1, 0)]
)
MATRICES = st.tuples(st.integers(0, 5), st.integers(0, 4)).flatmap(
    lambda shape: st.lists(VALUES, min_size=shape[0] * shape[1], max_size=shape[0] * shape[1]).map(
        lambda v: np.array(v, dtype=np.float64).reshape(shape)
    )
)
ARRAYS = MATRICES | MATRICES | st.sampled_from(["huge-rows", "huge-columns", "3-d", "junk", "none"])


def make_array(drawn):
    if isinstance(drawn, np.ndarray):
        return drawn
    return {
        "huge-rows": HUGE.reshape(2**31, 1),
        "huge-columns": HUGE.reshape(1, 2**31),
        "3-d": np.zeros((2, 2, 2)),
        "junk": np.array([["x"]], dtype=object),
        "none": None,
    }[drawn]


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
        attempt(
            lambda: self.pick(self.containers, index).add(None if none else self.pick(self.layers, layer))
        )

    @rule()
    def new_model(self):
        self.models.append(brevix.Model())

    @rule(
        index=st.integers(0, 99),
        layer=st.integers(0, 99),
        wrong=st.sampled_from([None, None, None, "none", "loss", "model"]),
    )
    def model_add(self, index, layer, wrong):
        obj = {
            None: lambda: self.pick(self.layers, layer),
            "none": lambda: None,
            "loss": brevix.MSELoss,
            "model": brevix.Model,
        }[wrong]()
        attempt(lambda: self.pick(self.models, index).add(obj))

    @rule(
        index=st.integers(0, 99),
        optimizer=st.integers(-1, 99),
        loss=st.sampled_from([None, "mse", "softmax"]),
        l2=st.none() | VALUES,
    )
    def compile(self, index, optimizer, loss, l2):
        opt = None if optimizer < 0 else self.pick(self.optimizers, optimizer)
        loss_fn = {None: None, "mse": brevix.MSELoss, "softmax": brevix.SoftmaxCrossEntropyLoss}[loss]
        reg = None if l2 is None else attempt(lambda: brevix.L2Regularizer(l2))
        attempt(lambda: self.pick(self.models, index).compile(opt, loss_fn and loss_fn(), reg))

    @rule(lr=VALUES, adam=st.booleans())
    def new_optimizer(self, lr, adam):
        optimizer = attempt(lambda: brevix.Adam(lr) if adam else brevix.SGD(lr))
        if optimizer is not None:  # a negative, infinite or NaN rate is refused
            self.optimizers.append(optimizer)

    @rule(
        index=st.integers(0, 99),
        X=ARRAYS,
        y=st.just("predicted") | ARRAYS,
        epochs=st.integers(-1, 3),
        batch_size=st.sampled_from([-1, 0, 1, 3, 2**31 - 1]),
        tol=VALUES,
        patience=st.integers(-1, 3),
    )
    def fit(self, index, X, y, epochs, batch_size, tol, patience):
        model = self.pick(self.models, index)
        x = make_array(X)
        # The model's own prediction is a target of the right shape whenever X fits.
        predicted = isinstance(y, str) and y == "predicted"
        target = attempt(lambda: model.predict(x)) if predicted else make_array(y)
        attempt(
            lambda: model.fit(
                x,
                target,
                epochs=epochs,
                batch_size=batch_size,
                tol=tol,
                n_iter_no_change=patience,
                verbose=False,
            )
        )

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


run_state_machine_as_test(
    Misuse,
    settings=settings(
        max_examples=60,
        stateful_step_count=40,
        deadline=None,
        derandomize=True,
        database=None,
        suppress_health_check=list(HealthCheck),
    ),
)
print("done")
