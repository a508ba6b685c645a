"""Give a wheel built here the manylinux platform tag of the glibc its extension module is built for.

scikit-build-core tags a wheel `linux_<arch>`, which says nothing of the C library. The
module is built against the glibc named in toolchain/zig.cmake; the wheel is retagged
`manylinux_<major>_<minor>_<arch>` for it (the original file is replaced), after checking
in the built file that no GLIBC_ symbol version it references is newer.

Usage: python toolchain/tag_wheel.py WHEEL
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


def version(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def glibc_floor() -> tuple[int, ...]:
    toolchain = (Path(__file__).parent / "zig.cmake").read_text()
    return version(re.search(r"^set\(VSG_GLIBC_FLOOR ([\d.]+)\)", toolchain, re.M).group(1))


def glibc_needed(module: Path) -> tuple[int, ...]:
    out = subprocess.run(["readelf", "--dyn-syms", "--wide", str(module)], capture_output=True, text=True,
                         check=True).stdout
    return max(version(v) for v in re.findall(r"@GLIBC_(\d+(?:\.\d+)+)", out))


def main(wheel: Path) -> None:
    linux_tag = re.search(r"-linux_(\w+)\.whl$", wheel.name)
    if not linux_tag:
        sys.exit(f"{wheel.name}: expected a wheel tagged linux_<arch>")
    floor = glibc_floor()
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as archive:
        for name in (name for name in archive.namelist() if name.endswith(".so")):
            needed = glibc_needed(Path(archive.extract(name, tmp)))
            if needed > floor:
                sys.exit(f"{name} needs glibc {'.'.join(map(str, needed))}, newer than {'.'.join(map(str, floor))}")
    platform_tag = f"manylinux_{floor[0]}_{floor[1]}_{linux_tag.group(1)}"
    subprocess.run([sys.executable, "-m", "wheel", "tags", "--remove", "--platform-tag", platform_tag, str(wheel)],
                   check=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
