"""The vector kernels are chosen once, at first use: the best variant this CPU runs,
or the best one no better than BREVIX_KERNELS names. BREVIX_VERBOSE shows the choice
on standard error; standard output keeps only the progress lines. A fork never catches
the choice half made."""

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


@pytest.mark.parametrize(
    "setting, quoted",
    [
        ("sse2", "'sse2'"),
        ("avx", "'avx'"),
        ("avx2 ", "'avx2 '"),
        # Bytes that are not UTF-8 (passed as os.fsencode passes them), and characters that
        # are not printable ASCII, are quoted as escapes; so is a backslash, to be unambiguous.
        ("avx\udcff\udcfe2", "'avx\\xff\\xfe2'"),
        ("é\tz\\", "'\\xc3\\xa9\\x09z\\x5c'"),
        # Quoted up to 40 bytes, the length beyond it.
        ("a" * 40, "'" + "a" * 40 + "'"),
        ("a" * 41, "'" + "a" * 40 + "'... (41 bytes)"),
        ("b" * 100_000, "'" + "b" * 40 + "'... (100000 bytes)"),
    ],
    ids=[
        "sse2",
        "avx",
        "trailing-space",
        "not-utf-8",
        "tab-accent-backslash",
        "40-bytes",
        "41-bytes",
        "100-kB",
    ],
)
def test_an_unknown_variant_is_refused_by_name_in_a_short_message(setting, quoted, run_child):
    result = run_child("kernel_choice.py", env={"BREVIX_KERNELS": setting})
    assert result.stdout.strip() == f"ValueError: BREVIX_KERNELS must be avx512 or avx2, not {quoted}"


def test_a_fork_while_another_thread_chooses_waits_for_the_choice(run_child):
    """The child of a fork made while another thread is inside the first choice of the
    kernels (held there by a full standard error) can use the engine; under a guard the
    fork did not wait for, the child waited for the choice forever."""
    result = run_child("fork_at_kernel_choice.py", env={"BREVIX_VERBOSE": "1", "BREVIX_KERNELS": None})
    assert result.stdout == "child predicted\n"
