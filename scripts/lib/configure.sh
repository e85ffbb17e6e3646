# Sourced by the build scripts. kolv_configure TREE [CMAKE ARGUMENTS...] configures TREE with
# Ninja and the project's CMake, and configures it again from a fresh cache whenever the
# arguments differ from the ones it was last configured with (object files are kept; Ninja
# rebuilds what the new flags change). Expects $root to be the project's root.
kolv_configure() {
  local tree=$1
  shift
  local args=(-S "$root" -B "$tree" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" "$@")
  local stamp="$tree/.kolv-configure-args" wanted
  wanted=$(printf '%s\n' "${args[@]}")
  if [ -f "$tree/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    return 0
  fi
  local fresh=()
  [ ! -f "$tree/CMakeCache.txt" ] || fresh=(--fresh)
  rm -f "$stamp"
  "$root/.venv/bin/cmake" "${fresh[@]}" "${args[@]}"
  printf '%s\n' "$wanted" >"$stamp"
}
