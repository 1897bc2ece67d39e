#!/usr/bin/env bash
# Checks the Debian packages that tools/package.sh built, in build-package/
# (or the folder given as $1):
#
#  - the desktop entry and the AppStream metainfo, as packaged, pass
#    desktop-file-validate and appstreamcli validate;
#  - lintian finds no error and no warning (a warning that has to stay is
#    overridden in the package itself, with the reason next to it);
#  - every file lies under /usr, and neither package has maintainer scripts
#    or conffiles: installing writes the files listed and nothing else, and
#    removing takes all of them away again;
#  - unpacked into a throwaway folder (dpkg -x), the program starts on a
#    virtual X server of its own and plays channels of the unpacked demo
#    broadcast (packaging/play-check.sh).
#
# tools/test.sh runs it after tools/package.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}

fail() {
  echo "check: $*" >&2
  exit 1
}

shopt -s nullglob
main=("$build"/vireon_*.deb)
demo=("$build"/vireon-demo_*.deb)
shopt -u nullglob
((${#main[@]} == 1)) || fail "want one vireon_*.deb in $build, found ${#main[@]} (run tools/package.sh)"
((${#demo[@]} == 1)) || fail "want one vireon-demo_*.deb in $build, found ${#demo[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vireon-package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

for deb in "${main[0]}" "${demo[0]}"; do
  name=$(basename "$deb")
  outside=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -v -E '^\./(usr/.*)?$' || true)
  [ -z "$outside" ] || fail "$name has files outside /usr: $outside"
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v -x -E '\./|\./control|\./md5sums' || true)
  [ -z "$control" ] || fail "$name has more than control and md5sums in its control archive: $control"
  dpkg -x "$deb" "$work/root"
  echo "check: $name: every file under /usr, no maintainer scripts, no conffiles"
done

desktop-file-validate "$work/root/usr/share/applications/vireon.desktop" ||
  fail "desktop-file-validate: vireon.desktop"
echo "check: desktop-file-validate vireon.desktop: passed"
metainfo=("$work"/root/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net "${metainfo[@]}" || fail "appstreamcli validate: ${metainfo[*]}"
# The metainfo as the installed tree has it: its launchable desktop entry and
# icon must be there too.
appstreamcli validate-tree --no-net "$work/root" || fail "appstreamcli validate-tree"
echo "check: appstreamcli validate $(basename "${metainfo[@]}"), and validate-tree: passed"

lintian --fail-on error,warning "${main[0]}" "${demo[0]}" || fail "lintian"
echo "check: lintian: no error, no warning"

xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  "$here/packaging/play-check.sh" "$work/root" "${main[0]}" "$here" "$build" || fail "the unpacked program did not play"
