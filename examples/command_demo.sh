#!/usr/bin/env bash
# The command on the bundled description, as `make demo` shows it:
#
#   examples/command_demo.sh PYTHON
#
# PYTHON is the interpreter of a venv with the package installed.  Shows what
# `check` finds in examples/layout.yaml, then has `regenerate` write its code
# into a temporary folder (removed at the end) through the stand-in upstream
# library, and prints that code.
set -euo pipefail
python="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cd "$root"
command=("$python" -m tessarin.core.from_yaml_gen_patch_cli)

echo
echo "$ from-yaml-gen-patch check examples/layout.yaml"
status=0
"${command[@]}" check examples/layout.yaml || status=$?
echo "(exit status $status: 0 nothing affected, 1 something affected, 2 not readable)"
if ((status == 2)); then
    exit 2
fi

echo
echo "$ from-yaml-gen-patch regenerate --output-dir $out examples/layout.yaml"
PYTHONPATH="$root/tests/upstream" "${command[@]}" regenerate --output-dir "$out" examples/layout.yaml
for file in "$out"/*.py; do
    echo
    echo "--- $(basename "$file"), the code with the patch in effect:"
    cat "$file"
done
