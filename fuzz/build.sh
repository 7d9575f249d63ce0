#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/out/ with Debian's clang,
# AddressSanitizer and UndefinedBehaviorSanitizer. The build is the project's
# own CMake build (-DLS_FUZZ=ON, fuzz/CMakeLists.txt): every target links the
# same layer libraries as the programs, from the same lists of files, so it
# cannot drift from the real build.
# Usage: fuzz/build.sh [target ...]   (no arguments: every target)
# FUZZ_JOBS sets the parallel jobs (default 4: the machine is shared).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out="$here/out"
build="$out/build"
all=(codec_fuzz http_request_fuzz)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  case " ${all[*]} " in
    *" $t "*) ;;
    *) echo "fuzz/build.sh: unknown target '$t' (one of: ${all[*]})" >&2; exit 2 ;;
  esac
done

mkdir -p "$out"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DLS_FUZZ=ON -DLS_SANITIZE=address,undefined \
  -DLS_BUILD_TESTS=OFF -DLS_BUILD_BENCH=OFF >/dev/null
for t in "${targets[@]}"; do
  echo "fuzz: building $t"
  cmake --build "$build" -j"${FUZZ_JOBS:-4}" --target "$t"
  cp "$build/fuzz/$t" "$out/$t"
done
