"""The benchmark's measurements: every figure it reports, taken side by side with the peers.

Every peer trains the same architecture on the same data with the same batch size, the
same per-epoch shuffle and the same loss definition, on the same number of threads; ONNX
Runtime predicts with brevix's own weights. Each figure is the median of several
alternating repetitions after a warm-up. Nothing here formats or judges a figure: the
report (report.py) and the targets (verdicts.py) read what these functions return.
"""

import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import sklearn
import torch
from cpu import cpu_facts
from onnx import TensorProto, helper, numpy_helper
from peers import PEERS, THREADS, W2, W3, BrevixTrainer, TorchTrainer, make_data
from sklearn.exceptions import ConvergenceWarning
from threadpoolctl import threadpool_limits

HERE = Path(__file__).parent

# ---- letting threads go idle ---------------------------------------------------


def wait_until_idle(pause=0.1, window=0.05, limit=5.0):
    """Sleeps until this process's threads have gone quiet, `limit` seconds at most.

    Every library here keeps worker threads spinning for a while after its work
    (OpenMP, OpenBLAS, ONNX Runtime's pool), which would steal a core from whoever
    runs next. Rather than trust a fixed pause, watch the process's CPU time until a
    window passes in which all its threads together used under a tenth of a core.
    """
    start = time.monotonic()
    time.sleep(pause)
    while time.monotonic() - start < limit:
        cpu = time.process_time()
        time.sleep(window)
        if time.process_time() - cpu < 0.1 * window:
            return


# Per measurement and peer: largest over smallest time of the repetitions, minus one (how
# much the machine drifted under the figure), and the median CPU seconds of all the
# process's threads per repetition (which time given to other work does not inflate).
SPREAD = {}
CPU_SECONDS = {}


def alternate(label, runners, repeats):
    """Median seconds per runner; runners take turns so drift hits all alike."""
    times = {name: [] for name in runners}
    cpu = {name: [] for name in runners}
    for _ in range(repeats):
        for name, run in runners.items():
            wait_until_idle()
            cpu_start, start = time.process_time(), time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - cpu_start)
    SPREAD[label] = {name: max(values) / min(values) - 1 for name, values in times.items()}
    CPU_SECONDS[label] = {name: statistics.median(values) for name, values in cpu.items()}
    return {name: statistics.median(values) for name, values in times.items()}


# ---- training and prediction against the peers ---------------------------------


def training_flops_per_sample(sizes):
    """Multiply-adds x 2 of the products one training step runs per sample."""
    flops = 0
    for i, (fan_in, fan_out) in enumerate(zip(sizes, sizes[1:])):
        products = 2 if i == 0 else 3  # the input batch needs no gradient
        flops += products * 2 * fan_in * fan_out
    return flops


def prediction_flops_per_sample(sizes):
    return sum(2 * fan_in * fan_out for fan_in, fan_out in zip(sizes, sizes[1:]))


def bench_training(w, repeats, peers=PEERS):
    """Samples per second each peer trains on workload w."""
    X, Y, labels = w.data()
    trainers = [peer(w, X, Y, labels) for peer in peers]
    for trainer in trainers:
        trainer.train(1)  # warm-up
    seconds = alternate(w.key, {t.name: (lambda t=t: t.train(w.epochs)) for t in trainers}, repeats)
    return {name: w.samples * w.epochs / s for name, s in seconds.items()}


def onnx_network(dense_layers):
    """The dense network as an ONNX graph of MatMul, Add and Relu over the given layers' weights."""
    nodes, weights = [], []
    current = "X"
    for i, layer in enumerate(dense_layers):
        weights.append(numpy_helper.from_array(np.asarray(layer.get_weights(), np.float32), f"W{i}"))
        weights.append(numpy_helper.from_array(np.asarray(layer.get_bias(), np.float32).reshape(-1), f"b{i}"))
        last = i == len(dense_layers) - 1
        affine = "Y" if last else f"affine{i}"
        nodes.append(helper.make_node("MatMul", [current, f"W{i}"], [f"product{i}"]))
        nodes.append(helper.make_node("Add", [f"product{i}", f"b{i}"], [affine]))
        if not last:
            current = f"hidden{i}"
            nodes.append(helper.make_node("Relu", [affine], [current]))
    fan_in = dense_layers[0].get_weights().shape[0]
    fan_out = dense_layers[-1].get_weights().shape[1]
    graph = helper.make_graph(
        nodes,
        "dense_network",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["rows", fan_in])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, ["rows", fan_out])],
        weights,
    )
    # An opset and format version every onnxruntime of the last years reads.
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    onnx.checker.check_model(model)
    return model


class OnnxRuntimePredictor:
    """ONNX Runtime computing the brevix network's function from the same weights.

    Its pool keeps the default of spinning workers (its fastest setting); the
    benchmark waits for them to go quiet before any other peer's timed run.
    """

    name = "ONNX Runtime"

    def __init__(self, dense_layers):
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = THREADS
        options.inter_op_num_threads = 1
        options.execution_mode = onnxruntime.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
        self.session = onnxruntime.InferenceSession(
            onnx_network(dense_layers).SerializeToString(), options, providers=["CPUExecutionProvider"]
        )

    def predict(self, X):
        return self.session.run(None, {"X": X})[0]


def check_same_function(brevix_trainer, onnx_predictor, X):
    """Refuses to time ONNX Runtime unless it agrees with brevix to float32 rounding.

    Both are held against a float64 NumPy forward pass of the same weights: the
    largest difference between the two may be a few float32 roundings of the
    outputs' scale, no more. Returns that difference relative to the scale.
    """
    reference = X.astype(np.float64)
    for i, layer in enumerate(brevix_trainer.dense):
        reference = reference @ np.asarray(layer.get_weights(), np.float64) + np.asarray(
            layer.get_bias(), np.float64
        ).reshape(-1)
        if i < len(brevix_trainer.dense) - 1:
            reference = np.maximum(reference, 0.0)
    ours, theirs = brevix_trainer.predict(X), onnx_predictor.predict(X)
    scale = np.abs(reference).max()
    worst = max(np.abs(ours - reference).max(), np.abs(theirs - reference).max(), np.abs(ours - theirs).max())
    relative = float(worst / scale)
    if relative > 1e-5:
        raise RuntimeError(f"ONNX Runtime and brevix disagree by {relative:.2e} of the outputs' scale")
    return relative


PREDICTED_ROWS = 10000


def bench_prediction(repeats):
    X, Y, labels = make_data(PREDICTED_ROWS, W2.sizes[0], W2.sizes[-1], True)
    trainers = [peer(W2, X[:512], Y[:512], labels[:512]) for peer in PEERS]
    for trainer in trainers:
        trainer.train(1)
    onnx_predictor = OnnxRuntimePredictor(trainers[0].dense)
    agreement = check_same_function(trainers[0], onnx_predictor, X[:1000])
    predictors = trainers + [onnx_predictor]
    one = X[:1].copy()
    calls = 2000

    def latency(predictor):
        for _ in range(calls):
            predictor.predict(one)

    latency_s = alternate("W4", {p.name: (lambda p=p: latency(p)) for p in predictors}, repeats)
    throughput_s = alternate("W5", {p.name: (lambda p=p: p.predict(X)) for p in predictors}, repeats)
    return (
        {name: s / calls * 1e6 for name, s in latency_s.items()},
        {name: len(X) / s for name, s in throughput_s.items()},
        agreement,
    )


# ---- the machine's peak ---------------------------------------------------------


# The large product measured against the peers' own: 256×1024 by 1024×1024.
PRODUCT_SHAPE = (256, 1024, 1024)


def torch_mm_gflops(threads, products):
    """torch.mm's rate on the large product at `threads` threads: median of `products` timed calls."""
    rows, depth, cols = PRODUCT_SHAPE
    generator = torch.Generator().manual_seed(0)
    a, b = torch.rand(rows, depth, generator=generator), torch.rand(depth, cols, generator=generator)
    c = torch.empty(rows, cols)
    torch.set_num_threads(threads)
    try:
        torch.mm(a, b, out=c)  # warms the threads
        seconds = []
        for _ in range(products):
            start = time.perf_counter()
            torch.mm(a, b, out=c)
            seconds.append(time.perf_counter() - start)
    finally:
        torch.set_num_threads(THREADS)
    return 2 * rows * depth * cols / statistics.median(seconds) / 1e9


class PeakProbe:
    """The machine's FMA peak and the large product's rate, brevix's and torch.mm's, sampled through the run.

    The product_rate tool alternates a register-only FMA loop with a 256×1024 by
    1024×1024 product and prints key=value figures. On a shared virtual machine the
    speed drifts by tens of percent within minutes, so samples are taken between
    workloads and the median is the reference; their spread is the drift reported.
    Each sample runs the tool at one thread and at the benchmark's thread count, each
    followed at once by torch.mm on the same shape and thread count, so the two
    products meet the same machine.
    """

    def __init__(self, tool, rounds):
        self.tool, self.rounds = tool, rounds
        self.samples = []

    def run_tool(self, threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [self.tool, *map(str, PRODUCT_SHAPE), str(self.rounds)]
        out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout
        figures = {key: float(value) for key, value in (t.split("=") for t in out.split() if "=" in t)}
        figures["torch_mm_gflops"] = torch_mm_gflops(threads, self.rounds)
        return figures

    def sample(self, moment):
        if not self.tool or not Path(self.tool).exists():
            return
        wait_until_idle()
        self.samples.append(dict(moment=moment, one_thread=self.run_tool(1), threads=self.run_tool(THREADS)))

    def figures(self, key, threads="threads"):
        return [s[threads][key] for s in self.samples if key in s[threads]]

    def median(self, key, threads="threads"):
        values = self.figures(key, threads)
        return statistics.median(values) if values else None

    def drift(self, key):
        """Largest sample over the smallest, minus one."""
        values = self.figures(key)
        return max(values) / min(values) - 1 if len(values) > 1 else None


def product_phase_rate(tool, w):
    """GFLOP/s of workload w's products over the forward and backward phases of its steps.

    The step_profile tool times each phase of a training step on one batch; those two
    phases are the products plus the little work around them (bias, rectifier, loss
    gradient), so this rate is close to the products' own and still below it.
    """
    command = [tool, str(w.batch), *map(str, w.sizes)]
    env = dict(os.environ, OMP_NUM_THREADS=str(THREADS))
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout
    micros = {line.split()[0]: float(line.split()[1]) for line in out.splitlines() if line.strip()}
    seconds = (micros["forward"] + micros["backward"]) / 1e6
    return w.batch * training_flops_per_sample(w.sizes) / seconds / 1e9


# ---- child processes: busy neighbour, thread counts, memory ---------------------


def child_env(threads):
    """This environment with OMP_NUM_THREADS set to `threads`, or removed for None (the default)."""
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def run_child(script, args, threads):
    command = [sys.executable, str(HERE / script), *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, check=True, env=child_env(threads)).stdout


def start_busy_neighbour():
    """A pure spin loop pinned to the last CPU this process may use."""
    cpu = max(os.sched_getaffinity(0))
    return subprocess.Popen(
        [sys.executable, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, {cpu})
    )


@dataclass(frozen=True)
class NeighbourCase:
    peer: str
    threads: int | None  # None: the default thread count
    busy: bool

    @property
    def label(self):
        threads = "default threads" if self.threads is None else f"{self.threads} thread"
        return f"{threads}, {'busy neighbour' if self.busy else 'idle'}"


NEIGHBOUR_CASES = [
    NeighbourCase(peer, threads, busy)
    for peer in ("brevix", "PyTorch")
    for threads, busy in ((None, True), (1, False), (None, False))
]


def busy_neighbour(rounds):
    """W2 fit rates in fresh processes, with and without a busy process on another core.

    Cases take turns round by round; each timed fit runs in its own process, so no
    peer's threads outlive its run.
    """
    rates = {case: [] for case in NEIGHBOUR_CASES}
    threads_used = {}
    for _ in range(rounds):
        for case in NEIGHBOUR_CASES:
            neighbour = start_busy_neighbour() if case.busy else None
            try:
                out = json.loads(run_child("fit_rate.py", [case.peer], case.threads))
            finally:
                if neighbour:
                    neighbour.kill()
                    neighbour.wait()
            rates[case].append(out["rate"])
            threads_used[case] = out["threads"]
    rows = []
    for peer in ("brevix", "PyTorch"):
        by_label = {
            case.label: statistics.median(rates[case]) for case in NEIGHBOUR_CASES if case.peer == peer
        }
        threads = threads_used[NeighbourCase(peer, None, True)]
        rows.append(dict(peer=peer, default_threads=threads, rates=by_label))
    return rows


def thread_counts(samples=2048, epochs=2, counts=(1, 2, 3)):
    """Weight hashes of the same seeded W2 fit at several OMP_NUM_THREADS."""
    hashes = {n: run_child("seeded_fit_hash.py", [samples, epochs], n).strip() for n in counts}
    return dict(samples=samples, epochs=epochs, hashes=hashes, identical=len(set(hashes.values())) == 1)


INDEX_BYTES = 8  # one 64-bit row index per sample


def memory(samples):
    out = json.loads(run_child("fit_memory.py", [samples], THREADS))
    growth, data = out["growth"], out["data"]
    allowed = 0.01 * data + INDEX_BYTES * samples
    return dict(
        samples=samples,
        features=W2.sizes[0],
        data_mb=data / 2**20,
        growth_mb=growth / 2**20,
        growth_share=growth / data,
        allowed_mb=allowed / 2**20,
        exact_peak=out["exact_peak"],
    )


# ---- the scikit-learn estimators ------------------------------------------------


def sklearn_estimators(repeats, train=8192, test=2048, passes=2, early_stopping_passes=4, lbfgs_iterations=5):
    """brevix_sklearn.MLPClassifier against scikit-learn's on the same data and arguments.

    Both get the same keyword arguments: what a user who only changes the import gets.
    The L2 penalty `alpha` is 0 for both. A tolerance of 0 with a patience longer than the
    run makes both train exactly `passes` passes. The early-stopping row holds out a tenth
    of the samples and scores it after every pass, for up to `early_stopping_passes` passes;
    its rate counts the samples trained on over the passes each estimator ran. The solver
    rows train the same network with scikit-learn's SGD (momentum 0.9, Nesterov's) for
    `passes` passes, and with L-BFGS for up to `lbfgs_iterations` iterations over all samples
    at once (a gradient tolerance of 0), timed per fit.
    """
    try:
        import brevix_sklearn
    except ImportError as error:
        note = f"brevix_sklearn is not importable ({error})"
        print(f"skipping the scikit-learn estimators: {note}", flush=True)
        return dict(skipped=note)
    from sklearn.datasets import make_classification
    from sklearn.neural_network import MLPClassifier

    X, y = make_classification(
        n_samples=train + test,
        n_features=W2.sizes[0],
        n_informative=64,
        n_classes=W2.sizes[-1],
        n_clusters_per_class=1,
        random_state=0,
    )
    X = X.astype(np.float32)
    shared = dict(
        hidden_layer_sizes=tuple(W2.sizes[1:-1]),
        activation="relu",
        solver="adam",
        alpha=0.0,
        learning_rate_init=W2.lr,
        batch_size=W2.batch,
        max_iter=passes,
        tol=0.0,
        n_iter_no_change=2**31 - 1,
        random_state=0,
        verbose=False,
    )
    estimators = {"brevix_sklearn": brevix_sklearn.MLPClassifier, "scikit-learn": MLPClassifier}
    plain = estimator_rates("estimators", estimators, shared, X, y, train, repeats)
    early_stopping = dict(
        shared,
        early_stopping=True,
        validation_fraction=0.1,
        max_iter=early_stopping_passes,
        n_iter_no_change=10,
    )
    stopping = estimator_rates("estimators, early stopping", estimators, early_stopping, X, y, train, repeats)
    solvers = {
        "sgd, momentum 0.9": dict(shared, solver="sgd", momentum=0.9, learning_rate_init=0.01),
        "lbfgs": dict(shared, solver="lbfgs", max_iter=lbfgs_iterations),
    }
    by_solver = {
        setting: estimator_rates(f"estimators, {setting}", estimators, arguments, X, y, train, repeats)
        for setting, arguments in solvers.items()
    }
    return dict(samples=train, passes=passes, **plain, early_stopping=stopping, solvers=by_solver)


def estimator_rates(label, estimators, arguments, X, y, train, repeats):
    """Training samples per second of fit for each estimator class, over the passes it ran (none
    for L-BFGS, which runs no passes), and the seconds of one fit."""
    accuracy, trained, passes = {}, {}, {}

    def fit(name):
        model = estimators[name](**arguments)
        with warnings.catch_warnings(), threadpool_limits(THREADS):
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(X[:train], y[:train])
            accuracy[name] = float(model.score(X[train:], y[train:]))
        trained[name] = model.t_  # samples over all passes, the held-out ones excluded
        passes[name] = model.n_iter_

    for name in estimators:
        fit(name)  # warm-up
    seconds = alternate(label, {name: (lambda name=name: fit(name)) for name in estimators}, repeats)
    return dict(
        rates={name: trained[name] / s for name, s in seconds.items()},
        seconds=seconds,
        accuracy=accuracy,
        trained=trained,
        passes_run=passes,
    )


def scaling(repeats):
    """Seconds per epoch of brevix and PyTorch on W2 as the data grows, then as the width grows."""
    peers = [BrevixTrainer, TorchTrainer]
    by_samples = {}
    for samples in (2048, 4096, 8192, 16384, 32768):
        rates = bench_training(replace(W2, samples=samples, epochs=1), repeats, peers)
        by_samples[samples] = {name: samples / r for name, r in rates.items()}
    by_width = {}
    for width in (64, 128, 256, 512, 1024):
        w = replace(W2, sizes=[784, width, width, 10], samples=4096, epochs=1)
        rates = bench_training(w, repeats, peers)
        by_width[width] = {name: 4096 / r for name, r in rates.items()}
    return by_samples, by_width


def brevix_kernels():
    """The kernel variant the engine chooses here, as BREVIX_VERBOSE reports it."""
    probe = (
        "import brevix, numpy; m = brevix.Model(); m.add(brevix.DenseLayer(2, 2)); "
        "m.predict(numpy.ones((1, 2)))"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe],
        env=dict(os.environ, BREVIX_VERBOSE="1"),
        capture_output=True,
        text=True,
    )
    chosen = re.search(r"brevix: (\w+) kernels", result.stderr)
    return chosen.group(1) if chosen else "unknown"


# Held to AVX2 by bench/run.sh --class avx2 on a CPU that has more: every library's variable.
HELD_TO_AVX2 = ("BREVIX_KERNELS", "ATEN_CPU_CAPABILITY", "MKL_ENABLE_INSTRUCTIONS", "OPENBLAS_CORETYPE")


def machine(machine_class):
    model, vendor = cpu_facts()
    kernels = brevix_kernels()
    held = {name: os.environ[name] for name in HELD_TO_AVX2 if name in os.environ}
    return {
        "class": machine_class,
        "date": datetime.date.today().isoformat(),
        "cpu": model,
        "vendor": vendor,
        "brevix kernels": kernels,
        "held to": ", ".join(f"{k}={v}" for k, v in held.items()) if held else "nothing",
        "cores": os.cpu_count(),
        "threads used": THREADS,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "torch": torch.__version__,
        "scikit-learn": sklearn.__version__,
        "onnxruntime": onnxruntime.__version__,
    }


def peak_figures(probe, results, phase_rates):
    """Product-heavy figures as fractions of the FMA peak of the benchmark's thread count.

    Each is given twice: per elapsed second against the peak of all the threads, and per
    CPU second of the process against one core's peak (as the product_rate tool's
    cpu_fraction); the second is far less disturbed by other work on the machine.
    """
    per_core = probe.median("peak_per_core")
    peaks = probe.figures("peak_per_core")
    w3_flops = W3.samples * W3.epochs * training_flops_per_sample(W3.sizes)
    w5_flops = PREDICTED_ROWS * prediction_flops_per_sample(W2.sizes)
    w3_gflops = results["training"]["W3"]["brevix"] * training_flops_per_sample(W3.sizes) / 1e9
    w5_gflops = results["throughput"]["brevix"] * prediction_flops_per_sample(W2.sizes) / 1e9

    def fractions(gflops, flops, label):
        if not per_core:
            return None, None
        cpu = CPU_SECONDS.get(label, {}).get("brevix")
        return gflops / (per_core * THREADS), (flops / cpu / 1e9 / per_core if cpu else None)

    w3_fraction, w3_cpu_fraction = fractions(w3_gflops, w3_flops, "W3")
    w3_phase_gflops = statistics.median(phase_rates) if phase_rates else None
    w3_phase_fraction = w3_phase_gflops / (per_core * THREADS) if per_core and w3_phase_gflops else None
    w5_fraction, w5_cpu_fraction = fractions(w5_gflops, w5_flops, "W5")
    return dict(
        per_core=per_core,
        per_core_min=min(peaks, default=None),
        per_core_max=max(peaks, default=None),
        drift=probe.drift("peak_per_core"),
        product_drift=probe.drift("gflops"),
        samples=len(peaks),
        w3_gflops=w3_gflops,
        w3_fraction=w3_fraction,
        w3_cpu_fraction=w3_cpu_fraction,
        w3_phase_gflops=w3_phase_gflops,
        w3_phase_fraction=w3_phase_fraction,
        w3_phase_samples=len(phase_rates),
        w5_gflops=w5_gflops,
        w5_fraction=w5_fraction,
        w5_cpu_fraction=w5_cpu_fraction,
        kernel_one_thread=probe.median("fraction_of_peak", "one_thread"),
        kernel_one_thread_cpu=probe.median("cpu_fraction", "one_thread"),
        kernel_one_thread_gflops=probe.median("gflops", "one_thread"),
        kernel_threads=probe.median("fraction_of_peak"),
        kernel_threads_cpu=probe.median("cpu_fraction"),
        kernel_threads_gflops=probe.median("gflops"),
        torch_mm_one_thread_gflops=probe.median("torch_mm_gflops", "one_thread"),
        torch_mm_threads_gflops=probe.median("torch_mm_gflops"),
        probes=probe.samples,
    )
