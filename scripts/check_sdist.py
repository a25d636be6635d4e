"""Checks that the source distribution holds the project's own files only.

    python scripts/check_sdist.py DIST_DIR

The one sdist in DIST_DIR must hold what a build from it needs, and nothing
that a build, a test run or a venv leaves in a used checkout: no folder of a
venv, build tree or dist, and no compiled object, extension or archive.  In a
git checkout, every file in it (besides the generated PKG-INFO) must be one
that git tracks, so that an untracked stray file is caught too.
"""

from __future__ import annotations

import subprocess
import sys
import tarfile
from pathlib import Path, PurePosixPath

ROOT = Path(__file__).resolve().parent.parent
NEEDED = {"pyproject.toml", "CMakeLists.txt", "README.md", "core/module.cpp", "core/py.typed"}
BUILT_SUFFIXES = {".so", ".o", ".a", ".whl", ".pyc"}
BUILT_FOLDERS = ("build", "dist", "__pycache__")


def tracked_files() -> set[str] | None:
    """The files git tracks in this checkout, or None outside a git checkout."""
    try:
        listing = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, check=True
        )
    except (OSError, subprocess.CalledProcessError):
        return None
    return {name for name in listing.stdout.decode().split("\0") if name}


def built(name: str) -> bool:
    path = PurePosixPath(name)
    top = path.parts[0]
    return (
        path.suffix in BUILT_SUFFIXES
        or top.startswith(".venv")
        or top in BUILT_FOLDERS
        or "__pycache__" in path.parts
    )


def main(dist_dir: str) -> int:
    sdists = sorted(Path(dist_dir).glob("*.tar.gz"))
    if len(sdists) != 1:
        print(f"expected one sdist in {dist_dir}, found {[s.name for s in sdists]}")
        return 1
    with tarfile.open(sdists[0]) as sdist:
        members = [m.name for m in sdist.getmembers() if m.isfile()]
    # Every member lies under the one top folder NAME-VERSION/.
    names = {str(PurePosixPath(*PurePosixPath(m).parts[1:])) for m in members}
    names.discard("PKG-INFO")
    problems = []
    if missing := sorted(NEEDED - names):
        problems.append(f"missing: {missing}")
    if stray := sorted(n for n in names if built(n)):
        problems.append(f"built or installed files: {stray}")
    tracked = tracked_files()
    if tracked is not None and (untracked := sorted(names - tracked)):
        problems.append(f"files git does not track: {untracked}")
    size = sdists[0].stat().st_size
    if problems:
        print(f"{sdists[0].name}: holds more or less than the project's own files")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"{sdists[0].name}: {len(names)} files, {size} bytes, the project's own files only")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
