#!/usr/bin/env bash
# Lints the extension module's C++ sources: clang-format must leave core/
# unchanged and clang-tidy (configured by .clang-tidy) must find nothing.
#
#   scripts/lint_cpp.sh VENV_PYTHON VERSION...
#
# VENV_PYTHON is the interpreter of a virtual environment that holds the
# pinned clang-format and clang-tidy and CMake (pyproject.toml's lint-cpp
# group; `make lint-cpp` installs it). For each VERSION (3.11, 3.13, ...) CMake writes the
# compile commands of the module as the wheel builds it (Release) for that
# interpreter's headers into build/lint-VERSION, and run-clang-tidy, shipped
# with clang-tidy, checks every source against them, one process per core:
# each version takes its own side of every PY_VERSION_HEX test. Exits
# non-zero on any finding.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# < 2)); then
    echo "usage: $0 VENV_PYTHON VERSION..." >&2
    exit 2
fi
python="$1"
shift
bin_dir="$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')"
for tool in clang-format clang-tidy run-clang-tidy.py cmake; do
    if [[ ! -x "$bin_dir/$tool" ]]; then
        echo "error: no $tool in $bin_dir; install the lint-cpp group there" \
            "(pip install --group lint-cpp, or make lint-cpp)" >&2
        exit 2
    fi
done

shopt -s nullglob
sources=("$root"/core/*.cpp)
headers=("$root"/core/*.hpp)
if ((${#sources[@]} == 0)); then
    echo "error: no C++ sources in $root/core" >&2
    exit 1
fi

# A formatting finding fails the run too, after clang-tidy has had its say.
echo "$("$bin_dir/clang-format" --version): ${#sources[@]} sources, ${#headers[@]} headers"
failed=0
"$bin_dir/clang-format" --dry-run -Werror "${sources[@]}" "${headers[@]}" || failed=1

for version in "$@"; do
    found="$("$root/scripts/find_python.sh" "$version")" || {
        echo "error: no Python $version found (on PATH or as pyenv's $version)" >&2
        exit 1
    }
    interpreter="${found%% *}"
    # Configuring is enough: nothing is built.
    build_dir="$root/build/lint-$version"
    mkdir -p "$build_dir"
    "$bin_dir/cmake" -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$interpreter" \
        >"$build_dir/configure.log" 2>&1 || {
        cat "$build_dir/configure.log" >&2
        echo "error: CMake could not configure $build_dir" >&2
        exit 1
    }
    echo "clang-tidy against the compile commands of Python $version: ${#sources[@]} sources"
    "$python" "$bin_dir/run-clang-tidy.py" -quiet -hide-progress -p "$build_dir" \
        -clang-tidy-binary "$bin_dir/clang-tidy" -config-file "$root/.clang-tidy" \
        "$root/core/.*\.cpp" || failed=1
done
if ((failed)); then
    echo "C++ lint failed" >&2
    exit 1
fi
echo "C++ lint clean"
