#!/usr/bin/env bash
# scripts/debian-source on a machine whose apt offers a newer cpp-httplib than the pinned one: a
# private apt configuration (APT_CONFIG) lists the machine's own Debian source entries and a local
# repository that holds a cpp-httplib 0.18.0. Each case runs the script with a pins file and looks
# at what it unpacked, or at how it failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/debian-source
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- A local repository with a newer cpp-httplib ---------------------------------------------
newer=0.18.0
repo=$t/repo
pkgdir=$t/work/cpp-httplib-$newer
mkdir -p "$repo" "$pkgdir/debian/source"
printf '#define CPPHTTPLIB_VERSION "%s"\n' "$newer" >"$pkgdir/httplib.h"
printf '3.0 (native)\n' >"$pkgdir/debian/source/format"
cat >"$pkgdir/debian/control" <<CONTROL
Source: cpp-httplib
Maintainer: Test <test@example.invalid>

Package: libcpp-httplib-dev
Architecture: all
Description: test
 test
CONTROL
cat >"$pkgdir/debian/changelog" <<CHANGES
cpp-httplib ($newer) unstable; urgency=medium

  * Test.

 -- Test <test@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000
CHANGES
tarball=cpp-httplib_$newer.tar.xz
tar -C "$t/work" -cJf "$repo/$tarball" "cpp-httplib-$newer"
sums() { # name -> " md5 size name" or " sha256 size name"
  local f=$repo/$2
  echo " $($1 <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $2"
}
dsc=cpp-httplib_$newer.dsc
cat >"$repo/$dsc" <<DSC
Format: 3.0 (native)
Source: cpp-httplib
Binary: libcpp-httplib-dev
Architecture: all
Version: $newer
Maintainer: Test <test@example.invalid>
Checksums-Sha256:
$(sums sha256sum "$tarball")
Files:
$(sums md5sum "$tarball")
DSC
newer_digest=$(sha256sum <"$repo/$dsc" | cut -d' ' -f1)
cat >"$repo/Sources" <<SRC
Package: cpp-httplib
Binary: libcpp-httplib-dev
Version: $newer
Maintainer: Test <test@example.invalid>
Architecture: all
Format: 3.0 (native)
Directory: .
Files:
$(sums md5sum "$dsc")
$(sums md5sum "$tarball")
Checksums-Sha256:
$(sums sha256sum "$dsc")
$(sums sha256sum "$tarball")
SRC

# --- The private apt configuration -------------------------------------------------------------
# The machine's own source entries (scripts/setup enables them), and their lists copied, so that
# apt only checks they are current.
etc=$t/etc
mkdir -p "$etc/sources.list.d" "$t/lists/partial" "$t/cache/archives/partial" "$t/state"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb-src/ {
         sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
done >"$etc/sources.list.d/machine.sources"
cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  grep -E '^[[:space:]]*deb-src[[:space:]]' >"$etc/sources.list" || true
[ -s "$etc/sources.list.d/machine.sources" ] || [ -s "$etc/sources.list" ] ||
  fail "the machine lists no Debian source entries (scripts/setup enables them)"
echo "deb-src [trusted=yes] file:$repo ./" >"$etc/sources.list.d/newer.list"
cp /var/lib/apt/lists/*Release* /var/lib/apt/lists/*_source_Sources* "$t/lists/" 2>/dev/null || true
cat >"$t/apt.conf" <<CONF
Dir::Etc::sourcelist "$etc/sources.list";
Dir::Etc::sourceparts "$etc/sources.list.d";
Dir::State "$t/state";
Dir::State::Lists "$t/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$t/cache";
APT::Sandbox::User "$(id -un)";
CONF
export APT_CONFIG=$t/apt.conf
apt-get update -qq
offers=$(apt-cache showsrc cpp-httplib | sed -n 's/^Version: //p')
grep -qxF "$newer" <<<"$offers" || fail "the local repository's $newer is not offered: $offers"

pins_real=$root/scripts/source-pins
read -r pinned pinned_digest < <(awk '$1 == "cpp-httplib" { print $2, $3 }' "$pins_real")
[ -n "$pinned" ] || fail "scripts/source-pins has no cpp-httplib"
grep -qxF "$pinned" <<<"$offers" || fail "apt does not offer the pinned $pinned: $offers"
upstream=${pinned%-*}
upstream=${upstream%+ds}
pin_file() { # version digest -> a pins file naming cpp-httplib at that version
  local f
  f=$(mktemp "$t/pins.XXXX")
  echo "cpp-httplib $1 $2" >"$f"
  echo "$f"
}

# --- Cases, in order, all into one folder ------------------------------------------------------
# pins file | outcome: "header <version>" (and "cached" when nothing is fetched) or "error" with
# the words its message must hold (| between them)
src=$t/src
cases=(
  # A pin of the newer version is followed too: the script follows the pin, not the oldest.
  "$(pin_file "$newer" "$newer_digest")|header $newer"
  # The real pins, with the newer one in the folder and newer in apt: the pinned one replaces it.
  "$pins_real|header $upstream"
  # Already there: nothing fetched, nothing updated.
  "$pins_real|cached"
  # A version apt does not have: the message names the package, the version and the offers.
  "$(pin_file 0.10.0-1 "$pinned_digest")|error cpp-httplib|0.10.0-1|$pinned|$newer"
  # The right version with a digest that differs: refused, and nothing of it left.
  "$(pin_file "$newer" "${newer_digest//[0-9]/0}")|error cpp-httplib|$newer|SHA-256|$newer_digest"
)
header_version() {
  local dir
  dir=$(KESTRUNE_SOURCE_PINS=$1 "$script" --path "$src" cpp-httplib)
  [ -f "$dir/httplib.h" ] || { echo "none at $dir"; return; }
  sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"$/\1/p' "$dir/httplib.h"
}
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  pins=${c%%|*}
  want=${c#*|}
  set +e
  out=$(KESTRUNE_SOURCE_PINS=$pins "$script" "$src" cpp-httplib 2>&1)
  rc=$?
  set -e
  case $want in
    header\ *)
      ((rc == 0)) || fail "case $n: exit $rc: $out"
      got=$(header_version "$pins")
      [ "$got" = "${want#header }" ] || fail "case $n: httplib.h is $got, not ${want#header }"
      [ "$(compgen -G "$src/cpp-httplib-*" | wc -l)" = 1 ] ||
        fail "case $n: more than one cpp-httplib folder: $(ls "$src")"
      ;;
    cached)
      ((rc == 0)) || fail "case $n: exit $rc: $out"
      [ -z "$out" ] || fail "case $n: fetched again: $out"
      [ "$(header_version "$pins")" = "$upstream" ] || fail "case $n: the header changed"
      ;;
    error\ *)
      ((rc != 0)) || fail "case $n: succeeded: $out"
      IFS='|' read -r -a words <<<"${want#error }"
      for w in "${words[@]}"; do
        grep -qF -- "$w" <<<"$out" || fail "case $n: the message lacks \"$w\": $out"
      done
      ! compgen -G "$src/cpp-httplib*" >/dev/null || fail "case $n: left $(ls "$src")"
      ;;
  esac
  echo "case $n: ok${out:+: $out}"
done

# A package with no pin at all.
set +e
out=$(KESTRUNE_SOURCE_PINS=$(pin_file "$pinned" "$pinned_digest") "$script" "$src" openssl 2>&1)
rc=$?
set -e
if ((rc == 0)) || ! grep -qF "openssl has no pinned version" <<<"$out"; then
  fail "no pin: exit $rc: $out"
fi
echo "no pin: ok"
