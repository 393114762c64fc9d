# Sourced by the bench scripts: a signed-in home and local usage endpoints
# in "$work" (which the caller made), for an engine to poll.
#
#   $work/home    HOME with Claude and Codex credentials
#   $work/bin     a stand-in `pgrep` reporting a running Codex; put it first on PATH
#   $url          http_fake on 127.0.0.1 answering both usage endpoints
#                 (requests logged to $work/requests.log)
# It uses the shell's one coprocess for the fake.

mkdir -p "$work/bin" "$work/home/.codex" "$work/home/.claude"
printf '#!/bin/sh\necho 4242\n' >"$work/bin/pgrep"
chmod +x "$work/bin/pgrep"
echo '{"tokens":{"access_token":"c"}}' >"$work/home/.codex/auth.json"
echo '{"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}}' \
  >"$work/home/.claude/.credentials.json"
cat >"$work/routes.json" <<'JSON'
{"routes": [
  {"path": "/api/oauth/usage", "status": 200,
   "body": "{\"five_hour\":{\"utilization\":42,\"resets_at\":\"2099-01-01T00:00:00Z\"}}"},
  {"path": "/backend-api/wham/usage", "status": 200,
   "body": "{\"rate_limit\":{\"primary_window\":{\"used_percent\":7,\"limit_window_seconds\":18000}}}"}]}
JSON
coproc FAKE { exec python3 "$root/tests/fakes/http_fake.py" --routes "$work/routes.json" --log "$work/requests.log"; }
read -r word port <&"${FAKE[0]}"
[ "$word" = PORT ] || { echo "fake did not start" >&2; exit 1; }
url="http://127.0.0.1:$port"
