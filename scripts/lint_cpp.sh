#!/usr/bin/env bash
# Lints the extension module's C++ sources: clang-format must leave core/
# unchanged and clang-tidy (configured by .clang-tidy) must find nothing.
#
#   scripts/lint_cpp.sh VENV_PYTHON     or     VENV_PYTHON=... scripts/lint_cpp.sh
#
# VENV_PYTHON is the Python 3.12 of a virtual environment. The pinned
# clang-tidy and clang-format wheels are installed into it from the package
# index when they are missing, CMake writes the compile commands into
# build/lint, and every source is checked. Exits non-zero on any finding.
set -euo pipefail

# The pinned releases: a newer clang-tidy brings new checks and a newer
# clang-format may lay code out differently, so both move only on purpose.
CLANG_TIDY_VERSION=23.1.7
CLANG_FORMAT_VERSION=23.1.5

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${1:-${VENV_PYTHON:-}}"
if [[ -z "$python" ]]; then
    echo "usage: $0 VENV_PYTHON (or set VENV_PYTHON): the python of a virtual environment" >&2
    exit 2
fi
# An absolute path, for CMake too; the venv's link is kept, not resolved.
if [[ "$python" == */* ]]; then
    python="$(cd "$(dirname "$python")" && pwd)/$(basename "$python")"
else
    given="$python"
    python="$(command -v "$given")" || {
        echo "error: no interpreter named $given on PATH" >&2
        exit 2
    }
fi
if ! "$python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
    echo "error: $python is not the interpreter of a virtual environment" >&2
    exit 2
fi
if ! "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    echo "error: $python is not Python 3.12, which the module is built for" >&2
    exit 2
fi
bin_dir="$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')"

# Version of an installed distribution in the venv, empty when it is absent.
installed_version() {
    "$python" -c 'import importlib.metadata as m, sys
try:
    print(m.version(sys.argv[1]))
except m.PackageNotFoundError:
    pass' "$1"
}

wanted=()
[[ "$(installed_version clang-tidy)" == "$CLANG_TIDY_VERSION" ]] ||
    wanted+=("clang-tidy==$CLANG_TIDY_VERSION")
[[ "$(installed_version clang-format)" == "$CLANG_FORMAT_VERSION" ]] ||
    wanted+=("clang-format==$CLANG_FORMAT_VERSION")
if ((${#wanted[@]} > 0)); then
    echo "installing ${wanted[*]} into $bin_dir"
    "$python" -m pip install --quiet "${wanted[@]}"
fi
clang_tidy="$bin_dir/clang-tidy"
clang_format="$bin_dir/clang-format"

shopt -s nullglob
sources=("$root"/core/*.cpp)
headers=("$root"/core/*.hpp)
if ((${#sources[@]} == 0)); then
    echo "error: no C++ sources in $root/core" >&2
    exit 1
fi

# A formatting finding fails the run too, after clang-tidy has had its say.
echo "clang-format $CLANG_FORMAT_VERSION: ${#sources[@]} sources, ${#headers[@]} headers"
failed=0
"$clang_format" --dry-run -Werror "${sources[@]}" "${headers[@]}" || failed=1

# The compile commands of the module as the wheel builds it (Release), for
# the venv's interpreter and headers. Configuring is enough: nothing is built.
if ! command -v cmake >/dev/null; then
    echo "error: cmake is not on PATH" >&2
    exit 1
fi
build_dir="$root/build/lint"
mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$python" \
    >"$build_dir/configure.log" 2>&1 || {
    cat "$build_dir/configure.log" >&2
    echo "error: CMake could not configure $build_dir" >&2
    exit 1
}

# One clang-tidy per source, as many at once as there are processors. Each
# job leaves its report and its exit status in a file; the reports are printed
# whole, in source order, and any finding (or a missing status) fails the run.
parallel="$(nproc 2>/dev/null || echo 2)"
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
echo "clang-tidy $CLANG_TIDY_VERSION: ${#sources[@]} sources, up to $parallel at a time"
for index in "${!sources[@]}"; do
    while (($(jobs -rp | wc -l) >= parallel)); do
        wait -n || true
    done
    (
        status=0
        "$clang_tidy" -p "$build_dir" --config-file="$root/.clang-tidy" --quiet \
            "${sources[$index]}" >"$reports/$index.out" 2>&1 || status=$?
        echo "$status" >"$reports/$index.status"
    ) &
done
wait
for index in "${!sources[@]}"; do
    cat "$reports/$index.out"
    if [[ "$(cat "$reports/$index.status" 2>/dev/null)" != 0 ]]; then
        echo "clang-tidy failed on ${sources[$index]#"$root"/}" >&2
        failed=1
    fi
done
if ((failed)); then
    echo "C++ lint failed" >&2
    exit 1
fi
echo "C++ lint clean"
