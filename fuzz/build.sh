#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/out/ with Debian's clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, straight from the sources each one needs.
# Usage: fuzz/build.sh [target ...]   (no arguments: every target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out="$here/out"
mkdir -p "$out"

CXX=${CXX:-clang++}
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")

# One function per target: its sources and libraries.
target_codec_fuzz() {
  "$CXX" "${flags[@]}" "$here/codec_fuzz.cpp" \
    "$root/src/licensing/codec.cpp" "$root/src/support/text.cpp" \
    -lbz2 -o "$out/codec_fuzz"
}

# The request parser and router with everything the router reaches (all
# subsystems but the service host); Boost.Beast/Asio/URL are header-only.
target_http_request_fuzz() {
  local srcs=()
  for d in support platform licensing storage server admin; do
    while IFS= read -r f; do srcs+=("$f"); done < <(find "$root/src/$d" -name '*.cpp' ! -name '*_win32.cpp' | sort)
  done
  "$CXX" "${flags[@]}" "$here/http_request_fuzz.cpp" "${srcs[@]}" \
    $(pkg-config --cflags --libs sqlite3 icu-uc icu-i18n libsystemd) \
    -lbz2 -lcrypto -lpthread -ldl -o "$out/http_request_fuzz"
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(declare -F | awk '{print $3}' | sed -n 's/^target_//p'))
fi
for t in "${targets[@]}"; do
  if ! declare -F "target_$t" >/dev/null; then
    echo "fuzz/build.sh: unknown target '$t'" >&2
    exit 2
  fi
  echo "fuzz: building $t"
  "target_$t"
done
