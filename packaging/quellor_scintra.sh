#!/bin/sh
# Starts the scintra relay in the background and exits 0 once it listens:
# a TLS client, running under the process name quellor_scintra, that accepts
# the tunnel's traffic on 127.0.0.1:LOCAL_PORT and carries it to
# SERVER_IP:SERVER_PORT, trusting only the servers' CA.
#
#   quellor_scintra.sh LOCAL_PORT SERVER_IP SERVER_PORT
set -eu

usage() {
    echo "usage: $0 LOCAL_PORT SERVER_IP SERVER_PORT" >&2
    exit 2
}
[ $# -eq 3 ] || usage
local_port=$1 server=$2 server_port=$3
# Only digits, and only address characters: nothing can reach the relay's
# configuration but a port or an address.
case $local_port in '' | *[!0-9]*) usage ;; esac
case $server_port in '' | *[!0-9]*) usage ;; esac
case $server in '' | *[!0-9A-Fa-f.:]*) usage ;; esac
case $server in *:*) server="[$server]" ;; esac

ca=/etc/quellor/ca.crt
state=/run/quellor
relay=$state/quellor_scintra

stunnel=$(command -v stunnel4 || command -v stunnel || true)
if [ -z "$stunnel" ]; then
    echo "$0: stunnel is not installed" >&2
    exit 1
fi

umask 077
mkdir -p "$state"
# The kernel names a process after the file it was started from, so a link
# gives the relay the name the service ends it by.
ln -sfn "$stunnel" "$relay"
cat >"$state/scintra.conf" <<CONF
foreground = no
pid = $state/scintra.pid
syslog = no
output = $state/scintra.log
debug = 4

[scintra]
client = yes
accept = 127.0.0.1:$local_port
connect = $server:$server_port
CAfile = $ca
verifyChain = yes
CONF

# stunnel binds its listening socket before it detaches, so its exit status
# tells whether the relay runs.
exec "$relay" "$state/scintra.conf"
