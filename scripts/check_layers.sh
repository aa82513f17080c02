#!/usr/bin/env bash
# Refuses an #include that points upward in the layer order of MediaDeviceMessaging, written in
# any form ("X/..", <X/..>, "../X/..", "MediaDeviceMessaging/X/.."). The order and the folders held
# to it ("on") come from MediaDeviceMessaging/Layers.txt, which the build reads too. The library
# never includes the web extensions (Utilities/), the program (VUZ_ServerProgram/) or the test
# support; those may include every folder of the library.
#   --all   checks every folder as if all were on (what is left to cut)
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LIB="$ROOT/MediaDeviceMessaging"
all=0
case "${1:-}" in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

order=()
enforced=()
while read -r folder state rest; do
  case "$folder" in ''|'#'*) continue ;; esac
  if [ -n "$rest" ] || { [ "$state" != on ] && [ "$state" != off ]; }; then
    echo "MediaDeviceMessaging/Layers.txt: cannot read \"$folder $state $rest\"" >&2
    exit 2
  fi
  order+=("$folder")
  if [ "$state" = on ] || [ $all -eq 1 ]; then enforced+=("$folder"); fi
done < "$LIB/Layers.txt"

# The folders above the library, as they are included from it.
outside=(ServerAdminWebExtension UserAreaWebExtension ONVIFWebExtension Utilities VUZ_ServerProgram
  Support tests)
outside_headers=$(cd "$ROOT" && find VUZ_ServerProgram -maxdepth 1 -name '*.h' -printf '%f\n' | paste -sd'|')

# Matches an include of one of the folders in $1 (a|b|c), in every form.
include_of() {
  echo "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./)*(MediaDeviceMessaging/)?($1)/"
}

sources() {
  grep -rnE "$2" "$1" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
    --include='*.inl' 2>/dev/null
}

status=0
for i in "${!order[@]}"; do
  folder=${order[$i]}
  [ -d "$LIB/$folder" ] || continue
  forbidden=("${outside[@]}")
  on=0
  for f in "${enforced[@]}"; do [ "$f" = "$folder" ] && on=1; done
  [ $on -eq 1 ] && forbidden+=("${order[@]:$((i + 1))}")
  pattern=$(IFS='|'; echo "${forbidden[*]}")
  hits=$(sources "$LIB/$folder" "$(include_of "$pattern")")
  if [ -n "$outside_headers" ]; then
    more=$(sources "$LIB/$folder" "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($outside_headers)[\">]")
    [ -n "$more" ] && hits+=${hits:+$'\n'}$more
  fi
  if [ -n "$hits" ]; then
    if [ $on -eq 0 ]; then
      echo "$folder includes the program, an extension or the tests:" >&2
    elif [ "$i" -eq 0 ]; then
      echo "$folder includes no other folder:" >&2
    else
      echo "$folder may include only the folders before it (${order[*]:0:$i}):" >&2
    fi
    echo "${hits//$ROOT\//}" >&2
    status=1
  fi
done

# The web extensions may use the whole library, not the program.
program="VUZ_ServerProgram/|Support/|tests/"
[ -n "$outside_headers" ] && program+="|($outside_headers)[\">]"
hits=$(sources "$ROOT/Utilities" "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./)*($program)")
if [ -n "$hits" ]; then
  echo "Utilities includes the program or the tests:" >&2
  echo "${hits//$ROOT\//}" >&2
  status=1
fi

[ $status -eq 0 ] || echo "Upward includes refused: move the type down to its users, or the interface to its caller." >&2
exit $status
