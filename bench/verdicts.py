"""The benchmark's targets: which figures are compared, how, and whether each target is met.

Reads the results that measure.py's functions return; formats nothing beyond the
measured figure of each target.
"""

from peers import THREADS, TRAINING

RIVALS = ("PyTorch", "scikit-learn", "ONNX Runtime")
COLUMNS = ("brevix",) + RIVALS

# (workload, peer, least speed ratio brevix must reach)
RATIO_TARGETS = (
    ("W1", "PyTorch", 30),
    ("W1", "scikit-learn", 20),
    ("W2", "PyTorch", 3),
    ("W2", "scikit-learn", 4),
    ("W3", "PyTorch", 1.2),
    ("W4", "PyTorch", 4),
    ("W4", "ONNX Runtime", 2),
    ("W5", "PyTorch", 1.1),
    ("W5", "ONNX Runtime", 1.1),
)
NEIGHBOUR_KEPT = 0.9  # of the 1-thread idle rate, with a busy process beside
ESTIMATOR_EARLY_STOPPING = 3  # brevix_sklearn over scikit-learn, early stopping on
PRODUCT_VS_TORCH_MM = 1.0  # the large product, at 1 thread and at the benchmark's count


def speed_ratio(figures, peer, higher_is_better):
    """brevix's speed over the peer's: above 1, brevix is faster; None where the peer did not run."""
    if peer not in figures:
        return None
    ours = figures["brevix"]
    return ours / figures[peer] if higher_is_better else figures[peer] / ours


def compared_rows(results):
    """(key, label, unit, figures per peer, whether higher is better) of every compared workload."""
    rows = [(w.key, w.title, "samples/s", results["training"][w.key], True) for w in TRAINING]
    rows.append(("W4", "W4 one-sample predict, W2 network", "µs per call", results["latency_us"], False))
    rows.append(("W5", "W5 predict 10000 samples, W2 network", "samples/s", results["throughput"], True))
    return rows


def product_ratios(peak):
    """{threads: (brevix GFLOP/s, torch.mm GFLOP/s, ratio)} of the large product; None where not measured."""
    pairs = {
        1: (peak["kernel_one_thread_gflops"], peak["torch_mm_one_thread_gflops"]),
        THREADS: (peak["kernel_threads_gflops"], peak["torch_mm_threads_gflops"]),
    }
    return {
        threads: (ours, theirs, ours / theirs if ours and theirs else None)
        for threads, (ours, theirs) in pairs.items()
    }


def at_least(value, target):
    return None if value is None else value >= target


def ratio_text(value):
    return "—" if value is None else f"{value:.2f}×"


def targets(results):
    """(target, measured, verdict) of every target the benchmark shows."""
    figures = {key: (fig, higher) for key, _, _, fig, higher in compared_rows(results)}
    rows = []
    for key, peer, goal in RATIO_TARGETS:
        fig, higher = figures[key]
        value = speed_ratio(fig, peer, higher)
        rows.append((f"{key} vs {peer} ≥ {goal}×", ratio_text(value), at_least(value, goal)))
    for threads, (_, _, value) in product_ratios(results["peak"]).items():
        rows.append(
            (
                f"256×1024×1024 product vs torch.mm ≥ {PRODUCT_VS_TORCH_MM}×, {threads} thread"
                + ("s" if threads > 1 else ""),
                ratio_text(value),
                at_least(value, PRODUCT_VS_TORCH_MM),
            )
        )
    brevix_neighbour = results["busy_neighbour"][0]["rates"]
    kept = brevix_neighbour["default threads, busy neighbour"] / brevix_neighbour["1 thread, idle"]
    rows.append(
        (
            f"Busy neighbour keeps ≥ {NEIGHBOUR_KEPT:.0%} of the 1-thread idle rate",
            f"{kept:.0%}",
            kept >= NEIGHBOUR_KEPT,
        )
    )
    counts = results["thread_counts"]
    rows.append(
        (
            "Same weights at 1, 2, 3 threads",
            "identical" if counts["identical"] else "differ",
            counts["identical"],
        )
    )
    est = results["sklearn_estimators"]
    if "skipped" not in est:
        stopping = est["early_stopping"]["rates"]
        value = stopping["brevix_sklearn"] / stopping["scikit-learn"]
        rows.append(
            (
                f"Early-stopping estimator vs scikit-learn ≥ {ESTIMATOR_EARLY_STOPPING}×",
                ratio_text(value),
                at_least(value, ESTIMATOR_EARLY_STOPPING),
            )
        )
    mem = results["memory"]
    rows.append(
        (
            f"Memory during fit ≤ 1% of the data + row indices ({mem['allowed_mb']:.1f} MB)",
            f"{mem['growth_mb']:.1f} MB",
            mem["growth_mb"] <= mem["allowed_mb"],
        )
    )
    verdict = {True: "met", False: "NOT met", None: "not measured"}
    return [(goal, measured, verdict[met]) for goal, measured, met in rows]
