"""The CPU the benchmarks ran on, as they name it beside their figures."""

from pathlib import Path


def cpu_facts():
    """The CPU's model name and vendor, as /proc/cpuinfo gives them."""
    facts = {"model name": "unknown", "vendor_id": "unknown"}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            if key.strip() in facts and facts[key.strip()] == "unknown":
                facts[key.strip()] = value.strip()
    except OSError:
        pass
    return facts["model name"], facts["vendor_id"]
