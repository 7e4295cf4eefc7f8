"""MkDocs hooks for the manual: the performance page shows the benchmark's pictures where the
benchmark writes them, in bench/results/, outside the pages' folder."""

from pathlib import Path

from mkdocs.structure.files import File

BENCHMARK_PICTURES = ["chart.png", "scaling.png"]


def on_files(files, config):
    results = Path(config["config_file_path"]).parent / "bench" / "results"
    for name in BENCHMARK_PICTURES:
        files.append(File.generated(config, f"bench/{name}", abs_src_path=str(results / name)))
    return files
