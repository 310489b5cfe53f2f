#!/usr/bin/env bash
# -DMPT_SIMPC=OFF: configuring asks for nothing but the compiler, binutils
# and CMake.  Every other package the full build looks for is made
# unfindable; the configure step must still succeed and offer the DOS
# programs and dist, and no simpc.
set -euo pipefail
src=${1:?usage: dos_only_configure.sh SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$src" -B "$tmp" -DMPT_SIMPC=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON >"$tmp/log" 2>&1 || { cat "$tmp/log"; echo "configure failed"; exit 1; }
cmake --build "$tmp" --target help >"$tmp/targets"
for t in kvorta fwload dovikx dist; do
    grep -qE "^\.\.\. $t( |$)" "$tmp/targets" || { echo "no target $t"; cat "$tmp/targets"; exit 1; }
done
if grep -qE '^\.\.\. (simpc|e2e_tests)( |$)' "$tmp/targets"; then
    echo "simpc or the tests configured with MPT_SIMPC=OFF"
    exit 1
fi
echo "MPT_SIMPC=OFF configures with the compiler, binutils and CMake alone"
