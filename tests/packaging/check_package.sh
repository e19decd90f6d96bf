#!/usr/bin/env bash
# Builds the Debian package from this build tree, checks it with lintian and the desktop validators,
# unpacks it and runs its programs from the unpacked tree.
# Usage: check_package.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build="$1"; src="$2"; version="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/apothix_*.deb)"
[ -f "$deb" ] || fail "no package written"

# lintian: errors fail the test (warnings are printed).
lintian --tag-display-limit 0 --fail-on error "$deb" || fail "lintian reports errors"
desktop-file-validate "$src/assets/linux/dz.apothix.Apothix.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$build/packaging/dz.apothix.Apothix.metainfo.xml" || fail "metainfo"

# Declared dependencies: the libraries found plus what the program needs at run time.
depends="$(dpkg-deb -f "$deb" Depends)"
for p in libqt6widgets6 libsqlite3-0 qt6-qpa-plugins qt6-translations-l10n fonts-noto-color-emoji; do
    grep -q "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/apothix usr/bin/apothix-admin usr/share/applications/dz.apothix.Apothix.desktop \
         usr/share/metainfo/dz.apothix.Apothix.metainfo.xml usr/share/icons/hicolor/48x48/apps/dz.apothix.Apothix.png \
         usr/share/icons/hicolor/256x256/apps/dz.apothix.Apothix.png usr/share/icons/hicolor/scalable/apps/dz.apothix.Apothix.svg \
         usr/share/doc/apothix/copyright; do
    [ -e "$root/$f" ] || fail "missing $f"
done

[ "$("$root/usr/bin/apothix" --version)" = "Apothix $version" ] || fail "apothix --version"
[ "$("$root/usr/bin/apothix-admin" --version)" = "Apothix $version" ] || fail "apothix-admin --version"
grep -q "version=\"$version\"" "$root/usr/share/metainfo/dz.apothix.Apothix.metainfo.xml" || fail "metainfo version"

# An explicit base directory.
APOTHIX_HOME="$work/home" "$root/usr/bin/apothix-admin" init >"$work/init.log" || { cat "$work/init.log"; fail "init"; }
[ -f "$work/home/data/pharma.db" ] || fail "init wrote no database under APOTHIX_HOME"

# Without APOTHIX_HOME, the program at its installed place keeps its data in the per-user folder:
# the unpacked bin directory is mounted over /usr/bin in a private mount namespace.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    mkdir -p "$work/user"
    env -u APOTHIX_HOME -u XDG_DATA_HOME HOME="$work/user" unshare -m sh -c \
        "mount --bind '$root/usr/bin' /usr/bin && /usr/bin/apothix-admin init" >"$work/init2.log" 2>&1 \
        || { cat "$work/init2.log"; fail "installed init"; }
    [ -f "$work/user/.local/share/Apothix/data/pharma.db" ] || { cat "$work/init2.log"; fail "installed program did not use ~/.local/share/Apothix"; }
    [ ! -e "$root/usr/bin/data" ] || fail "installed program wrote beside its executable"
else
    echo "SKIP installed-layout check: needs root and mount namespaces"
fi
# A portable copy (not in the package's bin directory) keeps its data beside the executable.
mkdir -p "$work/portable"
cp "$root/usr/bin/apothix-admin" "$work/portable/"
env -u APOTHIX_HOME HOME="$work/user2" "$work/portable/apothix-admin" init >/dev/null || fail "portable init"
[ -f "$work/portable/data/pharma.db" ] || fail "portable build did not keep its data beside the executable"
echo "package OK: $(basename "$deb")"
