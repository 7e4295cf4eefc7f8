"""The vector kernels are chosen once, at first use: the best variant this CPU runs,
or the best one no better than BREVIX_KERNELS names. BREVIX_VERBOSE shows the choice
on standard error; standard output keeps only the progress lines."""

import re

import pytest
from conftest import KERNEL_VARIANTS

CHOICE = re.compile(r"^brevix: (\w+) kernels \((?:BREVIX_KERNELS=\w+; )?this CPU runs ([\w, ]+)\)$")


def choice_of(result):
    """The chosen variant and the variants this CPU runs, from BREVIX_VERBOSE's line."""
    match = CHOICE.match(result.stderr.strip())
    assert match, result.stderr
    return match.group(1), match.group(2).split(", ")


@pytest.mark.parametrize("setting", [None, ""])
def test_without_a_setting_the_best_runnable_variant_is_chosen(setting, run_child):
    chosen, runnable = choice_of(
        run_child("kernel_choice.py", env={"BREVIX_VERBOSE": "1", "BREVIX_KERNELS": setting})
    )
    assert chosen == runnable[0]


def seeded_fit_hash(run_child, variant):
    result = run_child("seeded_fit_hash.py", env={"BREVIX_KERNELS": variant, "BREVIX_VERBOSE": "1"})
    assert choice_of(result)[0] == variant  # the setting took effect
    return result.stdout.strip()


# Each wider variant against the baseline, which every CPU that runs the engine has; a variant this
# CPU cannot run is skipped under its name rather than compared with the baseline again.
@pytest.mark.parametrize("kernel_variant", KERNEL_VARIANTS[:-1], indirect=True)
def test_each_variant_trains_to_the_bits_of_the_baseline(kernel_variant, run_child):
    assert seeded_fit_hash(run_child, kernel_variant) == seeded_fit_hash(run_child, KERNEL_VARIANTS[-1])


@pytest.mark.parametrize(
    "verbose, lines_on_stderr",
    [("1", 1), ("yes", 1), ("0", 0), ("", 0), (None, 0)],
)
def test_the_choice_is_shown_once_on_stderr_only_when_asked(verbose, lines_on_stderr, run_child):
    result = run_child("kernel_choice.py", env={"BREVIX_VERBOSE": verbose, "BREVIX_KERNELS": None})
    assert len(result.stderr.splitlines()) == lines_on_stderr, result.stderr
    assert all(CHOICE.match(line) for line in result.stderr.splitlines())
    assert all(line.startswith("Epoch ") for line in result.stdout.splitlines()), result.stdout
    assert len(result.stdout.splitlines()) == 3


def test_the_setting_is_read_in_either_case(run_child):
    result = run_child("kernel_choice.py", env={"BREVIX_KERNELS": "AVX2", "BREVIX_VERBOSE": "1"})
    assert choice_of(result)[0] == "avx2"


@pytest.mark.parametrize("setting", ["sse2", "avx", "avx2 "])
def test_an_unknown_variant_is_refused_by_name(setting, run_child):
    result = run_child("kernel_choice.py", env={"BREVIX_KERNELS": setting})
    assert result.stdout.strip() == f"ValueError: BREVIX_KERNELS must be avx512 or avx2, not '{setting}'"
