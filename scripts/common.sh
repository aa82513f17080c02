# Shared by scripts/run and scripts/test: install what is missing, set up the compiler cache.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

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

configure_and_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  else
    cmake "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS" -- --quiet 2>&1 | grep -v '^ninja: no work to do' || true
  return "${PIPESTATUS[0]}"
}

# Real peers the tests run against.
VUZ_TEST_TOOLS=(gzip tar libarchive-tools pngcheck python3 curl dnsmasq-base
  openssl gnutls-bin ca-certificates ffmpeg rtmpdump socat pari-gp python3-websockets chrony
  sox mediainfo gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav chromium nodejs onvif-tools libxml2-utils)

# The browser tests' node packages (tests/browser, versions fixed by its package-lock.json).
# Nothing is fetched when the locked version is installed already, so a machine without network
# access keeps working once it has them; a failed install leaves the browser tests to skip.
install_browser_harness() {
  local dir="$ROOT/tests/browser"
  # Debian's nodejs comes without npm; other builds of node bring their own.
  command -v npm >/dev/null || install_missing npm
  local wanted installed
  wanted=$(jq -r '.packages["node_modules/playwright-core"].version' "$dir/package-lock.json")
  installed=$(jq -r '.version' "$dir/node_modules/playwright-core/package.json" 2>/dev/null || true)
  if [ "$wanted" != "$installed" ]; then
    echo "Installing the browser tests' node packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed in tests/browser: the browser tests will be skipped" >&2
  fi
}

# The third-party browser files the hub serves (MediaDeviceMessaging/Hub/StaticResponses, the
# SWFObject script at the version its package-lock.json fixes, MIT licence in the package),
# embedded at build time; installed before the build configures, left out when npm fails.
install_hub_web_files() {
  local dir="$ROOT/MediaDeviceMessaging/Hub/StaticResponses"
  command -v npm >/dev/null || install_missing npm
  local wanted installed
  wanted=$(jq -r '.packages["node_modules/swfobject"].version' "$dir/package-lock.json")
  installed=$(jq -r '.version' "$dir/node_modules/swfobject/package.json" 2>/dev/null || true)
  if [ "$wanted" != "$installed" ]; then
    echo "Installing the hub's web files"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed in $dir: /swfobject.js will not be served" >&2
  fi
}

# The ONVIF tests' node client (tests/onvif, the npm onvif package at the version its
# package-lock.json fixes); installed like the browser harness, skipped by the tests when missing.
install_onvif_client() {
  local dir="$ROOT/tests/onvif"
  command -v npm >/dev/null || install_missing npm
  local wanted installed
  wanted=$(jq -r '.packages["node_modules/onvif"].version' "$dir/package-lock.json")
  installed=$(jq -r '.version' "$dir/node_modules/onvif/package.json" 2>/dev/null || true)
  if [ "$wanted" != "$installed" ]; then
    echo "Installing the ONVIF tests' node packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed in tests/onvif: the ONVIF client tests will be skipped" >&2
  fi
}
