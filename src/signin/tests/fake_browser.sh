#!/usr/bin/env bash
# Stands in for the desktop's web browser in sign-in tests. The desktop opens
# it with the service's start page; it loads that page and, when the page
# sends it back to the program's loopback listener, follows that one
# redirect (never the listener's own redirect onwards). Each step is one
# line appended to $TOVIX_FAKE_BROWSER_LOG:
#   open <url>
#   page <status> <location>
#   return <status> <location> <body>
#   end
set -uo pipefail
log=${TOVIX_FAKE_BROWSER_LOG:?}
url=${1:?}
curl_args=(-sS --noproxy '*' --max-time 60)
[[ -n "${SSL_CERT_FILE:-}" ]] && curl_args+=(--cacert "$SSL_CERT_FILE")

echo "open $url" >> "$log"
page=$(curl "${curl_args[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' "$url" 2>/dev/null) || page="failed $?"
echo "page $page" >> "$log"
read -r status location <<< "$page"
if [[ "$status" == 302 && "$location" == http://127.0.0.1:* ]]; then
  body_file=$(mktemp)
  answer=$(curl "${curl_args[@]}" -o "$body_file" -w '%{http_code} %{redirect_url}' "$location" 2>/dev/null) || answer="failed $?"
  echo "return $answer $(tr -d '\r\n' < "$body_file")" >> "$log"
  rm -f "$body_file"
fi
echo "end" >> "$log"
