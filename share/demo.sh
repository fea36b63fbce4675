#!/usr/bin/env bash
# The demo: the send-as-link journey end to end on this machine. A private
# registry, folders and CA under build/demo/ (never the user's own), the
# services stand-in on a free loopback port, the identity-library stand-in
# with a demo user, then the host add-in sends a few files as links: instant
# links, uploads with progress bars, parcels (one under review), an
# invitation, two files by block upload and a shared workspace through the
# synchronizer stand-in. Then every link is opened and its bytes compared
# with the file sent. Last come the update check, the sent-files page (opened
# in a recorder script that stands for the browser) and the sign-out, after
# which the service refuses the old session. Everything started here is
# stopped on exit, also on failure.
set -euo pipefail
ROOT="$1"
BUILD="$2"
DEMO="$BUILD/demo"

step() { printf '\n--> %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

REG="$BUILD/bin/nimbrel-reg"
HOST="$BUILD/bin/nimbrel-host"
PKI="$BUILD/bin/nimbrel-pki"
SERVICES="$BUILD/bin/nimbrel-services"
KELM="$BUILD/lib/kelm/full/KelmLib.so"
SYNC="$BUILD/bin/BrevantQuillSync.exe"
for program in "$REG" "$HOST" "$PKI" "$SERVICES" "$KELM" "$SYNC"; do
  [ -e "$program" ] || fail "missing $program: build first (./run demo builds)"
done

SERVICES_PID=""
# The library starts the synchronizer stand-in, not this script: its journal
# names the process of every run, and only those still running the
# installed copy are ended.
stop_synchronizers() {
  local journal="$DEMO/sync/journal.jsonl" pid
  [ -f "$journal" ] || return 0
  for pid in $(sed -n 's/.*"event":"start".*"pid":\([0-9]*\).*/\1/p' "$journal" | sort -u); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$DEMO/install/BrevantQuillSync.exe" ]; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
}
cleanup() {
  local status=$?
  stop_synchronizers
  if [ -n "$SERVICES_PID" ] && kill -0 "$SERVICES_PID" 2>/dev/null; then
    kill -TERM "$SERVICES_PID" 2>/dev/null || true
    wait "$SERVICES_PID" 2>/dev/null || true
  fi
  if [ $status -ne 0 ]; then
    printf '\ndemo failed (status %s); the services log is %s\n' "$status" "$DEMO/services.log" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$DEMO"
mkdir -p "$DEMO"/{config,data,runtime,machine,common,tmp,pki,services,files,install,sync}
chmod 700 "$DEMO" "$DEMO/runtime"
umask 077
export XDG_CONFIG_HOME="$DEMO/config" XDG_DATA_HOME="$DEMO/data" XDG_RUNTIME_DIR="$DEMO/runtime"
export BREVANT_MACHINE_REGISTRY="$DEMO/machine/registry.sqlite" BREVANT_COMMON_FILES="$DEMO/common"
export TMPDIR="$DEMO/tmp"

# What the library opens in "the browser" goes to this recorder, never to a
# real browser: it keeps the address (0600) and says what it was handed,
# without its one-time token.
cat >"$DEMO/browser" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >"$DEMO/opened.url"
printf 'browser (recorder) opens %s\n' "\${1%%token=*}token=(one-time)"
EOF
chmod 700 "$DEMO/browser"
export BREVANT_URL_OPENER="$DEMO/browser"

step "a CA and a loopback server certificate (nimbrel-pki), trusted through CURL_CA_BUNDLE"
"$PKI" "$DEMO/pki" | sed 's/^/    /'
export CURL_CA_BUNDLE="$DEMO/pki/ca.pem"

# Generated per run; they stay in files of this folder (0600), never on a
# command line or the screen.
random_text() { openssl rand -hex "$1"; }
CLIENT_SECRET="$(random_text 24)"
HELPER_SECRET="$(random_text 24)"
SIGN_IN_CODE="demo-$(random_text 8)"
DEMO_USER_ID="DEMO$(random_text 6 | tr a-f A-F)@BrevantID"
WORKSPACE_KEY="$(random_text 24)"

step "the services stand-in on a free loopback port, with a fresh state folder"
cat >"$DEMO/services.json" <<EOF
{
  "client_id": "BrevantFolinar9",
  "client_secret": "$CLIENT_SECRET",
  "users": [{"id": "U1", "email": "ann@example.com", "display_name": "Ann Example",
             "first_name": "Ann", "last_name": "Example", "sign_in_code": "$SIGN_IN_CODE",
             "workspace_key": "$WORKSPACE_KEY",
             "limits": {"can_send_to_individuals": true, "can_send_av": false,
                        "av_extensions": ["mp3", "mp4", "mov", "wav", "avi"],
                        "default_access_mode": "legacy", "restrictions": false}}],
  "review": {"pending_polls": 1, "final_state": "ACTIVE"}
}
EOF
"$SERVICES" --port 0 --state "$DEMO/services" --cert "$DEMO/pki/server.pem" --key "$DEMO/pki/server-key.pem" \
  --config "$DEMO/services.json" >"$DEMO/services.out" 2>"$DEMO/services.log" &
SERVICES_PID=$!
BASE=""
for _ in $(seq 1 100); do
  BASE="$(head -n 1 "$DEMO/services.out" 2>/dev/null || true)"
  [ -n "$BASE" ] && break
  kill -0 "$SERVICES_PID" 2>/dev/null || fail "the services stand-in did not start: $(cat "$DEMO/services.log")"
  sleep 0.05
done
[ -n "$BASE" ] || fail "the services stand-in printed no address"
echo "    serving at $BASE (pid $SERVICES_PID)"
AUTHORITY="${BASE#https://}"

step "the demo registry: product defaults (share/defaults.reg), the stand-in's addresses and generated secrets"
"$REG" import "$ROOT/share/defaults.reg"
cat >"$DEMO/demo.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick]
"tMasterURL"="$BASE/api"
"tUpdateServiceURL"="$BASE/update/v1/check"
"tMessagingServiceURL"="$BASE/ipm/"

[HKEY_CURRENT_USER\\Software\\Brevant\\Brevant Folinar\\ZD\\Kelm]
"tMasterURL"="$BASE"
"tClientSecret"="$CLIENT_SECRET"
"tFolinHelperClientSecret"="$HELPER_SECRET"
"tSuccessPageURL"="$BASE/folinaroauth/success.html"

[HKEY_CURRENT_USER\\Software\\Brevant\\Brevant Folinar\\ZD\\ServiceDefaults]
"tShareApiHost"="$AUTHORITY"
"tWebServicesApiHost"="$AUTHORITY"
"tZovHost"="$AUTHORITY"
"tAccountHost"="$AUTHORITY"
"tAccountHostV3"="$AUTHORITY"
EOF
"$REG" import "$DEMO/demo.reg"
rm -f "$DEMO/demo.reg"
"$REG" query 'HKCU\Software\Brevant\Brevant Folinar\ZD\Pellwick' | sed 's/^/    /'

step "the synchronizer stand-in, installed where the host's App Paths entry points"
# The host (build/bin) and the synchronizer (demo/install) both lie under the
# full product's install path, so both decide on the edition "Folinar" and
# meet on the same channel names.
cp "$SYNC" "$DEMO/install/BrevantQuillSync.exe"
cat >"$DEMO/sync.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe]
"Path"="$DEMO/install/"

[HKEY_LOCAL_MACHINE\\Software\\Brevant\\Brevant Folinar\\ZD\\InstallPath]
@="$BUILD/"
EOF
"$REG" import "$DEMO/sync.reg"
rm -f "$DEMO/sync.reg"
export NIMBREL_SYNC_JOURNAL="$DEMO/sync"
# The key the synchronizer shows the workspace service for the demo user; in
# a file of its own (0600), read when the synchronizer starts.
printf '%s\n' "$WORKSPACE_KEY" >"$DEMO/sync/workspace.key"
export NIMBREL_SYNC_WORKSPACE_KEY_FILE="$DEMO/sync/workspace.key"
echo "    $DEMO/install/BrevantQuillSync.exe, the edition \"Folinar\" for both ends"

step "the library's synchronizer client connects, starting the stand-in it finds through App Paths"
"$HOST" sync-status | sed 's/^/    /' || fail "no synchronizer"

step "the identity-library stand-in under the demo's common files, signed in as a demo desktop user"
"$ROOT/standins/kelm/install-kelm.sh" "$BREVANT_COMMON_FILES" "$KELM" | sed 's/^/    /'
export KELM_STANDIN_DEFAULT_USER="$DEMO_USER_ID"
export KELM_STANDIN_JUMP_BASE="$BASE/kelm/jump/v1"
export KELM_STANDIN_CONTINUE_TOKEN="$SIGN_IN_CODE"
export KELM_STANDIN_CLIENT_SECRET="$HELPER_SECRET"

step "sample files, one larger than 25 MiB (its upload body goes through a temporary file)"
FILES="$DEMO/files"
{
  printf '%%PDF-1.4\n%% FolinNimbrel demo report\n'
  head -c 200000 /dev/urandom | base64
  printf '\n%%%%EOF\n'
} >"$FILES/Quarterly Report.pdf"
head -c 150000 /dev/urandom >"$FILES/budget.xlsx"
head -c $((30 * 1024 * 1024 + 123)) /dev/urandom >"$FILES/site-survey.zip"
head -c 4096 /dev/urandom >"$FILES/interview.mp4"
head -c $((12 * 1024 * 1024 + 45)) /dev/urandom >"$FILES/board-deck.pptx"
head -c 80000 /dev/urandom >"$FILES/minutes.docx"
ls -l "$FILES" | tail -n +2 | sed 's/^/    /'

step "the host add-in loads libFolinNimbrel.so and signs in by single sign-on"
"$HOST" whoami | sed 's/^/    /'
"$HOST" limits pdf zip mp4 | sed 's/^/    /'

step "send three files as links to bob@example.com (the video is refused by the account's limits)"
"$HOST" send --to bob@example.com "$FILES/budget.xlsx" "$FILES/site-survey.zip" "$FILES/interview.mp4" \
  | tee "$DEMO/send1.out" || true
grep -q "interview.mp4: files of type \"mp4\" may not be sent" "$DEMO/send1.out" || fail "the video was not refused"

step "send the report for review: its parcel is polled until the review is done"
"$HOST" send --review "$FILES/Quarterly Report.pdf" | tee "$DEMO/send2.out"

# The sends above are REST uploads: the block-upload preference is on in the
# product defaults, but the block-upload experiment is not set here, so only
# an add-in that always sends by block upload (--block) reaches the
# synchronizer.
step "send two files by block upload: the synchronizer stand-in uploads them into their reserved assets"
"$HOST" info | grep 'block upload' | sed 's/^/    /'
"$HOST" send --block "$FILES/board-deck.pptx" "$FILES/minutes.docx" | tee "$DEMO/send3.out"
# Journal entries are JSON objects with their keys in name order.
printf '    the synchronizer received: %s\n' "$(grep -o '^{"command":"[A-Za-z]*"' "$DEMO/sync/journal.jsonl" \
  | sed 's/^{"command":"//; s/"$//' | grep -v -e RegisterFor -e GetSynchronizerOpResponse | tr '\n' ' ')"
grep '"event":"block_upload"' "$DEMO/sync/journal.jsonl" | grep '"step":"done"' \
  | sed 's/.*"asset_id":"\([^"]*\)".*"id":\([0-9]*\).*"status":\([0-9]*\).*/    job \2 uploaded into asset \1 (HTTP \3)/'

step "every link opens the very bytes that were sent"
check_links() {
  local out="$1"
  local in_links=0 name url
  while IFS= read -r line; do
    if [ "$line" = "links a mail would carry" ]; then in_links=1; continue; fi
    [ $in_links -eq 1 ] || continue
    case "$line" in
      *"preview https://"*) continue ;;
      *": not sent") continue ;;
      "  "*": https://"*)
        name="${line#  }"; name="${name%%: https://*}"
        url="https://${line##*: https://}"
        curl -sf --cacert "$CURL_CA_BUNDLE" -o "$DEMO/tmp/fetched" "$url" || fail "cannot open $url"
        if cmp -s "$DEMO/tmp/fetched" "$FILES/$name"; then
          printf '    %-22s %s  same %s bytes\n' "$name" "$url" "$(stat -c %s "$FILES/$name")"
        else
          fail "$url does not hold the bytes of $name"
        fi
        CHECKED=$((CHECKED + 1))
        ;;
    esac
  done <"$out"
}
CHECKED=0
check_links "$DEMO/send1.out"
check_links "$DEMO/send2.out"
check_links "$DEMO/send3.out"
[ "$CHECKED" -eq 5 ] || fail "expected 5 links, checked $CHECKED"

step "a shared workspace from two of the files, made by the synchronizer in the workspace service"
"$HOST" workspace "Quarterly review" "$FILES/Quarterly Report.pdf" "$FILES/budget.xlsx" | tee "$DEMO/workspace.out" \
  || fail "no shared workspace"
WORKSPACE_LINK="$(sed -n 's/^  12 ready: \(https:.*\)$/\1/p' "$DEMO/workspace.out")"
[ -n "$WORKSPACE_LINK" ] || fail "the workspace came without a link"
curl -sf --cacert "$CURL_CA_BUNDLE" -o "$DEMO/tmp/workspace.html" "$WORKSPACE_LINK" || fail "cannot open $WORKSPACE_LINK"
grep -q "2 files: Quarterly Report.pdf, budget.xlsx." "$DEMO/tmp/workspace.html" \
  || fail "the workspace page does not list both files"
printf '    %s opens the workspace with both files\n' "$WORKSPACE_LINK"
for name in "Quarterly Report.pdf" "budget.xlsx"; do
  curl -sf --cacert "$CURL_CA_BUNDLE" -o "$DEMO/tmp/fetched" "$WORKSPACE_LINK/files/${name// /%20}" \
    || fail "cannot fetch $name from the workspace"
  cmp -s "$DEMO/tmp/fetched" "$FILES/$name" || fail "the workspace's $name does not hold the file's bytes"
  printf '    %-22s same %s bytes in the workspace\n' "$name" "$(stat -c %s "$FILES/$name")"
done
rm -f "$DEMO/tmp/workspace.html" "$DEMO/tmp/fetched"

step "what the services stand-in stored: each asset's bytes beside the file's"
for name in "budget.xlsx" "site-survey.zip" "Quarterly Report.pdf" "board-deck.pptx" "minutes.docx"; do
  want="$(sha256sum <"$FILES/$name" | cut -d' ' -f1)"
  found=""
  for asset in "$DEMO/services/assets"/*; do
    if [ "$(stat -c %s "$asset")" = "$(stat -c %s "$FILES/$name")" ] && \
       [ "$(sha256sum <"$asset" | cut -d' ' -f1)" = "$want" ]; then found="$asset"; break; fi
  done
  [ -n "$found" ] || fail "no stored asset holds the bytes of $name"
  printf '    %-22s sha256 %s  stored as assets/%s\n' "$name" "${want:0:16}..." "$(basename "$found")"
done
leftover="$(find "$DEMO/tmp" -mindepth 1 -name '*-*-*-*' -type f | wc -l)"
[ "$leftover" -eq 0 ] || fail "temporary upload bodies were left behind"

step "check for updates: the update service's answer goes under a key the host names"
"$HOST" updates 'Software\Brevant\Host Add-in\Update' | sed 's/^/    /'
"$REG" query 'HKCU\Software\Brevant\Host Add-in\Update' /v latest_version >/dev/null \
  || fail "the update answer was not written"

step "open the sent-files page: the send API hands out a one-time address for the browser"
rm -f "$DEMO/opened.url"
"$HOST" sent-files | sed 's/^/    /'
for _ in $(seq 1 100); do [ -s "$DEMO/opened.url" ] && break; sleep 0.05; done
[ -s "$DEMO/opened.url" ] || fail "the browser was handed nothing"
# The address goes to curl in a file, not on its command line.
printf 'url = "%s"\n' "$(cat "$DEMO/opened.url")" >"$DEMO/opened.curl"
fetch_opened() { curl -s -o /dev/null -w '%{http_code}' --cacert "$CURL_CA_BUNDLE" -K "$DEMO/opened.curl"; }
first="$(fetch_opened)"
again="$(fetch_opened)"
printf '    the address answers %s, and %s when used again\n' "$first" "$again"
[ "$first" = 200 ] && [ "$again" = 404 ] || fail "the sent-files address is not a one-time page"
rm -f "$DEMO/opened.url" "$DEMO/opened.curl"

step "sign out: a hidden browser window loads the identity service's sign-out page, which ends the session"
# Single sign-on off for these runs: the host connects on the stored
# account's tokens alone, or not at all.
without_sign_on() { env -u KELM_STANDIN_CONTINUE_TOKEN "$@"; }
echo "    before: the stored account's session serves the host"
without_sign_on "$HOST" connect | sed 's/^/      /'
# The stored accounts (protected) as they are now, to be put back afterwards.
"$REG" export 'HKCU\Software\Brevant\Brevant Synchronizer\ZD' "$DEMO/signed-in.reg" >/dev/null
"$HOST" signout | sed 's/^/    /'

step "the old tokens are refused: the signed-out account put back, the host cannot connect on it"
"$REG" import "$DEMO/signed-in.reg" >/dev/null
rm -f "$DEMO/signed-in.reg"
status=0
without_sign_on "$HOST" connect >"$DEMO/connect.out" || status=$?
sed 's/^/    /' "$DEMO/connect.out"
[ "$status" -ne 0 ] || fail "the old session still works"
echo "    the old access token no longer opens the service: its session is over"

step "done: the services stand-in stops now"
