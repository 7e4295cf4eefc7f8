"""The benchmark's report: results.md (a Markdown fragment that a documentation page can
include as it is), results.json and the two charts, from what measure.py measured and
verdicts.py judged.
"""

import json

import numpy as np
from measure import INDEX_BYTES
from peers import THREADS, W2
from verdicts import COLUMNS, RIVALS, compared_rows, product_ratios, speed_ratio, targets

CLASS_TITLES = {"avx512": "AVX-512 machines", "avx2": "AVX2 machines"}


def cell(value, form):
    return "—" if value is None else format(value, form)


def ratio_row(label, unit, figures, higher_is_better):
    cells = [label, unit] + [cell(figures.get(peer), ",.1f") for peer in COLUMNS]
    cells += [
        cell(speed_ratio(figures, peer, higher_is_better), ".2f") + "×" * (peer in figures) for peer in RIVALS
    ]
    return "| " + " | ".join(cells) + " |"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(map(str, row)) + " |" for row in rows]


def peak_lines(results):
    peak = results["peak"]
    if not peak["per_core"]:
        return ["FMA peak: not measured (no product_rate tool reporting `peak_per_core` was given)."]
    lines = [
        f"FMA peak: {peak['per_core']:.1f} GFLOP/s per core, median of {peak['samples']} probes "
        f"through the run (range {peak['per_core_min']:.1f}–{peak['per_core_max']:.1f}); "
        f"{THREADS}-thread peak {peak['per_core'] * THREADS:.1f} GFLOP/s. A fraction of peak divides the "
        f"rate per elapsed second by the {THREADS}-thread peak; per CPU second, it divides the rate per "
        "CPU second of all the process's threads by one core's peak, which other work on the machine "
        "disturbs far less. Whole steps or calls count only their products' multiply-adds, so they "
        "understate the products' own rate.",
        "",
    ]
    rows = [
        ("W3 training, whole steps", "w3_gflops", "w3_fraction", "w3_cpu_fraction"),
        ("W3 training, forward and backward phases", "w3_phase_gflops", "w3_phase_fraction", None),
        ("W5 predict 10000, whole calls", "w5_gflops", "w5_fraction", "w5_cpu_fraction"),
        (
            "256×1024×1024 product, 1 thread",
            "kernel_one_thread_gflops",
            "kernel_one_thread",
            "kernel_one_thread_cpu",
        ),
        (
            f"256×1024×1024 product, {THREADS} threads",
            "kernel_threads_gflops",
            "kernel_threads",
            "kernel_threads_cpu",
        ),
    ]
    rows = [
        (label, cell(peak[gflops], ".1f"), cell(peak[fraction], ".0%"), cell(peak.get(cpu), ".0%"))
        for label, gflops, fraction, cpu in rows
    ]
    header = ("product-heavy figure", "GFLOP/s", "fraction of peak", "fraction of peak per CPU second")
    return lines + table(header, rows)


def drift_line(results):
    """How much the machine's speed moved during the run."""
    peak, spread = results["peak"], results["spread"]
    parts = []
    if peak["drift"] is not None:
        parts.append(f"FMA probes {peak['drift']:.0%}")
    if peak["product_drift"] is not None:
        parts.append(f"256×1024×1024 products {peak['product_drift']:.0%}")
    parts += [
        f"{label} repetitions {', '.join(f'{peer} {v:.0%}' for peer, v in values.items())}"
        for label, values in spread.items()
    ]
    return "Drift (largest over smallest, minus one): " + ", ".join(parts) + "."


def neighbour_lines(rows):
    header = (
        "peer",
        "default threads, busy neighbour",
        "1 thread, idle",
        "default threads, idle",
        "busy / 1-thread idle",
    )
    body = []
    for row in rows:
        rates = row["rates"]
        kept = rates["default threads, busy neighbour"] / rates["1 thread, idle"]
        body.append(
            (
                f"{row['peer']} ({row['default_threads']} threads by default)",
                f"{rates['default threads, busy neighbour']:,.0f}",
                f"{rates['1 thread, idle']:,.0f}",
                f"{rates['default threads, idle']:,.0f}",
                f"{kept:.0%}",
            )
        )
    return [
        f"Busy neighbour: {W2.title} samples/s, each run in a fresh process; the neighbour is a pure spin "
        "loop pinned to the last CPU.",
        "",
    ] + table(header, body)


def thread_lines(counts):
    rows = [(f"OMP_NUM_THREADS={n}", f"`{h}`") for n, h in counts["hashes"].items()]
    return [
        f"Thread counts: the same seeded fit ({W2.title}, {counts['samples']} samples, "
        f"{counts['epochs']} passes), "
        "sha256 of every layer's weights and bias (first 12 hex digits): "
        + ("identical." if counts["identical"] else "NOT identical."),
        "",
    ] + table(("threads", "weights hash"), rows)


def memory_line(mem):
    return (
        f"Memory: `fit` on {mem['samples']} × {mem['features']} float32 samples "
        f"({mem['data_mb']:.0f} MB of X and y), "
        f"W2 network, 1 pass, raised resident memory by {mem['growth_mb']:.1f} MB at its peak, "
        f"{mem['growth_share']:.2%} of the data (allowed: 1% plus {INDEX_BYTES}-byte row indices, "
        f"{mem['allowed_mb']:.1f} MB)."
    )


def estimator_lines(est):
    if "skipped" in est:
        return [f"scikit-learn estimators: skipped, {est['skipped']}."]
    stopping = est["early_stopping"]
    ratio = est["rates"]["brevix_sklearn"] / est["rates"]["scikit-learn"]
    stopping_ratio = stopping["rates"]["brevix_sklearn"] / stopping["rates"]["scikit-learn"]
    settings = [("adam", est), ("adam, early stopping", stopping), *est.get("solvers", {}).items()]
    rows = [
        (
            setting,
            name,
            str(figures["passes_run"][name]),
            f"{figures['rates'][name]:,.0f}" if figures["trained"][name] else "—",
            f"{figures['seconds'][name]:.2f}" if "seconds" in figures else "—",
            f"{figures['accuracy'][name]:.3f}",
        )
        for setting, figures in settings
        for name in figures["rates"]
    ]
    return [
        "scikit-learn estimators: `MLPClassifier` with the same arguments (hidden (256, 128), "
        f"batch 64, alpha 0) on {est['samples']} synthetic 784-feature, 10-class samples: "
        f"{est['passes']} passes of Adam, or of SGD with momentum, without early stopping; with "
        "`early_stopping=True` a tenth held out and scored after every pass; L-BFGS for a few "
        "iterations over all samples at once (its passes column counts iterations). "
        f"Changing only the import trains {ratio:.2f}× as fast, {stopping_ratio:.2f}× with early stopping.",
        "",
    ] + table(
        ("setting", "estimator", "passes", "samples/s in fit", "seconds per fit", "held-out accuracy"), rows
    )


def product_lines(peak):
    rows = [
        (
            f"{threads} thread" + ("s" if threads > 1 else ""),
            cell(ours, ".1f"),
            cell(theirs, ".1f"),
            cell(ratio, ".2f"),
        )
        for threads, (ours, theirs, ratio) in product_ratios(peak).items()
    ]
    return [
        "The 256×1024 by 1024×1024 product, brevix's against `torch.mm`, each sample of one run right "
        "after the other's on the same thread count (medians of the samples through the run):",
        "",
    ] + table(("threads", "brevix GFLOP/s", "torch.mm GFLOP/s", "brevix / torch.mm"), rows)


def write_report(out_dir, results):
    """Writes results.md and results.json; returns the Markdown.

    The Markdown is a page fragment: its headings start at the second level and it
    links to nothing, so a documentation page can include it as it is.
    """
    machine = results["machine"]
    lines = [
        f"## {CLASS_TITLES[machine['class']]}: the latest run, {machine['date']}",
        "",
        "Machine: " + ", ".join(f"{k} {v}" for k, v in machine.items() if k not in ("class", "date")),
        "",
        "### Targets",
        "",
    ]
    lines += table(("target", "measured", "verdict"), targets(results))
    lines += ["", "### Against the peers", ""]
    header = ["workload", "unit", *COLUMNS] + [f"brevix / {peer}" for peer in RIVALS]
    lines += table(header, [])
    lines += [ratio_row(*row[1:]) for row in compared_rows(results)]
    lines += [
        "",
        "Ratios are brevix's speed over the peer's: above 1 means brevix is faster. ONNX Runtime runs the W2 "
        f"network with brevix's weights (agreeing to {results['onnx_agreement']:.1e} of the outputs' scale).",
        "",
    ]
    lines += product_lines(results["peak"]) + [""]
    lines += ["### The machine's peak", ""] + peak_lines(results) + ["", drift_line(results), ""]
    lines += ["### Busy neighbour, thread counts, memory", ""]
    lines += neighbour_lines(results["busy_neighbour"]) + [""]
    lines += thread_lines(results["thread_counts"]) + [""]
    lines += [memory_line(results["memory"]), ""]
    lines += ["### scikit-learn estimators", ""] + estimator_lines(results["sklearn_estimators"])
    (out_dir / "results.md").write_text("\n".join(lines) + "\n")
    (out_dir / "results.json").write_text(json.dumps(results, indent=2, default=str) + "\n")
    return "\n".join(lines)


def plot(out_dir, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = compared_rows(results)
    labels = [key for key, *_ in rows]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.27
    for i, peer in enumerate(RIVALS):
        ratios = [speed_ratio(figures, peer, higher) for _, _, _, figures, higher in rows]
        ratios = [np.nan if r is None else r for r in ratios]
        ax.bar(np.arange(len(labels)) + (i - 1) * width, ratios, width, label=f"brevix / {peer}")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(np.arange(len(labels)), labels)
    ax.set_ylabel("speed ratio (log scale, >1: brevix faster)")
    machine = results["machine"]
    ax.set_title(
        f"brevix against its peers, {machine['cpu']}, {machine['brevix kernels']} kernels, {THREADS} threads",
        fontsize=9,
    )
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
