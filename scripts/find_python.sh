#!/usr/bin/env bash
# Finds a CPython interpreter and prints its path (sys.executable), its
# version as MAJOR.MINOR and its full version (MAJOR.MINOR.MICRO and any
# release level), on one line:
#
#   scripts/find_python.sh 3.13          # or python3.13, or /path/to/python
#
# A version or a command name is run from PATH; when that fails, it is run
# as pyenv's version of that number (pyenv installs every version but selects
# only some: a bare python3.13 then fails where PYENV_VERSION=3.13 runs it).
# A name that carries a version must give that version. Prints nothing and
# exits 1 when no such interpreter runs.
set -uo pipefail
name="${1:?usage: $0 VERSION|COMMAND|PATH}"
case "$name" in
3.*) name="python$name" ;;
esac
wanted=""
if [[ "$(basename "$name")" =~ ^python(3\.[0-9]+)$ ]]; then
    wanted="${BASH_REMATCH[1]}"
fi
query='import sys; print(sys.executable, "%d.%d" % sys.version_info[:2], sys.version.split()[0])'
found="$("$name" -c "$query" 2>/dev/null)" ||
    { [[ -n "$wanted" ]] && found="$(PYENV_VERSION="$wanted" "$name" -c "$query" 2>/dev/null)"; } ||
    exit 1
read -r _ minor _ <<<"$found"
if [[ -n "$wanted" && "$minor" != "$wanted" ]]; then
    echo "error: $1 runs Python $minor, not $wanted" >&2
    exit 1
fi
echo "$found"
