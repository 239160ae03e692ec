#!/bin/sh
# Starts the scintra relay: a TLS client that listens on 127.0.0.1 at
# LOCAL_PORT and carries every connection it accepts, wrapped in TLS, to
# SERVER_ADDRESS at SERVER_PORT. The relay runs in the background under the
# process name quellor_scintra; its PID is in quellor_scintra.pid beside its
# configuration, and the caller ends it by that PID.
#
# Usage: quellor_scintra.sh LOCAL_PORT SERVER_ADDRESS SERVER_PORT
#
# With LISTEN_FDS=1 in the environment, descriptor 3 is a socket the caller
# has already bound to 127.0.0.1:LOCAL_PORT and listens on; the relay takes
# it over instead of binding the port itself, so the port is never free for
# another user to take in between.
#
# Exits 0 once the relay listens; otherwise non-zero with a message on
# standard error. The outer TLS layer is not verified: the tunnel carried
# inside it authenticates the server itself.
set -eu

rundir=${QUELLOR_SCINTRA_RUNDIR:-/run/quellor}
stunnel=/usr/bin/stunnel4
name=quellor_scintra

fail() {
  echo "quellor_scintra.sh: $*" >&2
  exit 1
}

# A decimal port number from 1 to 65535, without leading zeros.
check_port() {
  case $1 in
    '' | 0* | *[!0-9]*) return 1 ;;
  esac
  [ ${#1} -le 5 ] && [ "$1" -le 65535 ]
}

check_ipv4() {
  case $1 in
    *[!0-9.]* | .* | *. | *..*) return 1 ;;
  esac
  old_ifs=$IFS
  IFS=.
  # shellcheck disable=SC2086
  set -- $1
  IFS=$old_ifs
  [ $# -eq 4 ] || return 1
  for octet; do
    case $octet in
      0?*) return 1 ;;
    esac
    [ ${#octet} -le 3 ] && [ "$octet" -le 255 ] || return 1
  done
}

# Up to eight groups of one to four hex digits, at most one "::", and an
# optional IPv4 address in place of the last two groups.
check_ipv6() {
  case $1 in
    *[!0-9A-Fa-f:.]* | *:::* | *::*::* | '' | *[!:]: | :[!:]*) return 1 ;;
  esac
  addr=$1
  groups=8
  case $addr in
    *.*)
      check_ipv4 "${addr##*:}" || return 1
      addr=${addr%:*}:0:0
      ;;
  esac
  case $addr in
    *::*) compressed=yes ;;
    *) compressed=no ;;
  esac
  old_ifs=$IFS
  IFS=:
  # shellcheck disable=SC2086
  set -- $addr
  IFS=$old_ifs
  count=0
  for group; do
    [ -z "$group" ] && continue
    case $group in
      ????? | *[!0-9A-Fa-f]*) return 1 ;;
    esac
    count=$((count + 1))
  done
  if [ $compressed = yes ]; then
    [ $count -lt $groups ]
  else
    [ $count -eq $groups ]
  fi
}

[ $# -eq 3 ] || fail "usage: quellor_scintra.sh LOCAL_PORT SERVER_ADDRESS SERVER_PORT"
local_port=$1
server=$2
server_port=$3
check_port "$local_port" || fail "invalid local port: $local_port"
check_port "$server_port" || fail "invalid server port: $server_port"
if check_ipv4 "$server" || check_ipv6 "$server"; then :; else
  fail "invalid server address: $server"
fi
[ -x "$stunnel" ] || fail "$stunnel is not installed"

umask 077
mkdir -p "$rundir" || fail "cannot create $rundir"
conf=$rundir/$name.conf
log=$rundir/$name.log
pidfile=$rundir/$name.pid
cat >"$conf" <<CONF || fail "cannot write $conf"
pid = $pidfile
foreground = no
output = $log
[$name]
client = yes
accept = 127.0.0.1:$local_port
connect = $server:$server_port
CONF

# The process takes its name from the link it is started through.
ln -sf "$stunnel" "$rundir/$name" || fail "cannot link $rundir/$name"

# The relay detaches once it listens; its own output goes to a file so
# that it never holds the caller's pipes open.
startlog=$rundir/$name.start
rm -f "$pidfile"
status=0
if [ "${LISTEN_FDS:-}" = 1 ]; then
  # Socket activation: the relay takes descriptor 3 when LISTEN_PID names
  # it, hence the shell that becomes the relay sets it to its own PID.
  # shellcheck disable=SC2016
  sh -c 'LISTEN_PID=$$ exec "$@"' sh "$rundir/$name" "$conf" </dev/null >"$startlog" 2>&1 || status=$?
else
  unset LISTEN_PID
  "$rundir/$name" "$conf" </dev/null >"$startlog" 2>&1 || status=$?
fi
if [ $status -eq 0 ]; then
  rm -f "$startlog"
  # The detached relay writes its pid file once it has settled.
  tries=0
  while [ $tries -lt 50 ]; do
    if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      exit 0
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
  fail "relay to $server port $server_port exited after starting; see $log"
fi
# Keep the failures (and their system error texts) from the start log.
grep -E '^\[!\]|\([0-9]+\)$' "$startlog" | grep -v 'No trusted certificates' >&2 || cat "$startlog" >&2
rm -f "$startlog"
fail "relay to $server port $server_port did not start (exit status $status)"
