"""brevix against PyTorch (CPU), scikit-learn and ONNX Runtime on the same work, side by side.

Runs the measurements (measure.py) in their order, with the machine's FMA peak and the
large product sampled between them, then writes the report with its targets (report.py,
verdicts.py): results.md, results.json, chart.png and scaling.png in the output folder.
"""

import argparse
import os
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "2")

import measure  # noqa: E402
import report  # noqa: E402
from peers import TRAINING, W3  # noqa: E402

HERE = Path(__file__).parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--class",
        dest="machine_class",
        choices=("avx512", "avx2"),
        default=None,
        help="the machine class the results belong to (default: the best variant the engine runs here); "
        "bench/run.sh --class avx2 holds every library to AVX2 first",
    )
    parser.add_argument("--out", type=Path, default=None, help="default: bench/results/<class>")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument(
        "--product-rate", default=None, help="the product_rate tool built with this build's flags"
    )
    parser.add_argument(
        "--step-profile", default=None, help="the step_profile tool built with this build's flags"
    )
    parser.add_argument("--skip-scaling", action="store_true")
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a smoke test: 2 repeats, 1 busy round, small memory run, no scaling",
    )
    args = parser.parse_args()
    if args.quick:
        args.repeats, args.skip_scaling = 2, True
    busy_rounds = 1 if args.quick else 5
    machine_class = args.machine_class or measure.brevix_kernels()
    # One folder per machine class, so a run on one class never overwrites the other's figures.
    args.out = args.out or HERE / "results" / machine_class
    args.out.mkdir(parents=True, exist_ok=True)

    results = {"machine": measure.machine(machine_class), "training": {}}
    probe = measure.PeakProbe(args.product_rate, rounds=5 if args.quick else 15)
    phase_rates = []  # W3's product rate within its steps' forward and backward phases
    probe.sample("start")
    for w in TRAINING:
        print(f"{w.title} ...", flush=True)
        results["training"][w.key] = measure.bench_training(w, args.repeats)
        probe.sample(w.key)
        if w is W3 and args.step_profile:
            measure.wait_until_idle()
            phase_rates.append(measure.product_phase_rate(args.step_profile, W3))
    print("W4/W5 prediction ...", flush=True)
    results["latency_us"], results["throughput"], results["onnx_agreement"] = measure.bench_prediction(
        args.repeats
    )
    probe.sample("W4/W5")
    print("busy neighbour ...", flush=True)
    results["busy_neighbour"] = measure.busy_neighbour(busy_rounds)
    probe.sample("busy neighbour")
    print("thread counts ...", flush=True)
    results["thread_counts"] = measure.thread_counts()
    print("memory ...", flush=True)
    results["memory"] = measure.memory(20000 if args.quick else 200000)
    print("scikit-learn estimators ...", flush=True)
    results["sklearn_estimators"] = measure.sklearn_estimators(args.repeats)
    if args.step_profile and not args.quick:
        measure.wait_until_idle()
        phase_rates.append(measure.product_phase_rate(args.step_profile, W3))
    probe.sample("end")
    results["peak"] = measure.peak_figures(probe, results, phase_rates)
    results["spread"] = dict(measure.SPREAD)
    if args.skip_scaling:
        results["scaling"] = ({}, {})
    else:
        print("scaling ...", flush=True)
        results["scaling"] = measure.scaling(max(1, args.repeats // 2))
    print(report.write_report(args.out, results))
    if not args.skip_scaling:
        report.plot(args.out, results)
        print(f"wrote {args.out / 'results.md'}, {args.out / 'chart.png'} and {args.out / 'scaling.png'}")


if __name__ == "__main__":
    main()
