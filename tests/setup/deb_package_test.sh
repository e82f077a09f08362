#!/usr/bin/env bash
# The Debian package, built in this build tree: its files, its maintainer
# scripts and the dependencies taken from the libraries the programs link.
# Installing it is not part of the test.
#   deb_package_test.sh <build dir> <package path>
set -euo pipefail
build="$1"
deb="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }

rm -f "$deb"
cmake --build "$build" --target package_deb >/dev/null || fail "the package did not build"
[ -f "$deb" ] || fail "no $deb"

files="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for f in ./usr/lib/nbwss3/Setup ./usr/lib/nbwss3/Uninstall ./usr/bin/nbreg ./usr/bin/nbsc \
         ./usr/bin/ktfs-cli ./usr/bin/nbsite ./usr/bin/nbiisreset; do
  grep -qxF -- "$f" <<<"$files" || fail "the package lacks $f"
done
if grep -q 'KTF-Client' "$build/build.ninja" 2>/dev/null; then
  grep -qxF ./usr/bin/KTF-Client <<<"$files" || fail "the package lacks the client"
fi
# Nothing of the product itself outside Setup: it writes those on install.
! grep -qE '/opt/|KTFSSvc|KTF\.so' <<<"$files" || fail "the package holds installed files: $files"

[ "$(dpkg-deb -f "$deb" Package)" = nbwss3 ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.4 ] || fail "version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libsqlite3 libssl; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

ctl="$(mktemp -d)"
trap 'rm -rf "$ctl"' EXIT
dpkg-deb -e "$deb" "$ctl"
grep -q '/usr/lib/nbwss3/Setup --unattended --mode upgrade' "$ctl/postinst" || fail "postinst does not run Setup"
grep -q '/usr/lib/nbwss3/Uninstall --unattended' "$ctl/prerm" || fail "prerm does not run Uninstall"
grep -q -- '--unattended --purge' "$ctl/postrm" || fail "postrm does not purge"
for s in postinst prerm postrm; do
  [ -x "$ctl/$s" ] || fail "$s is not executable"
  sh -n "$ctl/$s" || fail "$s does not parse"
done
echo "ok: $deb"
