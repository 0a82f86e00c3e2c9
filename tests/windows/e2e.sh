#!/usr/bin/env bash
# The Windows program under Wine, driven from the Linux side: it serves its page and polls to a
# Windows client and refuses a Linux one, whose owner Wine cannot tell, from
# a product folder with a space and a non-ASCII letter in its path, a second start hands off
# (single-instance mutex) and ends with 0 while the first keeps serving, the default browser
# named in the registry gets the exact app-window command line, a folder without
# docker-compose.yml is refused with status 0, and an installed product's docker events child
# ends when the app is killed, and the docker on PATH runs rather than a docker.exe in the
# product folder; killed at any moment of its refresher's passes, the app leaves no docker
# command behind, each having started inside its job; and in a product folder whose path holds
# non-ASCII letters, a backup holds the double's docker cp bytes in a file only the user may
# read, and a restore sends them back.
#   tests/windows/e2e.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=$root/cmake/wine-run
export KESTRUNE_WINEDEBUG=-all

work=$(mktemp -d /tmp/kestrune-win-e2e.XXXXXX)
pids=()
# The docker commands (those starting with WORDS, when given) run with state folder STATE: Wine
# shows each by its Windows command line, and they carry the state folder in their environment.
#   dockers_of STATE [WORDS]
dockers_of() {
  for pid in $(pgrep -f "^docker${2:+ $2}( |\$)" || true); do
    if { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "KESTRUNE_DOCKER_STATE=$1"; then
      echo "$pid"
    fi
  done
}
# Every Wine program still running with state folder STATE, by its Windows or Unix command line,
# however far it got in starting.
#   strays_of STATE
strays_of() {
  for pid in $(pgrep -f '(^|wine64 |\\)(docker|fake-browser)' || true); do
    if { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "KESTRUNE_DOCKER_STATE=$1"; then
      echo "$pid"
    fi
  done
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # One left behind would hold this script's output open for good.
  for p in $(strays_of "$work/docker-state") $(strays_of "$work/kill-state") \
           $(strays_of "$work/backup-state"); do
    kill -KILL "$p" 2>/dev/null || true
  done
  "$wine_run" reg delete 'HKCU\Software\Microsoft\Windows\Shell\Associations\UrlAssociations\https\UserChoice' /f >/dev/null 2>&1 || true
  "$wine_run" reg delete 'HKCR\KestruneTestBrowser' /f >/dev/null 2>&1 || true
  pkill -f "$(basename "$work").*kestrune-control" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { "$wine_run" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# The app serves its own user's processes only: its requests come from a Windows process, which
# Wine tells as the app's user's. A Linux process is none of Wine's, whose owner it cannot tell.
win_get() { "$wine_run" "$build/http-get.exe" "$@"; }

product="$work/pro duct ü"
browser_dir="$work/fake browser"
mkdir -p "$product" "$browser_dir" "$work/bin" "$work/docker-state"
cp "$build/kestrune-control.exe" "$product/"
cp "$root/demo/docker-compose.yml" "$product/"
cp "$build/fake-browser.exe" "$browser_dir/"
cp "$build/docker-double.exe" "$work/bin/docker.exe"
# The fallback tab goes through Wine's browser opener to the host's xdg-open: keep it quiet.
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
export WINEPATH
WINEPATH=$(winpath "$work/bin")
export KESTRUNE_DOCKER_STATE="$work/docker-state"
export KESTRUNE_FAKE_BROWSER_LOG
KESTRUNE_FAKE_BROWSER_LOG=$(winpath "$work/browser.log")

# The default browser: a ProgId whose open command names the stand-in browser, unquoted
# arguments after the quoted path as Windows writes them.
browser_win=$(winpath "$browser_dir/fake-browser.exe")
"$wine_run" reg add 'HKCU\Software\Microsoft\Windows\Shell\Associations\UrlAssociations\https\UserChoice' \
  /v ProgId /d KestruneTestBrowser /f >/dev/null
"$wine_run" reg add 'HKCR\KestruneTestBrowser\shell\open\command' /ve \
  /d "\"$browser_win\" --single-argument %1" /f >/dev/null

# A local data folder with a space in it, as below a user name with a space.
local_unix="$work/Local App Data"
mkdir -p "$local_unix"
local_dir=$(winpath "$local_unix")
port_file=$("$wine_run" winepath -u "$local_dir\\KestruneServer\\control-port.txt" 2>/dev/null | tr -d '\r')
profile_win="$local_dir\\KestruneServer\\ui-profile"
rm -f "$port_file"
# The port the app wrote once it answers there; nothing when it has not within 60 s.
served_port() {
  for _ in $(seq 600); do
    if [ -s "$port_file" ] && win_get "$(cat "$port_file")" / >/dev/null; then
      cat "$port_file"
      return
    fi
    sleep 0.1
  done
}

echo "windows e2e: first start"
"$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" "$(winpath "$product/kestrune-control.exe")" &
pids+=($!)
port=$(served_port)
[ -n "$port" ] || fail "the app never served"
[[ $port =~ ^[0-9]+$ ]] || fail "port file holds '$port'"
page=$(win_get "$port" /)
[[ $page == *"<h2>Set up</h2>"* ]] || fail "no set-up page"
poll=$(win_get "$port" "/api/poll?since=0")
[[ $poll == *'"next":'* ]] || fail "poll answered '$poll'"
code=$(win_get --status --host "evil.example:$port" "$port" / || true)
[ "$code" = 403 ] || fail "foreign Host got $code"
# Only a real Windows with a second account shows another user's process refused; here a Linux
# process stands for one whose owner the system cannot tell, which is refused alike.
code=$(curl -s -o "$work/refused" -w '%{http_code}' "http://127.0.0.1:$port/api/poll?since=0")
[ "$code" = 403 ] || fail "a process whose owner Wine cannot tell got $code"
[ "$(cat "$work/refused")" = "This control app belongs to another user of this computer." ] ||
  fail "refused with '$(cat "$work/refused")'"

echo "windows e2e: second start hands off"
status=0
timeout 120 "$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" \
  "$(winpath "$product/kestrune-control.exe")" || status=$?
[ "$status" = 0 ] || fail "second start ended with $status"
win_get "$port" "/api/poll?since=0" >/dev/null || fail "first instance stopped serving"

# Both starts opened an app window through the registry's default browser.
for _ in $(seq 100); do
  [ "$(grep -c . "$work/browser.log" 2>/dev/null)" -ge 2 ] 2>/dev/null && break
  sleep 0.1
done
expected="\"$browser_win\" --app=http://127.0.0.1:$port/ \"--user-data-dir=$profile_win\" --no-first-run --no-default-browser-check --window-size=700,620"
[ "$(grep -c . "$work/browser.log")" -ge 2 ] || fail "browser started $(grep -c . "$work/browser.log") times"
while IFS= read -r line; do
  [ "$line" = "$expected" ] || fail "browser command line
  got:  $line
  want: $expected"
done < "$work/browser.log"

echo "windows e2e: refusal without docker-compose.yml"
# The first instance must be gone, or this start would hand off to it instead.
# Wine shows a program's Windows command line, which holds this run's folder name.
tag=$(basename "$work")
pkill -f "$tag.*kestrune-control" 2>/dev/null || true
for _ in $(seq 100); do
  pgrep -f "$tag.*kestrune-control" >/dev/null || break
  sleep 0.1
done
mkdir -p "$work/empty folder"
cp "$build/kestrune-control.exe" "$work/empty folder/"
windows_before=$(grep -c . "$work/browser.log")
"$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" \
  "$(winpath "$work/empty folder/kestrune-control.exe")" &
refused=$!
pids+=($refused)
box=$(timeout 90 "$wine_run" "$build/dismiss-box.exe" | tr -d '\r') || fail "no message box appeared"
[ "$box" = "docker-compose.yml not found next to this app.
Run the app from the product folder.
ok-button=1 cancel-button=0" ] || fail "message box showed: $box"
status=0
timeout 60 tail --pid="$refused" -f /dev/null || fail "the refused start did not end after OK"
wait "$refused" || status=$?
[ "$status" = 0 ] || fail "refusal ended with $status"
sleep 1
[ "$(grep -c . "$work/browser.log")" = "$windows_before" ] || fail "the refused start opened a window"
echo "windows e2e: docker events ends with the app"
# An installed product starts the refresher, and with it a docker events child that would stay
# for two minutes; killing the app closes the job object that holds the child.
installed="$work/installed ü"
mkdir -p "$installed"
cp "$build/kestrune-control.exe" "$root/demo/docker-compose.yml" "$installed/"
printf 'TLS_DISABLE=\r\n' > "$installed/.env"
# A docker.exe in the product folder, which Windows's own program search would try before PATH:
# the stand-in browser, which records every start with its command line ("docker ...").
cp "$build/fake-browser.exe" "$installed/docker.exe"
mkdir -p "$work/docker-state/behave"
printf '{"hang": true, "exit_after_s": 120}' > "$work/docker-state/behave/events.json"
"$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" \
  "$(winpath "$installed/kestrune-control.exe")" &
pids+=($!)
events_child() { dockers_of "$work/docker-state" events; }
for _ in $(seq 300); do
  [ -n "$(events_child)" ] && break
  sleep 0.1
done
planted_ran() {
  if grep -q '^docker ' "$work/browser.log"; then
    fail "the docker.exe in the product folder ran: $(grep -m 1 '^docker ' "$work/browser.log")"
  fi
}
planted_ran
[ -n "$(events_child)" ] || fail "no docker events child"
# Once docker events has settled the refresher makes one pass at once, then waits 30 s: the kill
# falls after that pass, while the events child is the app's only child.
sleep 4
pkill -KILL -f "$tag.*installed.*kestrune-control" || fail "the installed app was not running"
for _ in $(seq 100); do
  [ -z "$(events_child)" ] && break
  sleep 0.1
done
[ -z "$(events_child)" ] || fail "docker events outlived the app"
grep -q '"events"' "$work/docker-state/calls.jsonl" || fail "the docker on PATH never ran"
planted_ran

echo "windows e2e: no docker command outlives a killed app"
# Every command starts inside its job, which ends with the app: killed at any moment of a
# refresher pass, the app leaves no docker behind, suspended or running. docker events fails at
# once, so a pass (compose ps and docker version, slowed down) comes every 3 s. The kills fall
# from 1 s after the app serves on: in its first moment it starts the browser and several docker
# commands at once, and Wine itself, killed amid two process starts of one program, can leave
# both children waiting for each other before either runs, job or none.
kill_state="$work/kill-state"
mkdir -p "$kill_state/behave" "$work/killed" "$work/killed-temp"
cp "$build/kestrune-control.exe" "$root/demo/docker-compose.yml" "$work/killed/"
printf 'TLS_DISABLE=\r\n' > "$work/killed/.env"
printf '{"state": "running", "health": "healthy"}' > "$kill_state/container.json"
printf '{"rc": 1, "stderr": "unexpected EOF\\n"}' > "$kill_state/behave/events.json"
printf '{"sleep_s": 0.7}' > "$kill_state/behave/compose-ps.json"
printf '{"sleep_s": 0.7}' > "$kill_state/behave/engine.json"
our_dockers() { dockers_of "$kill_state"; }
# Also those Wine has not yet shown by their Windows command line.
left_behind() { strays_of "$kill_state"; }
killed_app() { pgrep -f "$tag.*killed.kestrune-control" || true; }
caught=0
for delay in 1.0 1.3 1.6 1.9 2.2 2.5 2.8 3.1 3.4 3.7 4.0 4.3 4.6 4.9 5.2 5.5; do
  rm -f "$port_file"
  KESTRUNE_DOCKER_STATE=$kill_state "$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" \
    "TEMP=$(winpath "$work/killed-temp")" "$(winpath "$work/killed/kestrune-control.exe")" &
  launched=$!
  pids+=($launched)
  # Until it serves or ends: a start under Wine on a busy machine can take many seconds.
  for _ in $(seq 2400); do
    [ -s "$port_file" ] && break
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$port_file" ] || fail "the app to be killed never served"
  sleep "$delay"
  [ -n "$(our_dockers)" ] && caught=$((caught + 1))
  pkill -KILL -f "$tag.*killed.kestrune-control" || fail "the app to be killed was not running"
  wait "$launched" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(left_behind)" ] && [ -z "$(killed_app)" ] && break
    sleep 0.05
  done
  left=$(left_behind)
  [ -z "$left" ] || fail "killed $delay s after it served, the app left docker behind: $(for p in $left; do tr '\0' ' ' < "/proc/$p/cmdline"; echo; done)"
done
# Not a test of nothing: docker commands ran at some of those moments.
echo "windows e2e: a docker command ran at $caught of the moments of a kill"
[ "$caught" -ge 3 ] || fail "a docker command ran at only $caught of the moments"
# How the commands joined their job, in the trace of each start: from their start on.
starts=$(grep -c 'runner: commands start inside their job' "$work/killed-temp/kestrune_control_trace.log" || true)
echo "windows e2e: $(grep -m 1 -o 'runner: .*' "$work/killed-temp/kestrune_control_trace.log" || echo 'no runner line traced')"
[ "$starts" -ge 3 ] || fail "the job-list start was traced by $starts of the starts"

echo "windows e2e: a backup and a restore in a folder named with non-ASCII letters"
backup_state="$work/backup-state"
backed="$work/backup Ágnes"
mkdir -p "$backup_state/behave" "$backed/data" "$work/backup-temp"
cp "$build/kestrune-control.exe" "$root/demo/docker-compose.yml" "$backed/"
printf 'TLS_DISABLE=\r\nSECRET_KEY=before\r\n' > "$backed/.env"
printf 'kept on the host' > "$backed/data/notes.txt"
printf '__version__ = "1.0.0"\r\n' > "$backed/__version__.txt"
image="sha256:$(printf 'a%.0s' $(seq 64))"
printf '{"state": "running", "health": "healthy", "image": "%s"}' "$image" > "$backup_state/container.json"
printf '{"kestrune/server:latest": "%s"}' "$image" > "$backup_state/image-ids.json"
# The double's project for this folder (its name's ASCII letters, lower case) and its volume.
printf 'backupgnes_state\n' > "$backup_state/volumes.txt"
backup_app() { pgrep -f "$tag.*backup.*kestrune-control" || true; }
rm -f "$port_file"
KESTRUNE_DOCKER_STATE=$backup_state "$wine_run" "$build/env-launch.exe" "LOCALAPPDATA=$local_dir" \
  "TEMP=$(winpath "$work/backup-temp")" "$(winpath "$backed/kestrune-control.exe")" &
pids+=($!)
port=$(served_port)
[ -n "$port" ] || fail "the app in the backup folder never served"
# Posts PATH with BODY, then waits for the event FN (or a failure) in the poll; prints its arg.
#   act PATH BODY FN
act() {
  local answer events arg
  answer=$(win_get --post "$2" "$port" "$1") || fail "$1 answered '$answer'"
  [ "$answer" = '{"msg":""}' ] || fail "$1 refused: $answer"
  for _ in $(seq 600); do
    events=$(win_get "$port" "/api/poll?since=0")
    arg=$(grep -o "\"arg\":\"[^\"]*\",\"fn\":\"$3\"" <<< "$events" | tail -1 | sed 's/^"arg":"\(.*\)","fn".*/\1/')
    [ -n "$arg" ] && { echo "$arg"; return; }
    grep -q '"fn":"failed"' <<< "$events" && fail "$1 failed: $events"
    sleep 0.1
  done
  fail "$1 never ended: $events"
}
name=$(act /api/backup '{}' backedUp)
file="$backed/backups/$name"
[ -f "$file" ] || fail "no backup file $file"
# The mounts' members are what the double's docker cp wrote, byte for byte.
tar -xOf "$file" mounts/1.tar | cmp -s - "$backup_state/cp-out/data.tar" || fail "the backup's /data is not the double's"
tar -xOf "$file" mounts/2.tar | cmp -s - "$backup_state/cp-out/state.tar" || fail "the backup's /state is not the double's"
acl=$("$wine_run" "$build/file-acl.exe" "$(winpath "$file")" | tr -d '\r') || fail "cannot read the backup's access list"
# Wine shows a file made for its owner alone as one for the user and the system.
grep -qx user <<< "$acl" || fail "the backup's access list leaves the user out: $acl"
[ -z "$(grep -vx -e user -e system <<< "$acl")" ] || fail "the backup's access list lets others in: $acl"

printf 'TLS_DISABLE=\r\nSECRET_KEY=after\r\n' > "$backed/.env"
restored=$(act /api/restore "{\"name\":\"$name\"}" restored)
[[ $restored == "Restored the backup of "* ]] || fail "the restore said '$restored'"
tar -xOf "$file" mounts/1.tar | cmp -s - "$backup_state/cp-in-1.tar" || fail "the restore did not send the backup's /data"
tar -xOf "$file" mounts/2.tar | cmp -s - "$backup_state/cp-in-2.tar" || fail "the restore did not send the backup's /state"
[ "$(cat "$backed/.env")" = "$(printf 'TLS_DISABLE=\r\nSECRET_KEY=before\r')" ] || fail "the backup's .env is not back"
[ -d "$backed/data" ] || fail "no data folder after the restore"
ls "$backed" | grep -q '^data\.before-restore-' && fail "the data moved aside for the restore stayed: $(ls "$backed")"
for f in "$backed"/backups/*.tar; do
  acl=$("$wine_run" "$build/file-acl.exe" "$(winpath "$f")" | tr -d '\r')
  [ -z "$(grep -vx -e user -e system <<< "$acl")" ] && grep -qx user <<< "$acl" ||
    fail "$(basename "$f") lets others in: $acl"
done
[ "$(ls "$backed/backups" | grep -c '\.tar$')" = 2 ] || fail "backups: $(ls "$backed/backups")"

echo "windows e2e: an update and its way back in the same folder"
# An archive whose one image the double does not hold yet, and the release's version.
next="sha256:$(printf 'b%.0s' $(seq 64))"
archive="$work/next-archive"
mkdir -p "$archive/blobs/sha256" "$backed/images"
printf '{}' > "$archive/blobs/sha256/${next#sha256:}"
printf '[{"Config":"blobs/sha256/%s","RepoTags":["kestrune/server:latest"],"Layers":[]}]' \
  "${next#sha256:}" > "$archive/manifest.json"
printf '{"imageLayoutVersion":"1.0.0"}' > "$archive/oci-layout"
tar -C "$archive" -cf "$backed/images/kestrune.tar" blobs manifest.json oci-layout
printf '__version__ = "1.1.0"\r\n' > "$backed/__version__.txt"
# Posts PATH and waits until the poll holds COUNT events FN (or a failure).
#   act_until PATH FN COUNT
act_until() {
  local answer events
  answer=$(win_get --post '{}' "$port" "$1") || fail "$1 answered '$answer'"
  [ "$answer" = '{"msg":""}' ] || fail "$1 refused: $answer"
  for _ in $(seq 600); do
    events=$(win_get "$port" "/api/poll?since=0")
    grep -q '"fn":"failed"' <<< "$events" && fail "$1 failed: $events"
    [ "$(grep -o "\"fn\":\"$2\"" <<< "$events" | wc -l)" -ge "$3" ] && return
    sleep 0.1
  done
  fail "$1 never ended: $events"
}
act_until /api/update updated 1
grep -q "\"image\": *\"$next\"" "$backup_state/container.json" ||
  fail "the update did not run the new image: $(cat "$backup_state/container.json")"
[ "$(ls "$backed/backups" | grep -c '\.tar$')" = 3 ] || fail "no backup before the update: $(ls "$backed/backups")"
states=$(win_get --post '{}' "$port" /api/get_states)
grep -q '"running_version":"1.1.0"' <<< "$states" || fail "the version that runs is not 1.1.0: $states"
grep -q '"previous":true' <<< "$states" || fail "no way back after the update: $states"
act_until /api/rollback updated 2
grep -q "\"image\": *\"$image\"" "$backup_state/container.json" ||
  fail "Go back did not run the earlier image: $(cat "$backup_state/container.json")"
[ "$(ls "$backed/backups" | grep -c '\.tar$')" = 4 ] || fail "no backup before Go back: $(ls "$backed/backups")"
states=$(win_get --post '{}' "$port" /api/get_states)
grep -q '"running_version":"1.0.0"' <<< "$states" || fail "the version that runs is not 1.0.0: $states"
pkill -f "$tag.*backup.*kestrune-control" || fail "the app in the backup folder was not running"
for _ in $(seq 100); do
  [ -z "$(backup_app)" ] && break
  sleep 0.1
done
echo "windows e2e: passed"
