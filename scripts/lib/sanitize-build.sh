# Sourced by scripts/test and scripts/fuzz: build-asan/, the one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer, in which both the test suite and the
# libFuzzer targets are built (clang builds it in half the time gcc takes).
#   configure_sanitize_build ROOT   prints the build folder
configure_sanitize_build() {
  local root="$1"
  local build="$root/build-asan"
  # A compiler is chosen once per build folder; one configured before with another keeps it.
  if [ -f "$build/CMakeCache.txt" ] &&
      ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
    echo "build-asan/ was configured with another compiler than clang++: configuring it anew" >&2
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQOR_SANITIZE=ON -DQOR_FUZZ=ON \
    -DQOR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  echo "$build"
}
