#!/bin/sh
# Installs the build into a scratch prefix, as a user's `cmake --install` does, and checks what
# lands there: the programs in bin/; the desktop entry, icon and AppStream metainfo where
# desktops look for them, each passing its validator and naming the others; the manual pages
# free of roff warnings, with every command the tool lists; one version everywhere.
#
#   check-install.sh CMAKE BUILD_DIR APP_ID VERSION WITH_WINDOW(0|1)
#
# A missing validator is a failure, not a skip: scripts/install-deps.sh test installs them all.
set -u
cmake=$1 build=$2 id=$3 version=$4 window=$5

status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

for tool in desktop-file-validate appstreamcli man xmllint; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "FAIL: $tool is not installed (scripts/install-deps.sh test installs it)" >&2; exit 1; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/kwelvox-install.XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
prefix=$root/usr
"$cmake" --install "$build" --prefix "$prefix" >"$root/install.log" 2>&1 ||
  { cat "$root/install.log" >&2; echo "FAIL: cmake --install failed (is everything built?)" >&2; exit 1; }

share=$prefix/share
man1=$share/man/man1
desktop=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
icon=$share/icons/hicolor/scalable/apps/$id.svg

# --- the programs
programs="kwelvox-cli"
[ "$window" = 1 ] && programs="kwelvox $programs"
for p in $programs; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p is not installed"
done
said=$("$prefix/bin/kwelvox-cli" --version 2>&1)
[ "$said" = "Kwelvox $version" ] || fail "kwelvox-cli --version says '$said', not 'Kwelvox $version'"

# --- manual pages: no roff warnings (lintian's way of asking), the version in the title line
for p in $programs; do
  page=$man1/$p.1
  [ -f "$page" ] || { fail "no manual page $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$p.1 has roff warnings: $warnings"
  grep -q "^\.TH .*\"Kwelvox $version\"" "$page" || fail "$p.1's title line does not carry version $version"
done
# Every command kwelvox-cli lists (its usage, printed when called without one) has its entry.
commands=$("$prefix/bin/kwelvox-cli" 2>&1 | awk '/^Commands:/ { listed = 1; next } listed && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "kwelvox-cli lists no commands"
for c in $commands; do
  grep -Eq "^(\.B $c|\\\\fB$c\\\\fP)( |\$)" "$man1/kwelvox-cli.1" || fail "kwelvox-cli.1 has no entry for '$c'"
done

if [ "$window" = 1 ]; then
  # --- desktop entry: valid, and every line the validator has to say (hints too) counts
  if [ -f "$desktop" ]; then
    said=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate refuses $desktop"
    [ -z "$said" ] || fail "desktop-file-validate: $said"
    exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [ -x "$prefix/bin/$exec" ] || fail "the desktop entry runs '$exec', which is not in bin/"
    [ "$(sed -n 's/^Icon=//p' "$desktop")" = "$id" ] || fail "the desktop entry's Icon= is not $id"
    [ "$(sed -n 's/^X-Kwelvox-Version=//p' "$desktop")" = "$version" ] || fail "the desktop entry's version is not $version"
  else
    fail "no desktop entry $desktop"
  fi

  # --- icon: a well-formed SVG under the name the entry gives
  if [ -f "$icon" ]; then
    xmllint --noout "$icon" || fail "the icon is not well-formed XML"
    grep -q "<svg" "$icon" || fail "the icon is not an SVG"
  else
    fail "no icon $icon"
  fi

  # --- metainfo: valid on its own and within the tree (which also wants the desktop entry it
  # launches); its release is this version; its categories are the desktop entry's
  if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" >"$root/validate.log" 2>&1 ||
      { cat "$root/validate.log" >&2; fail "appstreamcli validate refuses $metainfo"; }
    appstreamcli validate-tree --no-net "$prefix" >"$root/tree.log" 2>&1 ||
      { cat "$root/tree.log" >&2; fail "appstreamcli validate-tree refuses the installed tree"; }
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"
    from_metainfo=$(sed -n 's/.*<category>\(.*\)<\/category>.*/\1;/p' "$metainfo" | tr -d '\n')
    from_desktop=$(sed -n 's/^Categories=//p' "$desktop" 2>/dev/null)
    [ "$from_metainfo" = "$from_desktop" ] ||
      fail "categories differ: metainfo '$from_metainfo', desktop entry '$from_desktop'"
  else
    fail "no metainfo $metainfo"
  fi
fi

[ $status = 0 ] && echo "installed files: all checks passed in $prefix"
exit $status
