"""Prints, one JSON line per case, how far resident memory rose above its level during one
predict, and how long it took, for networks whose forward pass applies a few layers many
times: nested containers each holding the one below twice (a model file of a few hundred
bytes describes 2^20 applications this way), and one wide DenseLayer used at many places;
and during predicts from many threads at once right after the weights were written, which
share one packed copy of them.

    python bench/predict_memory.py            # every case
    python bench/predict_memory.py CASE ...   # the cases named

Each case runs in a child of its own, so one peak never hides another, with its address
space capped at 8 GiB, so a case that asks for more fails with MemoryError instead of taking
the machine's memory. The kernel's high-water mark is reset just before predict where Linux
allows.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

STATUS = Path("/proc/self/status")


def status_bytes(field):
    for line in STATUS.read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise LookupError(field)


def reset_peak():
    """Resets the high-water mark to the current resident size; False where the kernel refuses."""
    try:
        STATUS.with_name("clear_refs").write_text("5")
        return True
    except OSError:
        return False


def doubled(block, levels):
    """A container applying `block` 2**levels times, through `levels` nested containers."""
    import brevix

    for _ in range(levels):
        outer = brevix.Sequential()
        outer.add(block)
        outer.add(block)
        block = outer
    return block


def shared_containers(levels_and_width):
    """A dense layer and two rectifiers (the second follows no dense layer) applied 2**levels
    times, read back from a model file as a loaded file would give it."""
    import brevix

    levels, width = levels_and_width
    block = brevix.Sequential()
    for layer in (brevix.DenseLayer(width, width), brevix.ReLULayer(), brevix.ReLULayer()):
        block.add(layer)
    model = brevix.Model()
    model.add(doubled(block, levels))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.brx")
        model.save(path)
        size = os.path.getsize(path)
        return brevix.Model.load(path), width, {"file_bytes": size}


def shared_dense(uses, width=1024):
    """One DenseLayer(width, width) used `uses` times, each use followed by a rectifier."""
    import brevix

    dense = brevix.DenseLayer(width, width)
    model = brevix.Model()
    for _ in range(uses):
        model.add(dense)
        model.add(brevix.ReLULayer())
    return model, width, {}


def one_dense(width):
    """One DenseLayer(width, width): 256 MB of weights at 8192."""
    import brevix

    model = brevix.Model()
    model.add(brevix.DenseLayer(width, width))
    return model, width, {"weights_mb": width * width * 4 // 2**20}


# Each case: the network, its argument, the rows of a predict, and the threads predicting at once
# (more than one: right after the weights were written, so that the predicts pack them afresh).
CASES = {
    # 3 * 2**levels layer applications; 2**18 levels give 786432, near a file's limit of 2**20.
    **{f"containers-w64-2^{k}": (shared_containers, (k, 64), 512, 1) for k in (8, 10, 14, 18)},
    "containers-w4-2^18": (shared_containers, (18, 4), 512, 1),
    "dense-1024x200-512-rows": (shared_dense, 200, 512, 1),
    "dense-1024x200-513-rows": (shared_dense, 200, 513, 1),
    "dense-8192-written-12-threads": (one_dense, 8192, 4, 12),
}


def write_weights(model):
    """Writes every dense layer's weights (the same values): the next predict packs them afresh."""
    import brevix

    for layer in model.get_layers():
        if isinstance(layer, brevix.DenseLayer):
            layer.set_weights(layer.get_weights())


def predict_at_once(model, X, threads):
    """Predicts from `threads` threads released together."""
    import threading

    start = threading.Barrier(threads)

    def predict():
        start.wait()
        model.predict(X)

    callers = [threading.Thread(target=predict) for _ in range(threads)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()


def run_case(name):
    resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, 8 * 2**30))
    import numpy as np

    build, argument, rows, threads = CASES[name]
    model, width, extra = build(argument)
    X = np.random.default_rng(0).standard_normal((rows, width), dtype=np.float32)
    model.predict(X[:1])  # the pool and every thread's workspace exist
    if threads > 1:
        predict_at_once(model, X[:1], threads)  # and each calling thread's
        write_weights(model)
    exact = reset_peak()
    before = status_bytes("VmRSS") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    if threads > 1:
        predict_at_once(model, X, threads)
    else:
        model.predict(X)
    seconds = time.perf_counter() - start
    after = status_bytes("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    block_bytes = min(rows, 512) * width * 4
    print(
        json.dumps(
            dict(
                case=name,
                growth_mb=round((after - before) / 2**20, 1),
                block_mb=round(block_bytes / 2**20, 2),
                seconds=round(seconds, 2),
                exact_peak=exact,
                **extra,
            )
        )
    )


def main(names):
    if len(names) == 2 and names[0] == "--child":
        run_case(names[1])
        return
    for name in names or CASES:
        result = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True)
        if result.returncode != 0:
            reason = result.stderr.strip().splitlines()[-1:] or [f"exit status {result.returncode}"]
            print(json.dumps(dict(case=name, failed=reason[0], exit_status=result.returncode)))
        else:
            print(result.stdout.strip())
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
