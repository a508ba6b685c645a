"""The example scripts, and the examples of the README, run to the end in a fresh
interpreter."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py") if p.name != "experiment.py")

# What the scripts print that shows they agree with each other and with the README: a
# Discriminator takes its method's settings as a dict.
PRINTED = {"events.py": ["'type': 'Discriminator'", "'args': {'threshold': 3}"]}


@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, tmp_path):
    args = [sys.executable, str(EXAMPLES / script)] + ([str(tmp_path)] if script == "demo.py" else [])
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    for text in PRINTED.get(script, []):
        assert text in proc.stdout
    if script == "demo.py":
        assert "all three decode alike: True" in proc.stdout
        assert sorted(p.name for p in tmp_path.iterdir()) == ["experiment.json", "experiment.msgpack"]
        doc = json.loads((tmp_path / "experiment.json").read_text(encoding="utf-8"))
        settings = [entry["args"] for entry in doc["event"] if entry["type"] == "Discriminator"]
        assert settings and all(args == {"threshold": 3} for args in settings)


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
    # The declaring cell run again, the read-out with its fork, and the document's two forms.
    for text in ["refused: System has already been built, you can't add devices after that.",
                 "detection: 100000.0 ns shot: 104296.0 ns",
                 "paths: 3000.0 ns 2296.0 ns fork: 4296.0 ns",
                 "paths of equal length, fork: 3000.0 ns",
                 "'shot_channel_names': ['counts'], 'readout_channel_names': ['bright']",
                 "package logger at WARNING: {'name': '[1] main', 'type': 'Sequence', 'ch_mask': [1], "
                 "'sequences': [[0, 'gate']]}",
                 "exporter at INFO: {'type': 'Sequence', 'ch_mask': [1], 'sequences': [0]}",
                 # Ramps, the cached document, and the read-out declared again before each export.
                 "shaping: 4136.0 ns post time: 4136.0 ns synchronised: 8136.0 ns",
                 "the cached document: True ChannelMask",
                 "json.dumps refuses it: Object of type",
                 "scan point 2: 154296.0 ns, shot channels ['counts']",
                 "refused: PopPMTFIFO 'count' writes to shot channel 'counts' (index 0), which the system's "
                 "readout does not declare",
                 "declared again: ['counts']"]:
        assert text in proc.stdout
