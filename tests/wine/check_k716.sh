#!/usr/bin/env bash
# Runs the Windows K716.EXE under Wine where no card is present and checks its
# standard output byte for byte (line ends are a lone "\n") and its exit status.
#
#   check_k716.sh K716.EXE [PREFIX]
#
# PREFIX is the Wine prefix to use (default: wineprefix beside K716.EXE).
set -u

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 K716.EXE [PREFIX]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
prefix=${2:-$(dirname "$exe")/wineprefix}
if [ ! -f "$exe" ]; then
  echo "check_k716: no such program: $exe" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the program prints when the card named NAME is absent: the first port
# cannot be opened, so discovery ends with no port of either kind.
no_card() {
  local text
  text=$(
    cat <<'EOF'
K716.EXE version 1.0
Using Dravix Name: @NAME@
main::init::
Using Device Name: \\.\@NAME@_IF0
Error:Unable to open \\.\@NAME@_IF0 for general commands!
Error:Invalid number of FXO Ports: 0. Has to be exactly 2
Error:Invalid number of FXS Ports: 0. Has to be exactly 2
main::init:: init_status: 5
main::cleanup::
EOF
  )
  printf '%s\n' "${text//@NAME@/$1}"
}

passed=0
failed=0

# check TITLE EXPECTED_STATUS EXPECTED_FILE [ARG...]
check() {
  local title=$1 want_status=$2 want=$3
  shift 3
  local out=$work/out err=$work/err
  "$here/run.sh" "$prefix" "$exe" "$@" </dev/null >"$out" 2>"$err"
  local status=$?
  if [ "$status" -eq "$want_status" ] && cmp -s "$want" "$out"; then
    echo "ok: $title"
    passed=$((passed + 1))
    return
  fi
  echo "FAILED: $title"
  echo "  exit status $status, expected $want_status"
  if ! cmp -s "$want" "$out"; then
    echo "  output differs (- expected, + actual):"
    diff -u "$want" "$out" | tail -n +3 | sed 's/^/    /'
    if grep -q $'\r' "$out"; then
      echo "  the output contains carriage returns"
    fi
  fi
  if [ -s "$err" ]; then
    echo "  standard error:"
    sed 's/^/    /' "$err"
  fi
  failed=$((failed + 1))
}

# It runs on its own: it imports nothing but Windows' own DLLs (no C++ or
# thread runtime of the compiler's beside it).
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
if dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p') && [ -n "$dlls" ]; then
  foreign=$(printf '%s\n' "$dlls" | grep -viE '^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|api-ms-win-[a-z0-9-]+)\.dll$')
  if [ -z "$foreign" ]; then
    echo "ok: imports only system DLLs: $(printf '%s ' $dlls)"
    passed=$((passed + 1))
  else
    echo "FAILED: imports DLLs that are not Windows' own: $(printf '%s ' $foreign)"
    failed=$((failed + 1))
  fi
else
  echo "FAILED: cannot list the DLLs $exe imports (with $objdump)"
  failed=$((failed + 1))
fi

no_card DRAVIX1 >"$work/default"
no_card MYCARD >"$work/mycard"

check "no argument: base name DRAVIX1, exit 5" 5 "$work/default"
check "one argument names the card" 5 "$work/mycard" MYCARD
check "two arguments keep DRAVIX1" 5 "$work/default" MYCARD OTHER

"$here/run.sh" --stop "$prefix"
echo "check_k716: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
