"""Give a wheel built here the manylinux platform tag of the glibc its extension module needs.

scikit-build-core tags a wheel `linux_<arch>`, which says nothing of the C library. The
glibc a module needs is the newest GLIBC_ symbol version it references; the wheel is
retagged `manylinux_<major>_<minor>_<arch>` for it (the original file is replaced).

Usage: python toolchain/tag_wheel.py WHEEL
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


def glibc_needed(module: Path) -> tuple[int, ...]:
    out = subprocess.run(["readelf", "--dyn-syms", "--wide", str(module)], capture_output=True, text=True,
                         check=True).stdout
    versions = re.findall(r"@GLIBC_(\d+(?:\.\d+)+)", out)
    if not versions:
        sys.exit(f"{module.name} references no glibc symbol version")
    return max(tuple(int(part) for part in v.split(".")) for v in versions)


def main(wheel: Path) -> None:
    linux_tag = re.search(r"-linux_(\w+)\.whl$", wheel.name)
    if not linux_tag:
        sys.exit(f"{wheel.name}: expected a wheel tagged linux_<arch>")
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as archive:
        modules = [name for name in archive.namelist() if name.endswith(".so")]
        needed = max(glibc_needed(Path(archive.extract(name, tmp))) for name in modules)
    platform_tag = f"manylinux_{needed[0]}_{needed[1]}_{linux_tag.group(1)}"
    subprocess.run([sys.executable, "-m", "wheel", "tags", "--remove", "--platform-tag", platform_tag, str(wheel)],
                   check=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
