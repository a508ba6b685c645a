"""Benchmarks of the sequence generator; run with `make bench`. Reports figures only."""

import statistics
import subprocess
import sys
import time


def import_time(repeats: int = 5) -> float:
    """Wall time of a first package import in a fresh interpreter, in milliseconds."""
    code = "import time; t = time.perf_counter(); import velmarin_sequence_generator; print(time.perf_counter() - t)"
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
            for _ in range(repeats)]
    return statistics.median(runs) * 1e3


def main() -> None:
    t0 = time.perf_counter()
    print(f"package import: {import_time():.1f} ms (median of 5 fresh interpreters)")
    print(f"total bench time: {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
