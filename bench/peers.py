"""The benchmark's workloads and the libraries that run them, shared by the benchmark and its child programs.

The thread count is the engine's: OMP_NUM_THREADS when it is set, else the CPUs this
process may run on. Set OMP_NUM_THREADS before importing this module to fix it.
"""

import hashlib
import os
import warnings
from dataclasses import dataclass, replace

import brevix
import numpy as np
import torch
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier, MLPRegressor
from threadpoolctl import threadpool_limits

THREADS = int(os.environ.get("OMP_NUM_THREADS") or len(os.sched_getaffinity(0)))
torch.set_num_threads(THREADS)
NEVER_STOP = dict(tol=float("-inf"), n_iter_no_change=2**31 - 1, verbose=False)


def make_data(samples, features, outputs, classify, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.standard_normal((samples, features)).astype(np.float32)
    if classify:
        labels = rng.randint(0, outputs, samples)
        return X, np.eye(outputs, dtype=np.float32)[labels], labels
    Y = (X[:, :outputs] * 0.5 + rng.standard_normal((samples, outputs)) * 0.1).astype(np.float32)
    return X, Y, None


# Each activation as the three libraries name it.
BREVIX_ACTIVATIONS = {"relu": "ReLULayer", "tanh": "TanhLayer"}
TORCH_ACTIVATIONS = {"relu": "ReLU", "tanh": "Tanh"}


def brevix_model(sizes, optimizer, loss, lr, activation="relu"):
    """A compiled model and its dense layers, input side first."""
    brevix.set_seed(0)
    model = brevix.Model()
    dense = []
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        if i:
            model.add(getattr(brevix, BREVIX_ACTIVATIONS[activation])())
        dense.append(brevix.DenseLayer(fan_in, fan_out))
        model.add(dense[-1])
    opt = brevix.SGD(lr) if optimizer == "sgd" else brevix.Adam(lr)
    model.compile(opt, brevix.MSELoss() if loss == "mse" else brevix.SoftmaxCrossEntropyLoss())
    return model, dense


def torch_model(sizes, activation="relu"):
    torch.manual_seed(0)
    layers = []
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        if i:
            layers.append(getattr(torch.nn, TORCH_ACTIVATIONS[activation])())
        layers.append(torch.nn.Linear(fan_in, fan_out))
    return torch.nn.Sequential(*layers)


@dataclass(frozen=True)
class Workload:
    key: str
    title: str
    sizes: list
    optimizer: str  # "sgd" or "adam"
    loss: str  # "mse" or "ce"
    lr: float
    batch: int
    samples: int
    epochs: int
    activation: str = "relu"  # between the dense layers

    @property
    def classify(self):
        return self.loss == "ce"

    def data(self, seed=0):
        return make_data(self.samples, self.sizes[0], self.sizes[-1], self.classify, seed)


class BrevixTrainer:
    name = "brevix"

    def __init__(self, w, X, Y, labels):
        self.model, self.dense = brevix_model(w.sizes, w.optimizer, w.loss, w.lr, w.activation)
        self.X, self.Y, self.batch = X, Y, w.batch

    def train(self, epochs):
        self.model.fit(self.X, self.Y, epochs=epochs, batch_size=self.batch, **NEVER_STOP)

    def predict(self, X):
        return self.model.predict(X)


class TorchTrainer:
    name = "PyTorch"

    def __init__(self, w, X, Y, labels):
        self.model = torch_model(w.sizes, w.activation)
        params = self.model.parameters()
        if w.optimizer == "sgd":
            self.opt = torch.optim.SGD(params, lr=w.lr)
        else:
            self.opt = torch.optim.Adam(params, lr=w.lr)
        self.X = torch.from_numpy(X)
        self.classify = w.classify
        self.T = torch.from_numpy(labels).long() if self.classify else torch.from_numpy(Y)
        self.batch = w.batch

    def loss(self, out, target):
        if self.classify:
            return torch.nn.functional.cross_entropy(out, target)  # mean over rows, as ours
        return ((out - target) ** 2).sum() / out.shape[0]  # summed over outputs, mean over rows, as ours

    def train(self, epochs):
        n = self.X.shape[0]
        for _ in range(epochs):
            order = torch.randperm(n)
            X, T = self.X[order], self.T[order]
            for start in range(0, n, self.batch):
                self.opt.zero_grad(set_to_none=True)
                loss = self.loss(self.model(X[start : start + self.batch]), T[start : start + self.batch])
                loss.backward()
                self.opt.step()

    def predict(self, X):
        with torch.inference_mode():
            return self.model(torch.from_numpy(X))


class SklearnTrainer:
    name = "scikit-learn"

    def __init__(self, w, X, Y, labels):
        common = dict(
            hidden_layer_sizes=tuple(w.sizes[1:-1]),
            activation=w.activation,
            solver=w.optimizer,
            alpha=0.0,
            batch_size=w.batch,
            learning_rate_init=w.lr,
            shuffle=True,
            tol=0.0,
            n_iter_no_change=2**31 - 1,
            random_state=0,
        )
        if w.optimizer == "sgd":
            common.update(momentum=0.0, nesterovs_momentum=False, learning_rate="constant")
        self.classify = w.classify
        self.model = MLPClassifier(**common) if self.classify else MLPRegressor(**common)
        self.X = X
        self.T = labels if self.classify else Y[:, 0] if Y.shape[1] == 1 else Y
        self.started = False

    def train(self, epochs):
        self.model.set_params(max_iter=epochs, warm_start=self.started)
        with warnings.catch_warnings(), threadpool_limits(THREADS):
            warnings.simplefilter("ignore", ConvergenceWarning)
            self.model.fit(self.X, self.T)
        self.started = True

    def predict(self, X):
        with threadpool_limits(THREADS):
            return self.model.predict_proba(X) if self.classify else self.model.predict(X)


PEERS = [BrevixTrainer, TorchTrainer, SklearnTrainer]
TRAINERS = {peer.name: peer for peer in PEERS}

W1 = Workload(
    "W1", "W1 tiny regression 8-32-32-1, SGD, batch 32", [8, 32, 32, 1], "sgd", "mse", 0.01, 32, 16384, 3
)
W2 = Workload(
    "W2",
    "W2 MNIST-size 784-256-128-10, Adam, batch 64",
    [784, 256, 128, 10],
    "adam",
    "ce",
    0.001,
    64,
    8192,
    2,
)
W3 = Workload(
    "W3",
    "W3 wide 1024-1024-1024-10, Adam, batch 256",
    [1024, 1024, 1024, 10],
    "adam",
    "ce",
    0.001,
    256,
    4096,
    1,
)
# W2's shape and training with tanh between the layers, where the activations cost more.
W2T = replace(
    W2, key="W2T", title="W2T MNIST-size 784-256-128-10 with tanh, Adam, batch 64", activation="tanh"
)
TRAINING = [W1, W2, W2T, W3]


def weights_hash(dense_layers):
    """First 12 hex digits of the sha256 of every dense layer's weights and bias bytes, input side first."""
    digest = hashlib.sha256()
    for layer in dense_layers:
        for values in (layer.get_weights(), layer.get_bias()):
            digest.update(np.ascontiguousarray(values, dtype=np.float32).tobytes())
    return digest.hexdigest()[:12]
