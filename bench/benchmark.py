"""brevix against PyTorch (CPU) and scikit-learn on the same work, side by side.

Every peer trains the same architecture on the same data with the same batch
size, the same per-epoch shuffle and the same loss definition, on the same
number of threads. Each figure is the median of several alternating
repetitions after a warm-up. Writes results.md, results.json, chart.png and
scaling.png into the output folder.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

THREADS = 2
os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))

import brevix  # noqa: E402
import sklearn  # noqa: E402
import torch  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.neural_network import MLPClassifier, MLPRegressor  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

torch.set_num_threads(THREADS)
NEVER_STOP = dict(tol=float("-inf"), n_iter_no_change=2**31 - 1, verbose=False)


# ---- data and models ---------------------------------------------------------


def make_data(samples, features, outputs, classify, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.standard_normal((samples, features)).astype(np.float32)
    if classify:
        labels = rng.randint(0, outputs, samples)
        return X, np.eye(outputs, dtype=np.float32)[labels], labels
    Y = (X[:, :outputs] * 0.5 + rng.standard_normal((samples, outputs)) * 0.1).astype(np.float32)
    return X, Y, None


def brevix_model(sizes, optimizer, loss, lr):
    brevix.set_seed(0)
    model = brevix.Model()
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        if i:
            model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(fan_in, fan_out))
    opt = brevix.SGD(lr) if optimizer == "sgd" else brevix.Adam(lr)
    model.compile(opt, brevix.MSELoss() if loss == "mse" else brevix.SoftmaxCrossEntropyLoss())
    return model


def torch_model(sizes):
    torch.manual_seed(0)
    layers = []
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        if i:
            layers.append(torch.nn.ReLU())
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

    @property
    def classify(self):
        return self.loss == "ce"


class BrevixTrainer:
    name = "brevix"

    def __init__(self, w, X, Y, labels):
        self.model = brevix_model(w.sizes, w.optimizer, w.loss, w.lr)
        self.X, self.Y, self.batch = X, Y, w.batch

    def train(self, epochs):
        self.model.fit(self.X, self.Y, epochs=epochs, batch_size=self.batch, **NEVER_STOP)

    def predict(self, X):
        return self.model.predict(X)


class TorchTrainer:
    name = "PyTorch"

    def __init__(self, w, X, Y, labels):
        self.model = torch_model(w.sizes)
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
            activation="relu",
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

TRAINING = [
    Workload(
        "W1", "W1 tiny regression 8-32-32-1, SGD, batch 32", [8, 32, 32, 1], "sgd", "mse", 0.01, 32, 16384, 3
    ),
    Workload(
        "W2",
        "W2 MNIST-size 784-256-128-10, Adam, batch 64",
        [784, 256, 128, 10],
        "adam",
        "ce",
        0.001,
        64,
        8192,
        2,
    ),
    Workload(
        "W3",
        "W3 wide 1024-1024-1024-10, Adam, batch 256",
        [1024, 1024, 1024, 10],
        "adam",
        "ce",
        0.001,
        256,
        4096,
        1,
    ),
]


def training_flops_per_sample(sizes):
    """Multiply-adds x 2 of the products one training step runs per sample."""
    flops = 0
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        products = 2 if i == 0 else 3  # the input batch needs no gradient
        flops += products * 2 * fan_in * fan_out
    return flops


# ---- measuring ---------------------------------------------------------------


def alternate(runners, repeats):
    """Median seconds per runner; runners take turns so drift hits all alike.

    Every library here keeps worker threads spinning for a while after its work
    (OpenMP, OpenBLAS), which would steal a core from whoever runs next; a short
    pause before each timed run lets them all go idle first.
    """
    times = {name: [] for name in runners}
    for _ in range(repeats):
        for name, run in runners.items():
            time.sleep(0.3)
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def bench_training(w, repeats, peers=PEERS):
    """Samples per second each peer trains on workload w."""
    X, Y, labels = make_data(w.samples, w.sizes[0], w.sizes[-1], w.classify)
    trainers = [peer(w, X, Y, labels) for peer in peers]
    for trainer in trainers:
        trainer.train(1)  # warm-up
    seconds = alternate({t.name: (lambda t=t: t.train(w.epochs)) for t in trainers}, repeats)
    return {name: w.samples * w.epochs / s for name, s in seconds.items()}


def bench_prediction(repeats):
    w = TRAINING[1]
    X, Y, labels = make_data(10000, w.sizes[0], w.sizes[-1], True)
    trainers = [peer(w, X[:512], Y[:512], labels[:512]) for peer in PEERS]
    for trainer in trainers:
        trainer.train(1)
    one = X[:1].copy()
    calls = 2000

    def latency(trainer):
        for _ in range(calls):
            trainer.predict(one)

    latency_s = alternate({t.name: (lambda t=t: latency(t)) for t in trainers}, repeats)
    throughput_s = alternate({t.name: (lambda t=t: t.predict(X)) for t in trainers}, repeats)
    return (
        {name: s / calls * 1e6 for name, s in latency_s.items()},
        {name: len(X) / s for name, s in throughput_s.items()},
    )


def product_rate(product_rate_tool):
    if not product_rate_tool or not Path(product_rate_tool).exists():
        return None
    out = subprocess.run(
        [product_rate_tool, "256", "1024", "1024"], capture_output=True, text=True, check=True
    )
    return float(out.stdout.split("gflops=")[1])


class ProductRate:
    """The machine's float product rate, sampled between workloads.

    On a shared virtual machine the rate drifts by tens of percent within
    minutes, so one sample taken at another moment than W3 says little; the
    median of samples taken throughout the run is the reference.
    """

    def __init__(self, tool):
        self.tool, self.samples = tool, []

    def sample(self):
        rate = product_rate(self.tool)
        if rate:
            self.samples.append(rate)

    def median(self):
        return statistics.median(self.samples) if self.samples else None


def scaling(repeats):
    """Seconds per epoch of brevix and PyTorch on W2 as the data grows, then as the width grows."""
    peers = [BrevixTrainer, TorchTrainer]
    by_samples = {}
    for samples in (2048, 4096, 8192, 16384, 32768):
        rates = bench_training(replace(TRAINING[1], samples=samples, epochs=1), repeats, peers)
        by_samples[samples] = {name: samples / r for name, r in rates.items()}
    by_width = {}
    for width in (64, 128, 256, 512, 1024):
        w = replace(TRAINING[1], sizes=[784, width, width, 10], samples=4096, epochs=1)
        rates = bench_training(w, repeats, peers)
        by_width[width] = {name: 4096 / r for name, r in rates.items()}
    return by_samples, by_width


def memory(samples=200000, features=784, classes=10):
    out = subprocess.run(
        [
            sys.executable,
            str(Path(__file__).parent / "fit_memory.py"),
            str(samples),
            str(features),
            str(classes),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    before, after, data = map(int, out.stdout.split())
    return dict(samples=samples, features=features, data_mb=data / 2**20, growth_mb=(after - before) / 2**20)


# ---- reporting ---------------------------------------------------------------


def machine():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "threads used": THREADS,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "torch": torch.__version__,
        "scikit-learn": sklearn.__version__,
    }


RIVALS = ("PyTorch", "scikit-learn")


def speed_ratio(figures, peer, higher_is_better):
    """brevix's speed over the peer's: above 1, brevix is faster."""
    ours = figures["brevix"]
    return ours / figures[peer] if higher_is_better else figures[peer] / ours


def compared_rows(results):
    """(key, label, unit, figures per peer, whether higher is better) of every compared workload."""
    rows = [(w.key, w.title, "samples/s", results["training"][w.key], True) for w in TRAINING]
    rows.append(("W4", "W4 one-sample predict, W2 network", "µs per call", results["latency_us"], False))
    rows.append(("W5", "W5 predict 10000 samples, W2 network", "samples/s", results["throughput"], True))
    return rows


def ratio_row(label, unit, figures, higher_is_better):
    cells = [label, unit] + [f"{figures[p.name]:,.1f}" for p in PEERS]
    cells += [f"{speed_ratio(figures, peer, higher_is_better):.2f}×" for peer in RIVALS]
    return "| " + " | ".join(cells) + " |"


def write_report(out_dir, results):
    lines = [
        "# brevix benchmark",
        "",
        "Machine: " + ", ".join(f"{k} {v}" for k, v in results["machine"].items()),
        "",
    ]
    lines += [
        "| workload | unit | brevix | PyTorch | scikit-learn | brevix / PyTorch | brevix / scikit-learn |",
        "|---|---|---|---|---|---|---|",
    ]
    lines += [ratio_row(*row[1:]) for row in compared_rows(results)]
    lines.append("")
    w3 = results["w3"]
    if w3["machine_gflops"]:
        lines.append(
            f"W3 runs at {w3['gflops']:.1f} GFLOP/s in its products, {w3['share']:.0%} of this build's "
            f"float matrix-product rate through Eigen ({w3['machine_gflops']:.1f} GFLOP/s, "
            f"256×1024 by 1024×1024, {THREADS} threads, median of {w3['machine_samples']} samples "
            "taken through the run)."
        )
    mem = results["memory"]
    lines.append(
        f"Memory: `fit` on {mem['samples']} × {mem['features']} samples ({mem['data_mb']:.0f} MB of X and y) "
        f"raised peak resident memory by {mem['growth_mb']:.0f} MB "
        f"({mem['growth_mb'] / mem['data_mb']:.2f}× the data)."
    )
    lines.append("")
    lines.append("Ratios are brevix's speed over the peer's: above 1 means brevix is faster.")
    (out_dir / "results.md").write_text("\n".join(lines) + "\n")
    (out_dir / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    return "\n".join(lines)


def plot(out_dir, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = compared_rows(results)
    labels = [key for key, *_ in rows]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.38
    for i, peer in enumerate(RIVALS):
        ratios = [speed_ratio(figures, peer, higher) for _, _, _, figures, higher in rows]
        ax.bar(np.arange(len(labels)) + (i - 0.5) * width, ratios, width, label=f"brevix / {peer}")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(np.arange(len(labels)), labels)
    ax.set_ylabel("speed ratio (log scale, >1: brevix faster)")
    ax.set_title(f"brevix against its peers, {results['machine']['cpu']}, {THREADS} threads", fontsize=9)
    ax.legend()
    fig.tight_layout()
    fig.savefig(out_dir / "chart.png", dpi=120)

    by_samples, by_width = results["scaling"]
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, data, xlabel in ((axes[0], by_samples, "samples"), (axes[1], by_width, "hidden width")):
        xs = sorted(data)
        for peer in ("brevix", "PyTorch"):
            ax.plot(xs, [data[x][peer] for x in xs], marker="o", label=peer)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel("seconds per epoch")
        ax.legend()
    axes[0].set_title("784-256-128-10, Adam, batch 64: growing data", fontsize=9)
    axes[1].set_title("784-w-w-10, Adam, batch 64, 4096 samples: growing width", fontsize=9)
    fig.tight_layout()
    fig.savefig(out_dir / "scaling.png", dpi=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument(
        "--product-rate", default=None, help="the product_rate tool built with this build's flags"
    )
    parser.add_argument("--skip-scaling", action="store_true")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    results = {"machine": machine(), "training": {}}
    rate = ProductRate(args.product_rate)
    rate.sample()
    for w in TRAINING:
        print(f"{w.title} ...", flush=True)
        results["training"][w.key] = bench_training(w, args.repeats)
        rate.sample()
    print("W4/W5 prediction ...", flush=True)
    results["latency_us"], results["throughput"] = bench_prediction(args.repeats)
    rate.sample()

    w3 = TRAINING[2]
    gflops = results["training"]["W3"]["brevix"] * training_flops_per_sample(w3.sizes) / 1e9
    machine_gflops = rate.median()
    results["w3"] = dict(
        gflops=gflops,
        machine_gflops=machine_gflops,
        machine_samples=len(rate.samples),
        share=gflops / machine_gflops if machine_gflops else None,
    )
    print("memory ...", flush=True)
    results["memory"] = memory()
    if args.skip_scaling:
        results["scaling"] = ({}, {})
    else:
        print("scaling ...", flush=True)
        results["scaling"] = scaling(max(1, args.repeats // 2))
    print(write_report(args.out, results))
    if not args.skip_scaling:
        plot(args.out, results)
        print(f"wrote {args.out / 'results.md'}, {args.out / 'chart.png'} and {args.out / 'scaling.png'}")


if __name__ == "__main__":
    main()
