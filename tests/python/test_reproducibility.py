"""A seed fixes a whole training run, bit for bit."""

import brevix
import numpy as np

# Run as is in this process and, in child interpreters, followed by a line that
# prints the result's bytes.
TRAIN = """
import brevix
import numpy as np

def train(seed):
    brevix.set_seed(seed)
    inner = brevix.Sequential()
    inner.add(brevix.DenseLayer(5, 16))
    inner.add(brevix.LeakyReLULayer(0.05))
    model = brevix.Model()
    model.add(inner)
    model.add(brevix.DenseLayer(16, 8))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(8, 3))
    model.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(0.001))
    rng = np.random.default_rng(1)
    X = rng.normal(size=(203, 5)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=203)]
    model.fit(X, y, epochs=12, batch_size=16, verbose=False)
    return model.predict(X)
"""


def train(seed):
    namespace = {}
    exec(TRAIN, namespace)
    return namespace["train"](seed)


def test_same_seed_same_bits_in_one_process():
    first, second = train(17), train(17)
    assert first.tobytes() == second.tobytes()
    # Not vacuous: another seed trains to something else.
    assert first.tobytes() != train(18).tobytes()


def test_same_seed_same_bits_across_processes(run_child):
    source = TRAIN + "\nimport sys\nsys.stdout.write(train(17).tobytes().hex())\n"
    runs = [run_child(source).stdout for _ in range(2)]
    assert runs[0] == runs[1]
    assert bytes.fromhex(runs[0].decode()) == train(17).tobytes()
