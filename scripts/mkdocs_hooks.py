"""MkDocs hooks for the manual: the performance page shows the benchmark's pictures where the
benchmark writes them, in bench/results/, outside the pages' folder. The page links them there,
which reads on a repository host; the site publishes them under bench/ and the links follow."""

from pathlib import Path

from mkdocs.structure.files import File

# Each machine class's pictures, in its own folder of bench/results/.
BENCHMARK_PICTURES = [
    f"{machine_class}/{name}" for machine_class in ("avx512", "avx2") for name in ("chart.png", "scaling.png")
]
WRITTEN = "](../bench/results/"
PUBLISHED = "](bench/"


def on_files(files, config):
    results = Path(config["config_file_path"]).parent / "bench" / "results"
    for name in BENCHMARK_PICTURES:
        if (results / name).exists():
            files.append(File.generated(config, f"bench/{name}", abs_src_path=str(results / name)))
    return files


def on_page_markdown(markdown, page, config, files):
    return markdown.replace(WRITTEN, PUBLISHED)
