"""Installs the package into the running interpreter as an editable distribution.

Usage: python toolchain/develop.py BUILD_DIR

CMake builds the extension module into BUILD_DIR. This script writes the
distribution's metadata (a .dist-info folder made from pyproject.toml) into the
interpreter's site-packages, next to a .pth file that puts BUILD_DIR on sys.path. The
interpreter then imports the package from the build tree, so every rebuild is seen at
once, and importlib.metadata finds the distribution and its version. pip lists it as an
editable install, and `pip uninstall velmarin-sequence-generator` removes it.

Files are rewritten only when their content changes; running it again costs nothing.
"""

import json
import pathlib
import subprocess
import sys
import sysconfig
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def metadata_text(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    for requirement in project.get("dependencies", []):
        lines.append(f"Requires-Dist: {requirement}")
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        for requirement in requirements:
            lines.append(f'Requires-Dist: {requirement}; extra == "{extra}"')
    return "\n".join(lines) + "\n"


def write_if_changed(path: pathlib.Path, text: str) -> None:
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main() -> None:
    build_dir = pathlib.Path(sys.argv[1]).resolve()
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    name, version = project["name"], project["version"]
    stem = name.replace("-", "_")
    site = pathlib.Path(sysconfig.get_paths()["purelib"])
    dist_info = site / f"{stem}-{version}.dist-info"
    pth = site / f"__editable__.{stem}-{version}.pth"

    # Another installation of the distribution (a regular install, another version)
    # would shadow the build tree: remove it through pip first.
    if any(path != dist_info for path in site.glob(f"{stem}-*.dist-info")):
        subprocess.run([sys.executable, "-m", "pip", "uninstall", "-y", "-q", name], check=True)

    dist_info.mkdir(exist_ok=True)
    files = {
        "METADATA": metadata_text(project),
        "INSTALLER": "make\n",
        "direct_url.json": json.dumps({"url": ROOT.as_uri(), "dir_info": {"editable": True}}) + "\n",
    }
    for file_name, text in files.items():
        write_if_changed(dist_info / file_name, text)
    write_if_changed(pth, f"{build_dir}\n")
    record = [f"{pth.name},,"] + [f"{dist_info.name}/{f},," for f in [*files, "RECORD"]]
    write_if_changed(dist_info / "RECORD", "\n".join(record) + "\n")


if __name__ == "__main__":
    main()
