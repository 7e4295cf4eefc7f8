"""The ResNet of "Revisiting Deep Learning Models for Tabular Data" (Gorishniy et al. 2021), trained
by brevix and by PyTorch on the same data from the same initial weights, at 1 thread, 2 threads and
every thread this process may use.

    python bench/resnet.py                # the run: 5 interleaved rounds of one epoch each
    python bench/resnet.py --rounds 3     # fewer rounds
    python bench/resnet.py --quick        # a smoke test: 3,000 rows, 2 rounds

The network: an input projection Linear(64, 256), 4 blocks x + (BatchNorm -> Linear(256, 512) ->
ReLU -> Dropout(0.1) -> Linear(512, 256))(x) with no dropout on the residual, and the head
BatchNorm -> ReLU -> Linear(256, 1); batch 256, AdamW (lr 1e-3, weight decay 1e-5, the sizes and
training of issue 34's "resnet" recipe), squared error, 50,000 x 64 rows, a
fresh shuffle each epoch. Each thread count runs in a process of its own (brevix reads its thread
count when its pool starts); there the two libraries take turns, an epoch each, and the figure is
the median of the rounds. Before timing, the two networks are checked to be the same function:
from the same weights, predict and one training step without dropout agree to float32 rounding.
Prints the CPU, the kernel variant, the load average and one line per thread count.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROWS, FEATURES, WIDTH, HIDDEN, BLOCKS, DROPOUT, BATCH, LR, WEIGHT_DECAY = (
    50_000,
    64,
    256,
    512,
    4,
    0.1,
    256,
    1e-3,
    1e-5,
)


def data(rows, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, FEATURES), dtype=np.float32)
    y = (X[:, :8].sum(axis=1, keepdims=True) * 0.25 + rng.standard_normal((rows, 1)) * 0.1).astype(np.float32)
    return X, y


# ---- the two networks --------------------------------------------------------------


def torch_resnet(dropout):
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = nn.Sequential(
                nn.BatchNorm1d(WIDTH),
                nn.Linear(WIDTH, HIDDEN),
                nn.ReLU(),
                nn.Dropout(dropout),
                nn.Linear(HIDDEN, WIDTH),
            )

        def forward(self, x):
            return x + self.inner(x)

    torch.manual_seed(0)
    return nn.Sequential(
        nn.Linear(FEATURES, WIDTH),
        *(Block() for _ in range(BLOCKS)),
        nn.BatchNorm1d(WIDTH),
        nn.ReLU(),
        nn.Linear(WIDTH, 1),
    )


def brevix_resnet(net, dropout, optimizer):
    """The brevix network with the PyTorch network's initial weights (its batch normalisations start
    as PyTorch's do: scale 1, shift 0, running statistics 0 and 1), compiled with `optimizer`."""
    import brevix
    from torch import nn

    def dense(linear):
        weights = linear.weight.detach().numpy().T.copy()
        return brevix.DenseLayer.from_parameters(weights, linear.bias.detach().numpy().reshape(1, -1).copy())

    model = brevix.Model()
    for module in net:
        if isinstance(module, nn.Linear):
            model.add(dense(module))
        elif isinstance(module, nn.BatchNorm1d):
            model.add(brevix.BatchNormLayer(WIDTH))
        elif isinstance(module, nn.ReLU):
            model.add(brevix.ReLULayer())
        else:
            block = brevix.Sequential()
            block.add(brevix.BatchNormLayer(WIDTH))
            block.add(dense(module.inner[1]))
            block.add(brevix.ReLULayer())
            block.add(brevix.DropoutLayer(dropout))
            block.add(dense(module.inner[4]))
            model.add(brevix.Residual(block))
    model.compile(optimizer, brevix.MSELoss())
    return model


class BrevixRun:
    name = "brevix"

    def __init__(self, X, y):
        import brevix

        brevix.set_seed(0)
        self.model = brevix_resnet(
            torch_resnet(DROPOUT), DROPOUT, brevix.AdamW(LR, weight_decay=WEIGHT_DECAY)
        )
        self.X, self.y = X, y

    def epoch(self):
        self.model.fit(
            self.X,
            self.y,
            epochs=1,
            batch_size=BATCH,
            tol=float("-inf"),
            n_iter_no_change=2**31 - 1,
            verbose=False,
        )


class TorchRun:
    name = "PyTorch"

    def __init__(self, X, y):
        import torch

        self.net = torch_resnet(DROPOUT)
        self.optimizer = torch.optim.AdamW(self.net.parameters(), lr=LR, weight_decay=WEIGHT_DECAY)
        self.X, self.y = torch.from_numpy(X), torch.from_numpy(y)

    def epoch(self):
        import torch

        self.net.train()
        for rows in torch.randperm(self.X.shape[0]).split(BATCH):
            self.optimizer.zero_grad(set_to_none=True)
            # Squared error summed over the outputs, mean over the rows: brevix's MSELoss.
            loss = ((self.net(self.X[rows]) - self.y[rows]) ** 2).sum() / rows.shape[0]
            loss.backward()
            self.optimizer.step()


def check_same_function(X, y):
    """The two networks from the same weights, without dropout: predict (inference, by the running
    statistics) before and after one SGD step on one batch (training, by the batch's) agree to
    float32 rounding. Returns the worst difference relative to the outputs' scale."""
    import brevix
    import numpy as np
    import torch

    net = torch_resnet(0.0)
    model = brevix_resnet(net, 0.0, brevix.SGD(0.01))
    optimizer = torch.optim.SGD(net.parameters(), lr=0.01)
    worst = 0.0
    for step in range(2):
        net.eval()
        with torch.no_grad():
            theirs = net(torch.from_numpy(X)).numpy()
        worst = max(worst, float(np.abs(model.predict(X) - theirs).max() / np.abs(theirs).max()))
        if step == 0:
            model.fit(X[:BATCH], y[:BATCH], epochs=1, batch_size=BATCH, shuffle=False, verbose=False)
            net.train()
            (((net(torch.from_numpy(X[:BATCH])) - torch.from_numpy(y[:BATCH])) ** 2).sum() / BATCH).backward()
            optimizer.step()
    if worst > 1e-4:
        raise RuntimeError(f"brevix and PyTorch compute different networks: they differ by {worst:.2e}")
    return worst


# ---- one thread count, in a process of its own --------------------------------------


def child(rounds, rows):
    """Times both libraries at this process's thread count; prints JSON."""
    import torch

    sys.path.insert(0, str(HERE))
    from measure import wait_until_idle

    threads = int(os.environ["OMP_NUM_THREADS"])
    torch.set_num_threads(threads)
    X, y = data(rows)
    agreement = check_same_function(X[:1024], y[:1024])
    runs = [BrevixRun(X, y), TorchRun(X, y)]
    for run in runs:
        run.epoch()  # warm-up
    seconds = {run.name: [] for run in runs}
    for _ in range(rounds):
        for run in runs:
            wait_until_idle()
            start = time.perf_counter()
            run.epoch()
            seconds[run.name].append(time.perf_counter() - start)
    print(json.dumps({"threads": threads, "seconds": seconds, "agreement": agreement, "rows": rows}))


def thread_counts():
    every = len(os.sched_getaffinity(0))
    return sorted({1, min(2, every), every})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="3,000 rows and 2 rounds: a smoke test")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows, rounds = (3000, 2) if args.quick else (ROWS, args.rounds)
    if args.child:
        child(rounds, rows)
        return
    sys.path.insert(0, str(HERE))
    from measure import brevix_kernels, cpu_facts

    model, _ = cpu_facts()
    print(f"CPU: {model}; brevix kernels: {brevix_kernels()}; {os.cpu_count()} CPUs")
    print(
        f"ResNet {FEATURES}-{WIDTH} x {BLOCKS} blocks of {HIDDEN}, batch {BATCH}, AdamW, {rows} rows; "
        f"median of {rounds} interleaved epochs"
    )
    print(
        f"{'threads':>7}  {'load':>5}  {'brevix rows/s':>13}  {'PyTorch rows/s':>14}  {'ratio':>5}  agreement"
    )
    for threads in thread_counts():
        load = os.getloadavg()[0]
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [sys.executable, __file__, "--child", "--rounds", str(rounds)] + (
            ["--quick"] if args.quick else []
        )
        result = json.loads(
            subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        )
        rate = {name: rows / statistics.median(values) for name, values in result["seconds"].items()}
        print(
            f"{threads:>7}  {load:>5.1f}  {rate['brevix']:>13,.0f}  {rate['PyTorch']:>14,.0f}  "
            f"{rate['brevix'] / rate['PyTorch']:>5.2f}  {result['agreement']:.1e}",
            flush=True,
        )


if __name__ == "__main__":
    main()
