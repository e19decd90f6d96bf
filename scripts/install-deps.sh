#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need. Safe to run again.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkg-config ninja-build clang-format
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6sql6-sqlite qt6-l10n-tools
    libgl-dev libxkbcommon-dev
    libsqlite3-dev sqlite3 libcrypt-dev libssl-dev zlib1g-dev
    libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
    libqrencode-dev libtesseract-dev libleptonica-dev libcups2-dev libusb-1.0-0-dev
    libbenchmark-dev
    fonts-dejavu-core fonts-noto-core
    python3 python3-cryptography python3-bcrypt
    poppler-utils qpdf zbar-tools tesseract-ocr tesseract-ocr-fra xvfb curl
    qt6-translations-l10n fonts-noto-color-emoji libsecret-1-dev
    postgresql libpq-dev openssl
    clang libclang-rt-14-dev
    chromium
    lintian desktop-file-utils appstream dpkg-dev fakeroot
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
