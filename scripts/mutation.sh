#!/usr/bin/env bash
# Mutation run over core/: which changed lines of the C++ sources does the
# test suite let through?  Finds gaps in the tests; it is not a score to chase.
#
#   scripts/mutation.sh [WORK_DIR [MUTANTS_PER_FILE [SEED]]]
#
# Defaults: /tmp/mutation, 30 mutants per file, seed 1.  Everything happens in
# WORK_DIR, never in this checkout: one throwaway clone of the committed tree
# per source file, each with its own CMake build, so that the files run side
# by side.  The pattern-based mutator (universalmutator) and the test tools are
# installed from the package index into WORK_DIR/venv.  For each file a random
# sample of its mutants is built and run against the suite without the leak
# tests (the fuzz tests on their fixed-seed `ci` profile); a mutant that does
# not build counts as killed and is listed in stillborn.txt.  The survivors
# of each file end up in WORK_DIR/<file>/notkilled.txt, the mutants themselves
# in WORK_DIR/<file>/mutants/, and WORK_DIR/summary.txt gives the counts.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp/mutation}"
per_file="${2:-30}"
seed="${3:-1}"
# The interpreter as the Makefile finds it (PYTHON, default 3.12).
python="$("$root/scripts/find_python.sh" "${PYTHON:-3.12}")" || {
    echo "error: no Python ${PYTHON:-3.12} found" >&2
    exit 2
}
python="${python%% *}"

mkdir -p "$work"
work="$(cd "$work" && pwd)"
case "$work" in
"$root" | "$root"/*)
    echo "error: WORK_DIR must lie outside the checkout" >&2
    exit 2
    ;;
esac

if [[ ! -x "$work/venv/bin/python" ]]; then
    "$python" -m venv "$work/venv"
    "$work/venv/bin/python" -m pip install --quiet universalmutator cmake ninja \
        "pytest>=8" "hypothesis>=6.100"
fi
venv="$work/venv"

# Runs one file's sample in its own clone; called in the background per file.
run_file() {
    local source="$1" stem tree
    stem="$(basename "$source" .cpp)"
    tree="$work/$stem"
    rm -rf "$tree"
    git clone --quiet "$root" "$tree"
    cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$venv/bin/python" >"$tree/cmake.log"
    cmake --build "$tree/build" >>"$tree/cmake.log"
    mkdir -p "$tree/site/tessarin/core"
    ln -s "$tree"/build/from_yaml_gen_patch*.so "$tree/site/tessarin/core/"

    cat >"$tree/test_mutant.sh" <<EOF
#!/usr/bin/env bash
cd "$tree"
if ! cmake --build build >build.log 2>&1; then
    md5sum "core/$stem.cpp" >>stillborn.txt
    exit 1
fi
HYPOTHESIS_PROFILE=ci PYTHONPATH="$tree/site" "$venv/bin/python" -m pytest -x -q \\
    -p no:cacheprovider tests --ignore tests/test_leaks.py >test.log 2>&1
EOF
    chmod +x "$tree/test_mutant.sh"

    (
        cd "$tree"
        mkdir -p mutants
        "$venv/bin/mutate" "core/$stem.cpp" cpp --noCheck --mutantDir mutants >mutate.log 2>&1
        ls mutants | shuf -n "$per_file" --random-source=<(yes "$seed") >sample.txt || true
        "$venv/bin/analyze_mutants" "core/$stem.cpp" ./test_mutant.sh --mutantDir mutants \
            --fromFile sample.txt --timeout 300 >analyze.log 2>&1 || true
        git checkout --quiet -- "core/$stem.cpp"
    )
}

for source in "$root"/core/*.cpp; do
    run_file "$source" &
done
wait

{
    for source in "$root"/core/*.cpp; do
        stem="$(basename "$source" .cpp)"
        tree="$work/$stem"
        printf '%-12s sampled %3d  survived %3d  did not build %3d\n' "$stem" \
            "$(wc -l <"$tree/sample.txt")" "$(wc -l <"$tree/notkilled.txt" 2>/dev/null || echo 0)" \
            "$(wc -l <"$tree/stillborn.txt" 2>/dev/null || echo 0)"
    done
} | tee "$work/summary.txt"
