"""The example scripts, and the examples of the README, run to the end in a fresh
interpreter."""

import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py") if p.name != "experiment.py")


@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, tmp_path):
    args = [sys.executable, str(EXAMPLES / script)] + ([str(tmp_path)] if script == "demo.py" else [])
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    if script == "demo.py":
        assert "all three decode alike: True" in proc.stdout
        assert sorted(p.name for p in tmp_path.iterdir()) == ["experiment.json", "experiment.msgpack"]


def test_readme_examples_run(tmp_path):
    """The README's python blocks, run in order as one script (each block continues the
    ones before it)."""
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```", readme, flags=re.S | re.M)
    assert len(blocks) > 1
    script = tmp_path / "readme_examples.py"
    script.write_text("\n".join(blocks), encoding="utf-8")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "cooling.json").exists()
    assert "refused: Frequency 600 MHz does not fit the machine word" in proc.stdout
    assert "was added to a sequence and can no longer be changed" in proc.stdout
