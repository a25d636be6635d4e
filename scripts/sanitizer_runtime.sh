#!/usr/bin/env bash
# Prints the path of the AddressSanitizer runtime of the C++ compiler given as
# $1 (default c++), for LD_PRELOAD.  When the compiler has no runtime, installs
# Debian's package for it (as root, with apt-get) or says what to install.
set -euo pipefail
cxx=${1:-c++}
find_runtime() {
    local path
    path=$("$cxx" -print-file-name=libasan.so)
    [[ $path == /* && -e $path ]] && realpath "$path"
}
if ! find_runtime; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        echo "installing the AddressSanitizer runtime with apt-get" >&2
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libasan8 libubsan1 >&2
        find_runtime && exit 0
    fi
    echo "error: $cxx has no AddressSanitizer runtime; install libasan8 and libubsan1" >&2
    exit 1
fi
