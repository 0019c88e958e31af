#!/usr/bin/env bash
# Checks the release packages in DIR (default out/): the Debian package and
# the Windows zip of one version, each with what it must carry.
#   tests/package/check_packages.sh [DIR]
# Needs dpkg-deb, dpkg, cmake, objdump, strings and x86_64-w64-mingw32-objdump;
# runs lintian too where it is installed. Exits 0 when every check held, 1 otherwise.
set -uo pipefail

dir=${1:-out}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Says "ok" for a group of checks when none of them failed since mark.
mark=0
pass() {
  [ $failures -eq $mark ] && echo "ok: $*"
  mark=$failures
}

shopt -s nullglob
debs=("$dir"/k716_*_amd64.deb)
zips=("$dir"/K716-*-win64.zip)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ] || [ ${#zips[@]} -ne 1 ]; then
  echo "FAIL: want one k716_<version>_amd64.deb and one K716-<version>-win64.zip in $dir," \
    "found ${#debs[@]} and ${#zips[@]}"
  exit 1
fi
deb=$(realpath "${debs[0]}")
zip=$(realpath "${zips[0]}")
version=${deb##*/k716_}
version=${version%_amd64.deb}
zip_version=${zip##*/K716-}
zip_version=${zip_version%-win64.zip}
[ "$version" = "$zip_version" ] || fail "versions differ: $deb and $zip"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- The Debian package -----------------------------------------------------
if ! dpkg-deb --info "$deb" >"$work/info" || ! dpkg-deb --contents "$deb" >"$work/contents"; then
  fail "dpkg-deb cannot read $deb"
else
  pass "dpkg-deb reads $deb"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = k716 ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the file name says $version"
  [ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
  depends=$(field Depends)
  pass "control: k716 $version amd64, Depends: $depends"

  # Depends names the package of every library the programs link (they were
  # linked on this machine, so each library's package is installed here).
  depends_names=$(sed 's/ ([^)]*)//g; s/ *| */,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ')
  dpkg-deb -x "$deb" "$work/root"
  for bin in "$work"/root/usr/bin/*; do
    objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }'
  done | sort -u >"$work/needed"
  while read -r soname; do
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64/ { print $NF; exit }')
    owner=
    for p in "$path" "$(realpath -q "$path")" "${path#/usr}" "/usr$path"; do
      [ -n "$p" ] && owner=$(dpkg -S "$p" 2>/dev/null) && break
    done
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
      fail "no package found for $soname (linked by the programs)"
    elif ! grep -qxF "$owner" <<<"$depends_names"; then
      fail "Depends ($depends) lacks $owner, the package of $soname"
    fi
  done <"$work/needed"
  pass "Depends covers every library linked: $(tr '\n' ' ' <"$work/needed")"

  doc=./usr/share/doc/k716
  for f in ./usr/bin/k716 ./usr/bin/k716-diag ./usr/bin/dravix-sim \
    ./usr/share/man/man1/k716.1.gz ./usr/share/man/man1/k716-diag.1.gz \
    ./usr/share/man/man1/dravix-sim.1.gz \
    $doc/copyright $doc/changelog.gz \
    $doc/docs/operator-guide.md $doc/docs/wire-protocol.md $doc/docs/emulator.md \
    $doc/docs/scenario-language.md \
    $doc/examples/README.md $doc/examples/demo_call.dvs $doc/examples/internal_call.dvs \
    $doc/examples/outgoing_call.dvs $doc/examples/incoming_call.dvs; do
    awk '{print $6}' "$work/contents" | grep -qxF "$f" || fail "$deb lacks $f"
  done
  # Every file of docs/ and examples/ is in the package.
  here=$(cd "$(dirname "$0")/../.." && pwd)
  for f in "$here"/docs/*.md "$here"/examples/*; do
    rel=$doc/${f#"$here"/}
    awk '{print $6}' "$work/contents" | grep -qxF "$rel" || fail "$deb lacks $rel"
  done
  pass "contents of $deb"

  # The programs run from the unpacked tree; the manual pages are roff.
  for tool in k716-diag dravix-sim; do
    out=$("$work/root/usr/bin/$tool" --version)
    [ "$out" = "$tool $version" ] || fail "$tool --version says '$out'"
    "$work/root/usr/bin/$tool" --help >/dev/null || fail "$tool --help fails"
  done
  for page in k716 k716-diag dravix-sim; do
    gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH \"$page\" \"1\"" ||
      fail "$page.1.gz is not the manual page $page(1)"
  done
  pass "--version and --help of the unpacked tools, the manual pages"

  if command -v lintian >/dev/null; then
    if lintian --fail-on error,warning "$deb"; then
      pass "lintian"
    else
      fail "lintian"
    fi
  fi
fi

# --- The Windows zip --------------------------------------------------------
top=K716-$version-win64
if ! cmake -E tar tf "$zip" >"$work/zip-list"; then
  fail "cannot list $zip"
else
  for f in K716.EXE k716-diag.exe operator-guide.txt; do
    grep -qxF "$top/$f" "$work/zip-list" || fail "$zip lacks $top/$f"
  done
  pass "contents of $zip"
  (cd "$work" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"

  guide=$work/$top/operator-guide.txt
  if [ -f "$guide" ]; then
    lines=$(wc -l <"$guide")
    crlf=$(grep -c $'\r$' "$guide")
    [ "$lines" -gt 100 ] && [ "$lines" -eq "$crlf" ] ||
      fail "operator-guide.txt: $crlf of $lines lines end in CRLF"
    LC_ALL=C grep -q $'[^\t\r -~]' "$guide" && fail "operator-guide.txt is not plain ASCII"
    pass "operator-guide.txt: $lines lines, CRLF, ASCII"
  fi

  # The version resource: an .rsrc section holding VS_VERSION_INFO with the
  # product name, the description and this version.
  for exe in K716.EXE k716-diag.exe; do
    file=$work/$top/$exe
    [ -f "$file" ] || continue
    x86_64-w64-mingw32-objdump -h "$file" | grep -q ' \.rsrc ' || fail "$exe has no .rsrc section"
    strings -el "$file" >"$work/strings"
    after() { awk -v key="$1" 'prev == key { print; exit } { prev = $0 }' "$work/strings"; }
    grep -qx VS_VERSION_INFO "$work/strings" || fail "$exe has no VS_VERSION_INFO"
    [ "$(after ProductName)" = K716 ] || fail "$exe: ProductName '$(after ProductName)'"
    [ "$(after FileVersion)" = "$version" ] || fail "$exe: FileVersion '$(after FileVersion)'"
    [ "$(after ProductVersion)" = "$version" ] || fail "$exe: ProductVersion '$(after ProductVersion)'"
    [ "$(after OriginalFilename)" = "$exe" ] || fail "$exe: OriginalFilename '$(after OriginalFilename)'"
    [ -n "$(after FileDescription)" ] || fail "$exe: no FileDescription"
    pass "$exe version resource: $(after FileDescription), $(after FileVersion)"
  done
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks held"
