#!/usr/bin/env bash
# Checks the built distributions in DIST_DIR, as `make check-package` runs it:
#
#   scripts/check_package.sh TOOLS_PYTHON DIST_DIR VERSION...
#
# TOOLS_PYTHON is the interpreter of a venv holding the package group
# (auditwheel, check-wheel-contents). DIST_DIR must hold one sdist and, for
# each VERSION (3.11, ...), one wheel for that interpreter, tagged
# manylinux_2_17 (it runs on glibc 2.17 and later). Each wheel passes
# check-wheel-contents and scripts/check_wheel.py, installs into a fresh venv
# of its interpreter and works there as the README's example shows, its
# command included (scripts/check_installed.py), and its stub matches its
# module (stubtest).
# The sdist installs into a fresh venv of TOOLS_PYTHON's interpreter, which
# builds it from source, and works there too. Stops at the first failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# < 3)); then
    echo "usage: $0 TOOLS_PYTHON DIST_DIR VERSION..." >&2
    exit 2
fi
tools="$1"
dist="$(cd "$2" && pwd)"
shift 2
tools_bin="$(dirname "$tools")"
work="$root/build/package-check"
rm -rf "$work"
mkdir -p "$work"
platform="manylinux_2_17_$(uname -m)"

# The one file in DIST_DIR that matches PATTERN, or an error.
one() {
    local matches=("$dist"/$1)
    if ((${#matches[@]} != 1)) || [[ ! -e "${matches[0]}" ]]; then
        echo "error: expected one $1 in $dist, found: $(ls "$dist")" >&2
        return 1
    fi
    echo "${matches[0]}"
}

# A fresh venv of INTERPRETER in DIR, with FILE installed and checked as a
# user would use it; run from /tmp, so that nothing of the checkout is on the
# path.  The stand-in upstream library the check uses needs pydantic for its
# record (what the demo group adds); FILE brings its own dependency, PyYAML.
install_and_use() {
    local interpreter="$1" dir="$2" file="$3"
    "$interpreter" -m venv "$dir"
    "$dir/bin/python" -m pip install --quiet --upgrade pip
    # pydantic for the stand-in's Placement, which validates as the library's does.
    "$dir/bin/python" -m pip install --quiet "$file" "pydantic>=2.6"
    (cd /tmp && "$dir/bin/python" "$root/scripts/check_installed.py" "$root/tests/upstream")
}

sdist="$(one '*.tar.gz')"
wheels=()
for version in "$@"; do
    tag="cp${version/./}"
    wheel="$(one "*-$tag-$tag-*.whl")"
    if [[ "$(basename "$wheel")" != *"$platform"* ]]; then
        echo "error: $(basename "$wheel") is not tagged $platform: it no longer runs" \
            "on glibc 2.17 (manylinux2014)" >&2
        exit 1
    fi
    wheels+=("$wheel")
done
ls -l "$dist"
"$tools_bin/check-wheel-contents" "${wheels[@]}"

for index in "${!wheels[@]}"; do
    version="${*:index+1:1}"
    wheel="${wheels[$index]}"
    echo
    echo "--- $(basename "$wheel")"
    "$tools" -m auditwheel show "$wheel"
    found="$("$root/scripts/find_python.sh" "$version")" || {
        echo "error: no Python $version found (on PATH or as pyenv's $version)" >&2
        exit 1
    }
    venv="$work/wheel-$version"
    install_and_use "${found%% *}" "$venv" "$wheel"
    "$venv/bin/python" "$root/scripts/check_wheel.py" "$wheel"
    # The installed stub against the installed module.
    "$venv/bin/python" -m pip install --quiet "mypy>=1.10"
    (cd /tmp && MYPYPATH="$root/tests/upstream" "$venv/bin/python" -m mypy.stubtest \
        tessarin.core.from_yaml_gen_patch)
done

echo
echo "--- $(basename "$sdist")"
install_and_use "$tools" "$work/sdist" "$sdist"
echo
echo "package checks passed: $(basename "$sdist") and ${#wheels[@]} wheels"
