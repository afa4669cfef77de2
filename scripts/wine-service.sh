#!/usr/bin/env bash
# The deliverables under Wine (32-bit, Debian's): ferrowatch.exe registered with Wine's sc,
# started, interrogated, sent the unknown control 200 and stopped through Wine's service control
# manager by our own client (tests/wine/service_control.c), its results and the service's event
# texts compared with the stand-in's run of the same sequence on a machine without the alert
# driver; then ferrowatch.exe started by hand, and ferronote.sys and ferrofilt.sys loaded as
# kernel drivers through Wine's driver host. The Wine prefix is build/windows-i686/wine; no
# display is needed. Skips, saying so, when Wine is not installed and cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "wine-service: $*"; }
if ! command -v wine >/dev/null 2>&1; then
  say "Wine is not installed; installing Debian's wine32:i386 (scripts/setup.sh --wine)"
  if ! bash scripts/setup.sh --wine || ! command -v wine >/dev/null 2>&1; then
    say "SKIPPED: Wine (Debian's wine32:i386) is not installed and could not be installed here"
    exit 0
  fi
fi

bash scripts/setup.sh
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target ferrosim >/dev/null

images=$PWD/build/windows-i686/images
export WINEPREFIX=$PWD/build/windows-i686/wine WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix $WINEPREFIX"
  WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  # Until the first boot's services are done, the service database may be locked.
  WINEDEBUG=-all wineserver -w || true
fi
work=$WINEPREFIX/drive_c/ferro
rm -rf "$work"
mkdir -p "$work"
cp "$images"/ferrowatch.exe "$images"/ferronote.sys "$images"/ferrofilt.sys \
   "$images"/service_control.exe "$work"/

# One Wine session for the whole sequence: Wine stops its services once no ordinary process is
# left. Batch files need CRLF, and ImagePaths are written unquoted.
crlf() { sed 's/$/\r/'; }
crlf > "$work/run.bat" <<'BAT'
@echo off
sc create FERROSVC binPath= C:\ferro\ferrowatch.exe
C:\ferro\service_control.exe sequence FERROSVC
echo by hand:
C:\ferro\ferrowatch.exe
echo by hand exit code: %ERRORLEVEL%
sc delete FERROSVC
sc create ferronote type= kernel binPath= C:\ferro\ferronote.sys
C:\ferro\service_control.exe start ferronote
sc create ferrofilt type= kernel binPath= C:\ferro\ferrofilt.sys
C:\ferro\service_control.exe start ferrofilt
sc delete ferronote
sc delete ferrofilt
BAT

# Wine's ReportEventW shows an error event's texts on its err channel; a missing export of the
# kernel shows on the module and ntoskrnl channels.
out=$(WINEDEBUG=-all,err+eventlog,err+module,err+ntoskrnl timeout 300 wine cmd /c 'C:\ferro\run.bat' 2>&1 | tr -d '\r')
WINEDEBUG=-all wineserver -w || true
echo "$out" | sed 's/^/  wine| /'

service_part=$(echo "$out" | sed '/^by hand:/,$d')
hand_part=$(echo "$out" | sed -n '/^by hand:/,/^by hand exit code/p')
driver_part=$(echo "$out" | sed '1,/^by hand exit code/d')
wine_lines() {
  echo "$1" | grep -E '^(start|started|interrogate|control [0-9]+|stop|stopped): ' | sed 's/^/control /' || true
  echo "$1" | sed -n 's/^[0-9a-f]*:err:eventlog:ReportEventW L"\(.*\)"$/event \1/p'
}

report=$PWD/build/windows-i686/standin-service.json
build/default/sim/ferrosim run tests/wine/service_without_driver.yaml --json "$report" --quiet >/dev/null
expected=$(python3 tests/wine/standin_lines.py "$report")
actual=$(wine_lines "$service_part")

failures=0
# Wine's service manager discards the error a handler returns: ControlService succeeds where the
# stand-in, as the platform, fails it with the handler's ERROR_CALL_NOT_IMPLEMENTED (120).
known='control control 200: '
compare() {
  local want=$1 got=$2
  if [ "$want" = "$got" ]; then
    say "same   | $want"
  elif [ "${want#"$known"}" != "$want" ] && [ "${got#"$known"}" != "$got" ]; then
    say "known  | stand-in '${want#control }', Wine '${got#control }' (Wine discards the handler's result)"
  else
    say "DIFFER | stand-in '$want', Wine '$got'"
    failures=$((failures + 1))
  fi
}
for kind in control event; do
  mapfile -t want < <(echo "$expected" | grep "^$kind " || true)
  mapfile -t got < <(echo "$actual" | grep "^$kind " || true)
  count=${#want[@]}
  [ ${#got[@]} -gt "$count" ] && count=${#got[@]}
  for ((i = 0; i < count; i++)); do compare "${want[i]:-<none>}" "${got[i]:-<none>}"; done
done

# Started by hand, the program gets 1063 from the dispatcher and says so.
if echo "$hand_part" | grep -q 'ReportEventW L"StartServiceCtrlDispatcher failed."' &&
   echo "$hand_part" | grep -q 'ReportEventW L"FERROSVC error: 1063"'; then
  say "same   | by hand: FERROSVC error: 1063, StartServiceCtrlDispatcher failed."
else
  say "DIFFER | by hand: the \"StartServiceCtrlDispatcher failed.\" event with error 1063 is missing"
  failures=$((failures + 1))
fi

# Each driver: loaded by the driver host, its DriverEntry returned success (the service runs);
# where Wine lacks an export it imports, which one.
for driver in ferronote ferrofilt; do
  result=$(echo "$driver_part" | sed -n "/^start $driver:/,/^started:/p")
  if echo "$result" | grep -q '^started: SERVICE_RUNNING'; then
    say "driver | $driver.sys loaded by winedevice.exe, DriverEntry returned success"
  else
    missing=$(echo "$driver_part" | grep -oE "(ntoskrnl\.exe|hal\.dll)\.[A-Za-z_@0-9]+|import [A-Za-z_@0-9]+ from [A-Za-z.]+" | sort -u | tr '\n' ' ' || true)
    if [ -n "$missing" ]; then
      say "driver | $driver.sys not loaded: Wine lacks $missing"
    else
      say "DIFFER | $driver.sys did not start: $(echo "$result" | tr '\n' ' ')"
      failures=$((failures + 1))
    fi
  fi
done

if [ "$failures" -ne 0 ]; then
  say "FAILED: $failures difference(s) between Wine and the stand-in"
  exit 1
fi
say "passed"
