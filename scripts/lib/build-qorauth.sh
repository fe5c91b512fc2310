# Sourced by scripts/run, scripts/demo and scripts/run-service: configures build/ and brings
# qorauth (or TARGET) up to date.
#   build_qorauth ROOT NAME [TARGET]   NAME prefixes what it says ("run", "demo")
# On a terminal a build with work to do says so and shows the build's own progress on standard
# error; elsewhere the build is quiet unless it fails. Standard output stays qorauth's.
build_qorauth() {
  local root="$1" name="$2" target="${3:-qorauth}" log status=0
  local build="$root/build"
  local terminal=false
  if [ -t 2 ]; then terminal=true; fi
  if $terminal && [ ! -x "$build/host/qorauth" ]; then
    echo "$name: building $target in build/ (about half a minute the first time)" >&2
  fi
  log="$(mktemp)"
  if ! cmake -S "$root" -B "$build" -G Ninja >"$log" 2>&1; then
    cat "$log" >&2; rm -f "$log"
    echo "$name: configuring the build failed" >&2
    return 1
  fi
  if $terminal; then
    # Ninja's own progress line, drawn on the terminal; nothing at all when there is no work.
    if ! cmake --build "$build" --target "$target" -- -n 2>/dev/null | grep -q '^ninja: no work to do'; then
      cmake --build "$build" --target "$target" >&2 || status=$?
    fi
  else
    cmake --build "$build" --target "$target" >"$log" 2>&1 || { status=$?; cat "$log" >&2; }
  fi
  rm -f "$log"
  if [ "$status" -ne 0 ]; then echo "$name: the build failed" >&2; return 1; fi
}
