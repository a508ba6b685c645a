"""A failure inside the C++ code reaches the script as the Python error of its kind: an
allocation that fails is a MemoryError, whichever way the call entered the C++ code (a C
method, a C slot, pybind11's dispatch)."""

import pytest

# Runs in a fresh interpreter. Every allocation of 128 KiB or more gets a mapping of its
# own (a fixed threshold, which glibc would otherwise move up after a large free), so the
# address-space limit set after the arguments are made decides exactly which of the
# large arrays fit: the interpreter's copies of the arguments fit in the room left, the
# C++ array of the same length does not.
SNIPPET = """
import resource
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Freq
from velmarin_sequence_generator.utils.utils import singleton

def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

n = 4_000_000
args = (0,) * n
cache = hw.DDSHardware(slots=[])._conversion_cache

class Once:
    def __init__(self, *args):
        pass

access = singleton(Once)  # its __call__ goes through pybind11's dispatch
call = {calls}
resource.setrlimit(resource.RLIMIT_AS, (mapped() + {room} * n, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    call()
except BaseException as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("calls, room", [
    # A method of the conversion cache (a C method): its array of n + 1 pointers.
    ("lambda: cache.get(*args)", 4),
    # A parameter's initialiser (a C slot) with a keyword after n positional arguments:
    # the interpreter's two copies fit (16 bytes per argument), the C++ array of the
    # whole call does not (another 8).
    ("lambda: Freq(*args, unit=Units.MHz)", 20),
    # A method called through pybind11's dispatch: its vector of n argument handles
    # (another 8 bytes per argument after the interpreter's tuple) ...
    ("lambda: access(*args)", 20),
    # ... or, with less room, the tuple of its *args, which pybind11 reports as a C++ error
    # after the interpreter's MemoryError.
    ("lambda: access(*args)", 12),
], ids=["cache-method", "initialiser-slot", "dispatch-vector", "dispatch-args-tuple"])
def test_a_failed_allocation_is_a_memory_error(run_snippet, calls, room):
    result = run_snippet(SNIPPET.format(calls=calls, room=room), check=False, env={"MALLOC_MMAP_THRESHOLD_": "131072"})
    assert (result.returncode, result.stdout.strip()) == (0, "MemoryError"), result.stderr
