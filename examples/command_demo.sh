#!/usr/bin/env bash
# The command on the bundled descriptions, as `make demo` shows it:
#
#   examples/command_demo.sh PYTHON
#
# PYTHON is the interpreter of a venv with the package installed.  Shows what
# `check` finds in examples/layout.yaml; what `check --measure` measures of it
# and of examples/measured.yaml, building them with the demo's component
# library (examples/demo_library.py) on the stand-in upstream library, with
# their pictures in examples/out/measured/; then has `regenerate` write the
# code of examples/layout.yaml into a temporary folder (removed at the end)
# and prints that code.
set -euo pipefail
python="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cd "$root"
command=("$python" -m tessarin.core.from_yaml_gen_patch_cli)
export PYTHONPATH="$root/tests/upstream"

echo
echo "$ from-yaml-gen-patch check examples/layout.yaml"
status=0
"${command[@]}" check examples/layout.yaml || status=$?
echo "(exit status $status: 0 nothing affected, 1 something affected, 2 a description could not" \
    "be read or generated safely)"
if ((status == 2)); then
    exit 2
fi

echo
echo "$ from-yaml-gen-patch check --measure --import examples.demo_library" \
    "--picture examples/out/measured examples/layout.yaml examples/measured.yaml"
status=0
"${command[@]}" check --measure --import examples.demo_library \
    --picture examples/out/measured examples/layout.yaml examples/measured.yaml || status=$?
echo "(exit status $status: 0 nothing measured wrong, 1 something, 2 a description could not" \
    "be read, built or run, or a fault of this package)"
if ((status == 2)); then
    exit 2
fi

echo
echo "$ from-yaml-gen-patch regenerate --output-dir $out examples/layout.yaml"
"${command[@]}" regenerate --output-dir "$out" examples/layout.yaml
for file in "$out"/*.py; do
    echo
    echo "--- $(basename "$file"), the code with the patch in effect:"
    cat "$file"
    # The generator's text has no final newline.
    echo
done
