#!/usr/bin/env bash
# Runs one of the Windows test programs under Wine in a private, headless
# prefix that is removed afterwards.
#
#   run-wine-test.sh winres  <winres_check.exe> <icon file>
#   run-wine-test.sh sysinfo <sysinfo_wine.exe> <marker_helper.exe>
#
# Exits 77 (skipped) only when Wine cannot run at all.
set -euo pipefail

mode=$1
program=$2
extra=$3

wine=""
for candidate in wine wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
wineserver=""
for candidate in wineserver /usr/lib/wine/wineserver "$(dirname "${wine:-/x}")/wineserver"; do
  if command -v "$candidate" >/dev/null 2>&1; then wineserver=$(command -v "$candidate"); break; fi
done
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "SKIP: Wine is not installed (wine64 package)"
  exit 77
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vireon-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

# Creates the prefix; the only step that tells whether Wine runs here at all.
if ! "$wine" cmd /c exit >/dev/null 2>&1 && [ ! -d "$prefix/drive_c/windows" ]; then
  echo "SKIP: Wine cannot run on this machine"
  exit 77
fi
"$wineserver" -w

reg() { "$wine" reg "$@" /f >/dev/null; }

case "$mode" in
  winres)
    "$wine" "$program" "Z:$(realpath "$extra")"
    ;;
  sysinfo)
    c=$prefix/drive_c
    mkdir -p "$c/Program Files/Vireon Test Tools" "$c/Vireon Folder With Blank" "$c/Vireon Empty Folder" \
      "$c/Vireon Folder With Dir/MSINFO32.EXE" "$c/Vireon Folder With Hidden"
    cp "$extra" "$c/Program Files/Vireon Test Tools/sys info.exe"
    # What Windows would start if the path went in as a bare command line:
    # it takes the text up to a blank, adds ".exe" and tries that first.
    cp "$extra" "$c/Program Files/Vireon.exe"
    cp "$extra" "$c/Vireon Folder With Blank/MSINFO32.EXE"
    cp "$extra" "$c/Vireon Folder With Hidden/MSINFO32.EXE"
    "$wine" attrib +h 'C:\Vireon Folder With Hidden\MSINFO32.EXE' >/dev/null

    reg add 'HKLM\SOFTWARE\Microsoft\Shared Tools\MSINFO' /v PATH /t REG_SZ \
      /d 'C:\Program Files\Vireon Test Tools\sys info.exe'
    reg add 'HKLM\SOFTWARE\Microsoft\Shared Tools Location' /v MSINFO /t REG_SZ /d 'C:\Vireon Folder With Blank'
    key='HKLM\SOFTWARE\Vireon Test'
    reg add "$key" /v Text /t REG_SZ /d 'hello world'
    reg add "$key" /v Dword1234 /t REG_DWORD /d 0x1234
    reg add "$key" /v Dword12 /t REG_DWORD /d 0x12
    reg add "$key" /v Dword12345678 /t REG_DWORD /d 0x12345678
    reg add "$key" /v Dword80000000 /t REG_DWORD /d 0x80000000
    reg add "$key" /v Expand /t REG_EXPAND_SZ /d '%SystemRoot%\system32'
    reg add "$key" /v Binary /t REG_BINARY /d 41424300
    reg add "$key" /v Multi /t REG_MULTI_SZ /d 'one\0two'
    reg add "$key" /v Long /t REG_SZ /d "$(printf 'L%.0s' $(seq 1 1100))"
    "$wine" "$program"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
