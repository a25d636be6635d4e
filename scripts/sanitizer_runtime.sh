#!/usr/bin/env bash
# Prints the path of the AddressSanitizer runtime of the C++ compiler given as
# $1 (default c++), for LD_PRELOAD, or says what to install when the compiler
# has none (.ci/run installs it in its set-up step).
set -euo pipefail
cxx=${1:-c++}
path=$("$cxx" -print-file-name=libasan.so)
if [[ $path == /* && -e $path ]]; then
    realpath "$path"
else
    echo "error: $cxx has no AddressSanitizer runtime; install it" \
        "(on Debian: apt-get install libasan8 libubsan1)" >&2
    exit 1
fi
