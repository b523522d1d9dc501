#!/bin/bash
# A real browser as the client: headless Chromium loads a page from
# lighttpd on 127.0.0.1 that calls the program as the device's web pages
# do (fetch GET, fetch POST of URLSearchParams and of FormData,
# XMLHttpRequest with responseXML, a multipart form posted into an
# iframe), and parses each answer as XML. The store's call trace counts
# the program's runs: the no-cache headers must keep the browser from
# answering a repeated call from its cache.
#
#   browser_test.sh PROGRAM
set -u
here=$(dirname "$0")
. "$here/../e2e/server_lib.sh"
serve_program "$1"
cp "$here/browser/page.html" "$work/www/page.html"
start_server
echo 42 > "$work/store/ipc_13_1"
: > "$work/store/calls"

. "$here/../support/check.sh"

# Debian's python3, which has Debian's python3-websocket.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
results=$("$python" "$here/browser/run_page.py" "${base%sc_ready.cgi}page.html" 'runAll()') || {
  echo "FAIL: the browser could not run the page (see above)"
  exit 1
}
echo "browser: $results"
field() {  # field CALL KEY
  "$python" -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]][sys.argv[3]])' \
    "$results" "$1" "$2"
}
for call in fetch_get fetch_get_again fetch_urlsearchparams fetch_formdata \
    xhr_responsexml; do
  check "$call: status" 200 "$(field "$call" status)"
  check "$call: state" 42 "$(field "$call" state)"
done
check "form_in_iframe: state" 42 "$(field form_in_iframe state)"
# The program is silent; lighttpd answers with its own error.
check "fetch_other_command: status" 500 "$(field fetch_other_command status)"
# Six calls answered, each by a run of the program: none from a cache.
check "runs of the program" 6 "$(grep -c '^LIB_Get_IPC_int 13 1$' "$work/store/calls")"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
