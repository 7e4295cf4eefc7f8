"""How much faster brevix trains each tabular recipe than its reference implementation, drawn
from the benchmark's results (bench/tabular.py): one bar per table and recipe, the reference's
mean fit time over brevix's, at 1 thread and at every thread the run measured.

    python examples/tabular_benchmark.py [--results bench/results/tabular/results.json] [--out out]
"""

import argparse
import json
from pathlib import Path

import numpy as np

# Each brevix recipe and the row of the implementation it follows.
REFERENCES = {
    "brevix realmlp": "pytabkit RealMLP-TD",
    "brevix mlp": "rtdl MLP (PyTorch)",
    "brevix resnet": "rtdl ResNet (PyTorch)",
    "brevix tabm": "tabm TabM-mini (PyTorch)",
}
TABLES = ["breast_cancer", "wine", "digits", "diabetes", "diamonds"]


def mean_times(records):
    """(method, table, threads) -> mean fit seconds over the seeds."""
    times = {}
    for r in records:
        times.setdefault((r["method"], r["table"], r["threads"]), []).append(r["fit_seconds"])
    return {key: float(np.mean(values)) for key, values in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--results", type=Path, default=Path(__file__).parents[1] / "bench/results/tabular/results.json"
    )
    parser.add_argument("--out", type=Path, default=Path("out"))
    args = parser.parse_args()
    records = json.loads(args.results.read_text())["records"]
    times = mean_times(records)
    threads = sorted({r["threads"] for r in records})
    tables = [t for t in TABLES if any(r["table"] == t for r in records)]

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    figure, axes = plt.subplots(1, len(threads), figsize=(6 * len(threads), 4), squeeze=False)
    width = 0.8 / len(REFERENCES)
    for ax, count in zip(axes[0], threads):
        for i, (ours, reference) in enumerate(REFERENCES.items()):
            ratios = []
            for table in tables:
                pair = times.get((ours, table, count)), times.get((reference, table, count))
                ratio = pair[1] / pair[0] if None not in pair else np.nan
                ratios.append(ratio)
                if not np.isnan(ratio):
                    print(f"{count} thread(s), {table}: {ours} {ratio:.1f}x faster than {reference}")
            ax.bar(np.arange(len(tables)) + i * width, ratios, width, label=ours.removeprefix("brevix "))
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}x"))
        ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xticks(np.arange(len(tables)) + 0.4 - width / 2, tables, rotation=15)
        ax.set_ylabel("reference fit time / brevix fit time")
        ax.set_title(f"{count} thread{'s' if count > 1 else ''}")
    axes[0][0].legend(title="recipe", fontsize=8)
    figure.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.out / "tabular_speedups.png", dpi=110)
    print(f"wrote {args.out / 'tabular_speedups.png'}")


if __name__ == "__main__":
    main()
