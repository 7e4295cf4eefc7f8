"""Lists the functions of a binary that use instructions beyond baseline x86-64.

Only the kernel variants (the object files built from src/core/kernels_<variant>.cpp)
may hold such instructions: everything else runs on CPUs that may lack them.
Usage: check_baseline_code.py BINARY [VARIANT_OBJECT ...]
Exits 1, naming each function and its first such instruction, when a function
outside the variant objects uses AVX (VEX or EVEX encoding) or an instruction
of the BMI, FMA or LZCNT/POPCNT families.
"""

import re
import subprocess
import sys

BEYOND_BASELINE_MNEMONIC = re.compile(
    r"(v[a-z0-9]+|andn|bextr|blsi|blsmsk|blsr|bzhi|lzcnt|tzcnt|popcnt|pdep|pext|rorx|sarx|shlx|shrx|movbe|k[a-z]+[bwdq])"
)
BEYOND_BASELINE_REGISTER = re.compile(r"%[yz]mm|%k[0-7]\b")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def functions_of(path: str) -> dict[str, str]:
    """Maps each function of a binary to its first instruction beyond the baseline ('' when none)."""
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", "-C", path], capture_output=True, text=True, check=True
    ).stdout
    found: dict[str, str] = {}
    current = None
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            current = header.group(1)
            found.setdefault(current, "")
        elif current is not None and "\t" in line and not found[current]:
            # The mnemonic and operands, without the disassembler's comment and symbol.
            instruction = re.split(r"\s+[<#]", line.split("\t", 1)[1].strip(), maxsplit=1)[0]
            mnemonic, _, operands = instruction.partition(" ")
            if BEYOND_BASELINE_MNEMONIC.fullmatch(mnemonic) or BEYOND_BASELINE_REGISTER.search(operands):
                found[current] = instruction
    return found


def main() -> int:
    binary, variant_objects = sys.argv[1], sys.argv[2:]
    allowed = set()
    for path in variant_objects:
        allowed.update(functions_of(path))
    functions = functions_of(binary)
    if variant_objects and not allowed & functions.keys():
        # Stripped: local functions would be counted in the exported one before them.
        print(f"{binary} names none of the kernel variants' functions: is it stripped?", file=sys.stderr)
        return 1
    offenders = {f: i for f, i in functions.items() if i and f not in allowed}
    for function, instruction in sorted(offenders.items()):
        print(
            f"beyond baseline x86-64 outside the kernel variants: {function}: {instruction}", file=sys.stderr
        )
    return 1 if offenders else 0


if __name__ == "__main__":
    sys.exit(main())
