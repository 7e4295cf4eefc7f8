"""The cost of each activation's forward and backward pass per element, brevix's against ReLU's
and tanh's and against PyTorch's own functions, on one batch of 256 x 512, at 1 thread, 2
threads and every thread the machine has. brevix's passes are the tape's (bench/activation_cost.cpp), plain
and in the parametric form; PyTorch's are the ATen kernels its autograd calls (F.gelu and
aten.gelu_backward, ...), in float32. Prints a table, the CPU and the load average before each
figure: the figures are indicative while other work runs.

    cmake -S . -B build/bench -G Ninja -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_BUILD_BENCH=ON
    cmake --build build/bench --target activation_cost
    python bench/activations.py build/bench/activation_cost
"""

import argparse
import json
import os
import subprocess
import time

import torch
import torch.nn.functional as F
from cpu import cpu_facts

ROWS, COLS = 256, 512

# Each rule's forward function and the backward kernel PyTorch's autograd runs for it.
TORCH = {
    "relu": (torch.relu, lambda g, x, y: torch.ops.aten.threshold_backward(g, y, 0.0)),
    "tanh": (torch.tanh, lambda g, x, y: torch.ops.aten.tanh_backward(g, y)),
    "gelu": (F.gelu, lambda g, x, y: torch.ops.aten.gelu_backward(g, x)),
    "silu": (F.silu, lambda g, x, y: torch.ops.aten.silu_backward(g, x)),
    "selu": (
        F.selu,
        lambda g, x, y: torch.ops.aten.elu_backward(g, 1.6732632423543772, 1.0507009873554805, 1.0, False, x),
    ),
    "mish": (F.mish, lambda g, x, y: torch.ops.aten.mish_backward(g, x)),
}


def median_seconds(run, repeats: int = 200) -> float:
    for _ in range(5):
        run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def torch_costs(threads: int) -> dict[str, tuple[float, float]]:
    """ns per element of each rule's forward and backward in PyTorch at `threads` threads."""
    torch.set_num_threads(threads)
    generator = torch.Generator().manual_seed(1)
    x = torch.randn(ROWS, COLS, generator=generator) * 2
    g = torch.randn(ROWS, COLS, generator=generator) * 2
    costs = {}
    with torch.no_grad():
        for rule, (forward, backward) in TORCH.items():
            y = forward(x)
            costs[rule] = (
                median_seconds(lambda: forward(x)) / x.numel() * 1e9,
                median_seconds(lambda: backward(g, x, y)) / x.numel() * 1e9,
            )
    return costs


def brevix_costs(tool: str, threads: int) -> dict[tuple[str, bool], tuple[float, float]]:
    environment = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    lines = subprocess.run(
        [tool, str(ROWS), str(COLS)], env=environment, capture_output=True, text=True, check=True
    ).stdout.splitlines()
    costs = {}
    for line in lines:
        record = json.loads(line)
        costs[(record["rule"], record["parametric"])] = (record["forward_ns"], record["backward_ns"])
    return costs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("tool", help="the activation_cost program built from bench/activation_cost.cpp")
    args = parser.parse_args()
    every = os.cpu_count() or 1
    print(f"{cpu_facts()[0]}, {ROWS} x {COLS} float32, ns per element (forward / backward)")
    for threads in sorted({1, 2, every}):
        load = os.getloadavg()[0]
        ours = brevix_costs(args.tool, threads)
        theirs = torch_costs(threads)
        print(f"\n{threads} thread{'s' if threads > 1 else ''} (load average {load:.1f})")
        print("| rule | brevix | brevix parametric | PyTorch | brevix / PyTorch |")
        print("|---|---|---|---|---|")
        for rule in TORCH:
            plain, parametric = ours[(rule, False)], ours[(rule, True)]
            torch_forward, torch_backward = theirs[rule]
            print(
                f"| {rule} | {plain[0]:.3f} / {plain[1]:.3f} | {parametric[0]:.3f} / {parametric[1]:.3f} | "
                f"{torch_forward:.3f} / {torch_backward:.3f} | "
                f"{plain[0] / torch_forward:.2f} / {plain[1] / torch_backward:.2f} |"
            )


if __name__ == "__main__":
    main()
