"""The example scripts run to the end in a fresh interpreter."""

import pathlib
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
