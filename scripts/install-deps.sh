#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vantu need.
# Idempotent: when everything is present it only checks and exits.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev
  libutf8proc-dev libpcre2-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libboost-dev libgumbo-dev libhpdf-dev libx11-dev libxtst-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libvterm-dev lld
  ca-certificates
  ripgrep fd-find clang-format
  chromium xvfb x11-utils wkhtmltopdf poppler-utils xdg-utils lsof tmux tk

)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm may come from a non-Debian nodejs build that conflicts with the npm package.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$(dirname "$0")/fetch-tokenizer.sh"
