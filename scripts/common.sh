# Shared by scripts/run and scripts/test: install what is missing, set up the compiler cache.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parallel jobs for builds and tests; VUZ_JOBS sets fewer on a shared machine.
JOBS=${VUZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

VUZ_PACKAGES=(g++ cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev nettle-dev libgmp-dev libssl-dev iproute2 jq python3
  mobile-broadband-provider-info)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Paths are rewritten relative to the source folder so a fresh clone elsewhere hits the cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# Configures the build folder with the cmake arguments and builds it, only the targets that
# BUILD_TARGETS names when it is set.
configure_and_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  else
    cmake "$dir" "$@" >/dev/null
  fi
  local log status=0
  log=$(mktemp)
  cmake --build "$dir" -j "$JOBS" ${BUILD_TARGETS:+--target $BUILD_TARGETS} -- --quiet >"$log" 2>&1 || status=$?
  grep -v '^ninja: no work to do' "$log" || true
  # The compiler cache replays a cached unit's warnings, so a fresh build shows every one of them.
  if [ "$status" -eq 0 ] && [ -n "${VUZ_NO_WARNINGS:-}" ] && grep -q 'warning:' "$log"; then
    echo "The build printed compiler warnings: the test builds allow none." >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

# Real peers the tests run against.
VUZ_TEST_TOOLS=(gzip tar libarchive-tools pngcheck python3 curl dnsmasq-base
  openssl gnutls-bin ca-certificates ffmpeg rtmpdump socat pari-gp python3-websockets chrony
  sox mediainfo gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav chromium nodejs onvif-tools libxml2-utils nginx-light)

# npm packages at the versions a folder's package-lock.json fixes (licences in each package's
# folder), installed when one of the listed packages is missing or at another version; their
# install scripts are not run. Nothing is fetched when the locked versions are installed
# already, so a machine without network access keeps working once it has them.
# $1 the folder, $2 what goes without them, then the packages.
install_locked_npm_files() {
  local dir="$1" without="$2"
  shift 2
  install_missing nodejs jq
  # Debian's nodejs comes without npm; other builds of node bring their own.
  command -v npm >/dev/null || install_missing npm
  local package wanted installed stale=""
  for package in "$@"; do
    wanted=$(jq -r --arg p "node_modules/$package" '.packages[$p].version' "$dir/package-lock.json")
    installed=$(jq -r '.version' "$dir/node_modules/$package/package.json" 2>/dev/null || true)
    [ "$wanted" = "$installed" ] || stale=yes
  done
  if [ -n "$stale" ]; then
    echo "Installing the npm packages of ${dir#"$ROOT"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) ||
      echo "npm ci failed in $dir: $without" >&2
  fi
}

# The browser tests' driver (tests/browser).
install_browser_harness() {
  install_locked_npm_files "$ROOT/tests/browser" "the browser tests will be skipped" playwright-core
}

# The browser libraries that the user area embeds; needed before the build.
install_user_area_web_files() {
  install_locked_npm_files "$ROOT/Utilities/UserAreaWebExtension/web" \
    "the user area will answer 404 for its browser libraries" jquery jstree jquery.cookie
}

# The third-party browser files the hub serves (the stream pages' player, mpegts.js), embedded at
# build time.
install_hub_web_files() {
  install_locked_npm_files "$ROOT/MediaDeviceMessaging/Hub/StaticResponses" \
    "/mpegts.js will not be served: the stream pages cannot play" mpegts.js
}

# The ONVIF tests' node client (tests/onvif).
install_onvif_client() {
  install_locked_npm_files "$ROOT/tests/onvif" "the ONVIF client tests will be skipped" onvif node-onvif
}

# The stand-in push connection server of the push client tests (tests/Push/standin, node with ltx).
install_push_standin() {
  install_locked_npm_files "$ROOT/tests/Push/standin" "the push client tests will be skipped" ltx
}
