"""Prints, one JSON line per size, how long brevix_onnx.to_onnx takes for a network whose
forward pass applies that many layers (one small DenseLayer shared by every other
application, a rectifier after each use), and the time per node, which stays flat while
the export is linear in the node count.

    python bench/export_time.py                 # 2048, 8192 and 16384 nodes
    python bench/export_time.py 65536 ...       # the node counts given
"""

import cProfile
import json
import pstats
import sys
import time

import brevix
import brevix_onnx


def network(nodes):
    dense = brevix.DenseLayer(8, 8)
    model = brevix.Model()
    for _ in range(nodes // 2):
        model.add(dense)
        model.add(brevix.ReLULayer())
    return model


def main(arguments):
    profile = "--profile" in arguments
    sizes = [int(a) for a in arguments if a != "--profile"] or [2048, 8192, 16384]
    for nodes in sizes:
        model = network(nodes)
        profiler = cProfile.Profile() if profile else None
        start = time.perf_counter()
        if profiler:
            profiler.enable()
        proto = brevix_onnx.to_onnx(model)
        if profiler:
            profiler.disable()
        seconds = time.perf_counter() - start
        print(
            json.dumps(
                dict(
                    nodes=len(proto.graph.node),
                    seconds=round(seconds, 3),
                    microseconds_per_node=round(1e6 * seconds / len(proto.graph.node), 1),
                )
            ),
            flush=True,
        )
        if profiler:
            pstats.Stats(profiler, stream=sys.stderr).sort_stats("cumulative").print_stats(12)


if __name__ == "__main__":
    main(sys.argv[1:])
