#!/usr/bin/env bash
# Refuses an #include that points upward in the layer order of MediaDeviceMessaging:
# Runtime, Data, Network, Security, Wire, DeviceModel, then the subsystems above them
# (Connections, Hub, Registry, Streaming, Recording, Storage), which may include each other;
# Connections, the lowest of them, includes none of the others.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LIB="$ROOT/MediaDeviceMessaging"
order=(Runtime Data Network Security Wire DeviceModel)
upper=(Connections Hub Registry Streaming Recording Storage)
status=0
for i in "${!order[@]}"; do
  folder=${order[$i]}
  [ -d "$LIB/$folder" ] || continue
  forbidden=("${order[@]:$((i + 1))}" "${upper[@]}")
  pattern=$(IFS='|'; echo "${forbidden[*]}")
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($pattern)/" "$LIB/$folder" \
           --include='*.h' --include='*.cpp' --include='*.c' 2>/dev/null)
  if [ -n "$hits" ]; then
    if [ "$i" -eq 0 ]; then
      echo "$folder includes no other folder of the library:" >&2
    else
      echo "$folder may include only the folders before it (${order[*]:0:$i}):" >&2
    fi
    echo "${hits//$ROOT\//}" >&2
    status=1
  fi
done
# Connections is the lowest of the subsystems: it includes none of the others, in any form.
hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+[\"<](\.\./)*(Hub|Registry|Streaming|Recording|Storage)/" \
         "$LIB/Connections" --include='*.h' --include='*.cpp' 2>/dev/null)
if [ -n "$hits" ]; then
  echo "Connections may include only the foundation and itself:" >&2
  echo "${hits//$ROOT\//}" >&2
  status=1
fi
[ $status -eq 0 ] || echo "Upward includes refused: move the type down to its users, or the interface to its caller." >&2
exit $status
