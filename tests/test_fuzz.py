"""A short fuzz run over every public name (bench/fuzz.py): odd inputs and script overrides that
call back into the library never kill the interpreter nor raise an internal error. Slow: run it
with `pytest -m slow`; `bench/fuzz.py` takes larger sizes."""

import pathlib
import subprocess
import sys

import pytest

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "bench" / "fuzz.py"


@pytest.mark.slow
def test_a_short_fuzz_finds_no_crash():
    proc = subprocess.run([sys.executable, str(FUZZ), "--cases", "600", "--batch", "200", "--jobs", "3", "--seed", "7"],
                          capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0 and "no crash, hang or internal error" in proc.stdout, proc.stdout[-6000:]
