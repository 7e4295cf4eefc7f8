"""Thread scaling: brevix and its peers at 1, 2, 4, 8 and every thread this process may use.

    python bench/scaling.py                     # 3 interleaved rounds
    python bench/scaling.py --rounds 5 --threads 1,2,4,8,15
    python bench/scaling.py --quick             # a smoke test: small data, 1 round, 1 and 2 threads

The work: D3 (32-256-256-256-1, Adam, batch 256, 16,384 rows, the size of the tabular recipes),
W2 and W3 of the benchmark, W5 (predicting 10,000 rows of the W2 network), the ResNet of
bench/resnet.py (16,384 rows) and, where tabm is installed, TabM-mini of bench/tabm_mini.py.
Training is compared with PyTorch, and with scikit-learn on D3 and W2 (W3 would take it minutes);
prediction with PyTorch and ONNX Runtime, from brevix's weights.

Every figure is one fresh process at one thread count, which holds every library to that count
(OMP_NUM_THREADS, MKL_NUM_THREADS, OPENBLAS_NUM_THREADS, torch.set_num_threads, threadpoolctl,
ONNX Runtime's intra-op threads), warms up, lets its threads go idle and times one run. Rounds go
over every thread count, work and library in turn, so the machine's drift falls on all alike; the
table gives the median of the rounds, each count's speed-up over 1 thread and brevix's ratio to
each peer. Product-heavy figures (W3, W5) are also given as a fraction of the FMA probe of the same
run (build/bench/product_rate's probe of one core, before each round, times the thread count). The CPU, the
kernel variant and the load average before each round are named. Results go to
bench/results/<class>/scaling.md and scaling.json, beside bench/report.py's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import replace
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESNET_ROWS = 16384
TABM_STEPS = 20


def every_thread():
    return len(os.sched_getaffinity(0))


def default_counts():
    every = every_thread()
    return sorted({t for t in (1, 2, 4, 8) if t <= every} | {every})


def child_env(threads):
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[name] = str(threads)
    return env


# ---- the child: one figure ----------------------------------------------------------


def d3():
    from peers import Workload

    return Workload(
        "D3", "D3 tabular 32-256-256-256-1, Adam, batch 256", [32, 256, 256, 256, 1], "adam", "mse",
        0.001, 256, 16384, 1,
    )  # fmt: skip


def dense_workloads():
    from peers import W2, W3

    return {"D3": d3(), "W2": W2, "W3": W3}


def train_rate(key, peer, quick):
    """Samples per second of one timed pass of a dense workload, after a warm-up pass."""
    from measure import wait_until_idle
    from peers import TRAINERS

    w = dense_workloads()[key]
    if quick:
        w = replace(w, samples=min(w.samples, 2048))
    X, Y, labels = w.data()
    trainer = TRAINERS[peer](w, X, Y, labels)
    trainer.train(1)
    wait_until_idle()
    start = time.perf_counter()
    trainer.train(1)
    return w.samples / (time.perf_counter() - start)


def predict_rate(peer, quick):
    """Rows per second of predicting 10,000 rows (W5) with the W2 network, after a warm-up call."""
    from measure import PREDICTED_ROWS, OnnxRuntimePredictor, check_same_function, wait_until_idle
    from peers import TRAINERS, W2, make_data

    X, Y, labels = make_data(PREDICTED_ROWS, W2.sizes[0], W2.sizes[-1], True)
    brevix = TRAINERS["brevix"](W2, X[:512], Y[:512], labels[:512])
    brevix.train(1)
    if peer == "ONNX Runtime":
        predictor = OnnxRuntimePredictor(brevix.dense)
        check_same_function(brevix, predictor, X[:1000])
    elif peer == "PyTorch":
        predictor = TRAINERS["PyTorch"](W2, X[:512], Y[:512], labels[:512])
    else:
        predictor = brevix
    calls = 3 if quick else 10
    predictor.predict(X)
    wait_until_idle()
    start = time.perf_counter()
    for _ in range(calls):
        predictor.predict(X)
    return calls * len(X) / (time.perf_counter() - start)


def resnet_rate(peer, quick):
    import resnet
    import torch
    from measure import wait_until_idle

    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    rows = 2048 if quick else RESNET_ROWS
    X, y = resnet.data(rows)
    run = (resnet.BrevixRun if peer == "brevix" else resnet.TorchRun)(X, y)
    run.epoch()
    wait_until_idle()
    start = time.perf_counter()
    run.epoch()
    return rows / (time.perf_counter() - start)


def tabm_rate(peer, quick):
    import tabm_mini

    steps = 3 if quick else TABM_STEPS
    if peer == "brevix":
        return tabm_mini.brevix_rate(steps)[0]
    return tabm_mini.pytorch_rate(steps, dropout=True)


def child(work, peer, quick):
    if work in dense_workloads():
        rate = train_rate(work, peer, quick)
    elif work == "W5":
        rate = predict_rate(peer, quick)
    elif work == "ResNet":
        rate = resnet_rate(peer, quick)
    else:
        rate = tabm_rate(peer, quick)
    print(json.dumps({"rate": rate}))


# ---- the parent: rounds of fresh processes ----------------------------------------------


def has_tabm():
    probe = [sys.executable, "-c", "import tabm"]
    return subprocess.run(probe, capture_output=True).returncode == 0


def works():
    """Each work's title, unit, peers (brevix first) and multiply-adds per sample (for the probe)."""
    from measure import prediction_flops_per_sample, training_flops_per_sample
    from peers import W2, W3

    table = {
        "D3": (d3().title, "samples/s", ["brevix", "PyTorch", "scikit-learn"], None),
        "W2": (W2.title, "samples/s", ["brevix", "PyTorch", "scikit-learn"], None),
        "W3": (W3.title, "samples/s", ["brevix", "PyTorch"], training_flops_per_sample(W3.sizes)),
        "W5": (
            "W5 predict 10000 samples, W2 network",
            "samples/s",
            ["brevix", "PyTorch", "ONNX Runtime"],
            prediction_flops_per_sample(W2.sizes),
        ),
        "ResNet": (f"ResNet of bench/resnet.py, {RESNET_ROWS} rows", "rows/s", ["brevix", "PyTorch"], None),
    }
    tabm_peers = ["brevix", "PyTorch"] if has_tabm() else ["brevix"]
    table["TabM"] = ("TabM-mini of bench/tabm_mini.py, k = 32", "samples/s", tabm_peers, None)
    return table


def run_child(work, peer, threads, quick):
    command = [sys.executable, __file__, "--child", work, peer] + (["--quick"] if quick else [])
    done = subprocess.run(command, env=child_env(threads), capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{work} {peer} at {threads} threads failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])["rate"]


def probe_peak(tool):
    """The FMA probe's GFLOP/s on one core, from the product_rate tool."""
    if not tool:
        return None
    command = [tool, "96", "96", "96", "5"]
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=child_env(1)).stdout
    fields = dict(part.split("=", 1) for part in out.split() if "=" in part)
    return float(fields["peak_per_core"])


def measure(counts, rounds, quick, tool, only):
    table = works()
    if only:
        table = {key: value for key, value in table.items() if key in only}
    rates = {key: {peer: {t: [] for t in counts} for peer in table[key][2]} for key in table}
    peaks = []
    loads = []
    for round_number in range(rounds):
        print(f"round {round_number + 1} of {rounds}", file=sys.stderr, flush=True)
        peak = probe_peak(tool)
        if peak is not None:
            peaks.append(peak)
        for threads in counts:
            loads.append(f"{threads}: {os.getloadavg()[0]:.1f}")
            for key, (_, _, peers, _) in table.items():
                for peer in peers:
                    rates[key][peer][threads].append(run_child(key, peer, threads, quick))
    medians = {
        key: {
            peer: {t: statistics.median(v) for t, v in by_count.items()} for peer, by_count in by_peer.items()
        }
        for key, by_peer in rates.items()
    }
    peak = statistics.median(peaks) if peaks else None
    return table, medians, peak, loads


# ---- the report ----------------------------------------------------------------------------


def report(machine, counts, rounds, table, medians, peak, loads):
    lines = [
        f"## Thread scaling, {machine['date']}",
        "",
        f"Machine: cpu {machine['cpu']}, vendor {machine['vendor']}, "
        f"brevix kernels {machine['brevix kernels']}, "
        f"held to {machine['held to']}, {every_thread()} CPUs; load average before each "
        "thread count of each round, " + ", ".join(loads),
        "",
    ]
    if peak:
        lines += [
            f"FMA probe: {peak:.1f} GFLOP/s on one core, the median of a probe before each round; "
            "a fraction of the probe divides the products' GFLOP/s at t threads by t times that.",
            "",
        ]
    lines += [
        f"Each figure is the median of {rounds} fresh processes, interleaved with the other libraries' and "
        "thread counts'; every library held to the same thread count. Speed-up: over the same library's "
        "1-thread figure. Ratio: brevix's figure over the peer's (above 1, brevix is faster).",
        "",
    ]
    header = "| work | library | " + " | ".join(f"{t} thr." for t in counts) + " |"
    lines += [header, "|" + "---|" * (len(counts) + 2)]
    for key, (title, unit, peers, flops) in table.items():
        for peer in peers:
            figures = medians[key][peer]
            cells = [f"{figures[t]:,.0f}" for t in counts]
            lines.append(f"| {title} ({unit}) | {peer} | " + " | ".join(cells) + " |")
            if 1 in figures:
                cells = [f"{figures[t] / figures[1]:.2f}×" for t in counts]
                lines.append(f"| | {peer}: speed-up | " + " | ".join(cells) + " |")
        for peer in peers[1:]:
            cells = [f"{medians[key]['brevix'][t] / medians[key][peer][t]:.2f}×" for t in counts]
            lines.append(f"| | brevix / {peer} | " + " | ".join(cells) + " |")
        if flops and peak:
            cells = [f"{medians[key]['brevix'][t] * flops / 1e9 / (peak * t):.0%}" for t in counts]
            lines.append("| | brevix, fraction of the probe | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", help="thread counts, comma-separated (default 1, 2, 4, 8 and all)")
    parser.add_argument("--only", help="works, comma-separated (D3, W2, W3, W5, ResNet, TabM)")
    parser.add_argument("--product-rate", help="the product_rate tool, for the FMA probe")
    parser.add_argument("--quick", action="store_true", help="small data, 1 round, 1 and 2 threads")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    # bench/run.sh passes its own: the class is the kernel variant brevix chooses in this environment.
    parser.add_argument("--scaling", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--class", dest="machine_class", choices=["avx512", "avx2"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    if args.child:
        child(*args.child, args.quick)
        return
    from measure import brevix_kernels, machine

    counts = [int(t) for t in args.threads.split(",")] if args.threads else default_counts()
    rounds = args.rounds
    if args.quick:
        counts, rounds = [t for t in counts if t <= 2], 1
    only = set(args.only.split(",")) if args.only else None
    machine_class = brevix_kernels()  # as bench/benchmark.py names the folder
    facts = machine(machine_class)
    table, medians, peak, loads = measure(counts, rounds, args.quick, args.product_rate, only)
    text = report(facts, counts, rounds, table, medians, peak, loads)
    print(text)
    if args.quick:
        return
    folder = HERE / "results" / machine_class
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "scaling.md").write_text(text)
    figures = {"machine": facts, "counts": counts, "rounds": rounds, "loads": loads, "peak per core": peak}
    figures["rates"] = {key: {peer: {str(t): r for t, r in v.items()} for peer, v in by.items()}
                        for key, by in medians.items()}  # fmt: skip
    (folder / "scaling.json").write_text(json.dumps(figures, indent=2) + "\n")
    print(f"written to {folder}/scaling.md and scaling.json")


if __name__ == "__main__":
    main()
