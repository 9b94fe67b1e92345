#!/usr/bin/env bash
# Every include of ours points down the layers: a folder may include only the
# folders listed for it. Prints each offending line and fails when there is one.
set -euo pipefail
src="${1:?usage: check_layers.sh SRC_DIR}"
cd "$src"

allowed() {  # folder -> folders it may include (besides itself)
  case "$1" in
    errors)   echo "" ;;
    utils)    echo "errors" ;;
    core)     echo "errors utils" ;;
    Castwell) echo "errors utils core" ;;
    badge)    echo "errors utils core" ;;
    Email)    echo "errors utils core badge" ;;
    RequestDatabase) echo "errors utils core Email" ;;
    api)      echo "errors utils core Castwell badge Email RequestDatabase" ;;
    server)   echo "errors utils core api" ;;
    startup)  echo "errors utils core Castwell badge Email RequestDatabase api server" ;;
    *)        echo "UNKNOWN" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  folder=${file#./}; folder=${folder%%/*}
  [ "$folder" = "main.cpp" ] && continue
  ok=$(allowed "$folder")
  if [ "$ok" = "UNKNOWN" ]; then
    echo "$file: folder '$folder' has no place in the layers"; status=1; continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$line")
    [ "$target" = "$folder" ] && continue
    case " $ok " in *" $target "*) ;; *) echo "$file: $line"; status=1 ;; esac
  done < <(grep -E '^#include "[^"]+/' "$file" || true)
done < <(find . -name '*.cpp' -print0 -o -name '*.hpp' -print0)
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
