#!/usr/bin/env bash
# Builds the Debian package and installs it on a booted Debian 12 system, then
# checks it as an administrator would: the unit, the local API and its token,
# who may use it, the client, the documentation, a crash, a stop, an
# upgrade, removal and purge. Each check prints one line as it passes.
#
# The system is a container: a Debian 12 root booted by systemd-nspawn with a
# private network, so nothing of the host's network or NetworkManager is
# touched. The root and the packages installed into it are cached outside the
# checkout, in QUELLOR_INSTALL_CACHE (default /var/cache/quellor-install-test),
# and fetched on the host before the container starts. Exits 77 when the
# container cannot boot here.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUELLOR_INSTALL_CACHE:-/var/cache/quellor-install-test}
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
# A root older than this is made anew, so that it does not drift far behind
# the release.
root_max_age_days=30

skip() { echo "install test skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# With pipefail, "cmd | grep -q" fails whenever grep exits on its match
# before cmd has written the rest: the checks read all of a command's
# output (grep >/dev/null) instead.
passed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }

[ "$(id -u)" = 0 ] || skip "needs root"
if [ "${QUELLOR_DEPS_INSTALLED:-}" != 1 ]; then
  "$root_dir/scripts/install-deps.sh"
fi
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"

work=$(mktemp -d /var/tmp/quellor-install-test.XXXXXX)
nspawn_pid=
leader=

row_pids=
cleanup() {
  # The host's programs some rows run inside the container's namespaces.
  # shellcheck disable=SC2086
  [ -z "$row_pids" ] || kill $row_pids 2>/dev/null || true
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

service_log() { in_container journalctl -u quellorservice --no-pager -n 20 >&2 || true; }

# Runs a command inside the booted container, with a plain environment.
in_container() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# ---- the package ---------------------------------------------------------

version=$(sed -n '1s/^quellor (\([^)]*\)).*/\1/p' "$root_dir/debian/changelog")
src=$work/src/quellor-$version
mkdir -p "$src"
# The committed and the new files of the checkout, without build folders.
if git -C "$root_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$root_dir" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$root_dir" --anchored --exclude=./build* --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

if (cd "$src" && cmake -S . -B "$work/no-ca" -G Ninja -DQUELLOR_TESTS=OFF -DQUELLOR_BENCH=OFF \
      -DQUELLOR_SERVER_CA="$work/missing-ca.crt" >"$work/no-ca.log" 2>&1); then
  fail "the build configured without the VPN servers' CA"
fi
grep -q "CA certificate is missing" "$work/no-ca.log" || { cat "$work/no-ca.log"; fail "no CA: unexpected error"; }
ok "the build refuses to configure without the VPN servers' CA"

# The tests ran in this checkout's own builds already.
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -b -us -uc --build-profiles=nocheck >"$work/package.log" 2>&1); then
  tail -n 40 "$work/package.log"
  fail "dpkg-buildpackage failed"
fi
deb=$(ls "$work"/src/quellor_"$version"_*.deb)
debname=$(basename "$deb")
ok "dpkg-buildpackage built $debname ($(($(stat -c %s "$deb") / 1024)) KiB)"

lintian --fail-on error --tag-display-limit 0 "$work"/src/quellor_"$version"_*.changes >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reported errors"; }
sed 's/^/  lintian: /' "$work/lintian.log"
ok "lintian: no errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

# ---- the Debian 12 root --------------------------------------------------

mmdebstrap_args=(--variant=apt --include=systemd,systemd-sysv,dbus,iproute2,curl,ca-certificates
                 bookworm)
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main"
         "deb $security bookworm-security main")
key=$(printf '%s\n' "${mmdebstrap_args[@]}" "${sources[@]}" | sha256sum | cut -c1-12)
tarball=$cache/bookworm-$key.tar
mkdir -p "$cache/lists" "$cache/archives"
exec 9>"$cache/lock"
flock 9   # one run at a time makes or refreshes the cache
if [ -z "$(find "$tarball" -mtime -"$root_max_age_days" 2>/dev/null)" ]; then
  echo "making the Debian 12 root in $cache (a few minutes, once)"
  rm -f "$cache"/bookworm-*.tar "$cache"/.bookworm-*.tar
  mmdebstrap --quiet "${mmdebstrap_args[@]}" "$cache/.bookworm-$key.tar" "${sources[@]}" \
    </dev/null >"$work/mmdebstrap.log" 2>&1 || { tail -n 20 "$work/mmdebstrap.log"; fail "mmdebstrap failed"; }
  mv "$cache/.bookworm-$key.tar" "$tarball"
fi
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"

# The container has no network: the package's dependencies are fetched on the
# host, by apt working on the container's root, from lists and archives kept
# in the cache. The lists are refreshed only when a fetch fails with them.
cp -a "$cache/lists/." "$root/var/lib/apt/lists/"
cp -l "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null ||
  cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
cp "$deb" "$root/root/"
apt_on_root() { apt-get -q -o Dir="$root" -o Dir::State::Status="$root/var/lib/dpkg/status" "$@"; }
# systemd-resolved for the DNS row and openssh-server for the SSH row,
# installed there.
fetch() { apt_on_root install --download-only -y "$root/root/$debname" systemd-resolved openssh-server >>"$work/fetch.log" 2>&1; }
if ! fetch; then
  apt_on_root update >>"$work/fetch.log" 2>&1 || { tail -n 20 "$work/fetch.log"; fail "apt-get update failed"; }
  fetch || { tail -n 20 "$work/fetch.log"; fail "could not fetch the package's dependencies"; }
  rm -rf "$cache/lists" && cp -a "$root/var/lib/apt/lists" "$cache/lists"
fi
for f in "$root"/var/cache/apt/archives/*.deb; do
  [ -e "$cache/archives/${f##*/}" ] || cp "$f" "$cache/archives/"
done
flock -u 9

# ---- boot ------------------------------------------------------------------

# Boots the root; sets nspawn_pid, leader and state (running or degraded), or
# skips when the container cannot boot here.
boot_container() {
  systemd-nspawn -D "$root" --register=no --keep-unit --private-network -b --console=passive \
    >>"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  # The container's PID 1 is the child of systemd-nspawn once it runs systemd.
  for _ in $(seq 150); do
    leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
    leader=
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$leader" ]; then
    cat "$work/nspawn.log"
    skip "systemd-nspawn could not start systemd in a container here"
  fi
  # "offline" until systemd answers on its socket.
  for _ in $(seq 90); do
    state=$(timeout 90 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) || true
    [ "$state" != offline ] && [ -n "$state" ] && break
    sleep 1
  done
  case $state in
    running) ;;
    degraded) echo "  note: units failed at boot: $(in_container systemctl --failed --no-legend --plain | cut -d' ' -f1 | xargs)" ;;
    *) cat "$work/nspawn.log"; skip "systemd did not finish booting in the container (state: ${state:-none})" ;;
  esac
}

# Shuts the container down and boots it again.
reboot_container() {
  in_container systemctl poweroff >/dev/null 2>&1 || true
  for _ in $(seq 120); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not power off"
  wait "$nspawn_pid" 2>/dev/null || true
  boot_container
}

boot_container
ok "Debian 12 booted under systemd-nspawn with a private network (state: $state)"

# ---- install -----------------------------------------------------------------

in_container sh -c 'cd /root && apt-get install -y -q "./$1"' sh "$debname" >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log"; fail "apt-get install failed"; }
ok "apt-get install ./$debname"

[ "$(in_container systemctl is-enabled quellorservice)" = enabled ] || fail "quellorservice is not enabled"
for _ in $(seq 50); do
  [ "$(in_container systemctl is-active quellorservice)" = active ] && break
  sleep 0.2
done
[ "$(in_container systemctl is-active quellorservice)" = active ] ||
  { service_log; fail "quellorservice is not active"; }
ok "quellorservice.service is enabled and active"
[ "$(in_container systemctl is-enabled quellor-killswitch)" = enabled ] || fail "quellor-killswitch is not enabled"
ok "quellor-killswitch.service (the rules from early boot) is enabled"

token() {
  python3 -c 'import base64, hashlib, sys; print(base64.b64encode(hashlib.md5(sys.argv[1].encode()).digest()[:15]).decode())' "$1"
}
# Prints the status code and the body of GET /auth with the given token.
get_auth() {
  in_container curl -s --max-time 5 -w ' %{http_code}' -H "Authorization: Token $1" http://127.0.0.1:3747/auth || true
}
# Waits until GET /auth takes the token: answered, logged in or not.
wait_for_api() {
  for _ in $(seq 50); do
    case $(get_auth "$1") in
      '{"status":"Not authorized"} 401' | '{"status":"Authorized"} 200') return 0 ;;
    esac
    sleep 0.2
  done
  return 1
}
# NetworkManager may set the host name back from /etc/hostname later on.
api_answers() { wait_for_api "$(token "$(in_container hostname)")"; }
old_name=$(in_container hostname)
old_token=$(token "$old_name")
wait_for_api "$old_token" && [ "$(get_auth "$old_token")" = '{"status":"Not authorized"} 401' ] ||
  fail "GET /auth with the host's token answered: $(get_auth "$old_token")"
[ "$(get_auth wrong)" = ' 401' ] || fail "GET /auth with a wrong token answered: $(get_auth wrong)"
ok "GET /auth answers 401 {\"status\":\"Not authorized\"} to the token of $old_name, an empty 401 to a wrong one"

# The service keeps the relay's port out of the ephemeral ports, through the
# one kernel setting its unit lets it write.
reserved=$(in_container cat /proc/sys/net/ipv4/ip_local_reserved_ports)
[[ ,$reserved, == *,44194,* ]] || { service_log; fail "port 44194 is not reserved: '$reserved'"; }
ok "the relay's port 44194 is reserved from the ephemeral ports ($reserved)"

in_container hostname quellor-renamed
new_token=$(token quellor-renamed)
[ "$(get_auth "$new_token")" = '{"status":"Not authorized"} 401' ] ||
  fail "after the rename GET /auth with the new token answered: $(get_auth "$new_token")"
[ "$(get_auth "$old_token")" = ' 401' ] || fail "after the rename the old token was not refused"
ok "after a host-name change the new name's token is taken and the old one refused"

version_line=$(in_container quellor --version)
[[ $version_line == *"$version"* ]] || fail "quellor --version printed: $version_line"
ok "quellor --version: $version_line"
show=$(in_container quellor server show </dev/null 2>&1) && fail "quellor server show succeeded without an account"
[ "$(printf '%s\n' "$show" | sed -n 1p)" = "Missing login details, please enter them now" ] ||
  fail "quellor server show printed: $show"
ok "quellor server show without an account: $(printf '%s' "$show" | tr '\n' '|')"

# Only root and the group quellor, which the package made, may use the
# service; the kernel tells the service who is calling.
group=$(in_container getent group quellor) || fail "the group quellor does not exist after install"
gid=$(printf '%s' "$group" | cut -d: -f3)
[ "$gid" -lt 1000 ] || fail "quellor is not a system group: $group"
in_container useradd --groups quellor qmember
in_container useradd qoutsider
member=$(in_container runuser -u qmember -- quellor status 2>&1) ||
  { service_log; fail "quellor status as a member of quellor failed: $member"; }
[ "$(printf '%s\n' "$member" | sed -n 1p)" = Disconnected ] || fail "quellor status as a member printed: $member"
outsider_status=0
outsider=$(in_container runuser -u qoutsider -- quellor status 2>&1) || outsider_status=$?
denied="quellor: permission denied: only root and members of the group quellor may use quellorservice"
denied="$denied (add yourself with: sudo usermod -aG quellor \$USER, then log in again)"
[ "$outsider_status:$outsider" = "1:$denied" ] ||
  fail "quellor status outside the group ended with $outsider_status: $outsider"
ok "the system group quellor ($gid) exists; a member runs quellor status ($(printf '%s' "$member" | tr '\n' '|')), anyone else gets one line and status 1"

# The problem report, gathered by the sandboxed unit for a member: the
# journal and the tools can be read from inside the unit.
report=$(in_container runuser -u qmember -- quellor report --stdout 2>&1) ||
  { service_log; fail "quellor report as a member failed: $report"; }
for part in "== NetworkManager: devices ==" "== routes ==" "== the service's last 500 log lines =="; do
  section=$(printf '%s\n' "$report" | sed -n "/^$part\$/,/^\$/p")
  [ -n "$section" ] || fail "quellor report has no part $part: $report"
  printf '%s\n' "$section" | grep '(could not be read' >/dev/null && fail "quellor report could not read $part: $section"
done
ok "a member's quellor report holds the devices, the routes and the service's journal ($(printf '%s\n' "$report" | wc -c) bytes)"

for f in /usr/share/man/man1/quellor.1.gz /usr/share/man/man8/quellorservice.8.gz \
         /usr/share/man/man8/quellor_scintra.sh.8.gz /usr/share/bash-completion/completions/quellor \
         /usr/share/zsh/vendor-completions/_quellor /usr/share/fish/vendor_completions.d/quellor.fish; do
  in_container test -s "$f" || fail "$f is missing"
done
completion=$(in_container bash -c 'source /usr/share/bash-completion/completions/quellor && complete -p quellor')
# Each shell's installed script is the one the program prints, and reads
# without an error (zsh and fish of the host: the container has neither).
for pair in bash:/usr/share/bash-completion/completions/quellor zsh:/usr/share/zsh/vendor-completions/_quellor \
            fish:/usr/share/fish/vendor_completions.d/quellor.fish; do
  in_container quellor --generate-completion="${pair%%:*}" | cmp -s - "$root${pair#*:}" ||
    fail "${pair#*:} is not what quellor --generate-completion=${pair%%:*} prints"
done
zsh -n "$root/usr/share/zsh/vendor-completions/_quellor" || fail "zsh cannot read its completion script"
fish --no-execute "$root/usr/share/fish/vendor_completions.d/quellor.fish" || fail "fish cannot read its completion script"
ok "man pages quellor(1), quellorservice(8), quellor_scintra.sh(8) and the completion of bash ($completion), zsh and fish are installed"

# The unit's sandbox, with a probe in place of the service: it must let the
# tools the service runs do their work and the service write its files.
sed -e 's|^ExecStart=.*|ExecStart=/bin/sh /etc/quellor/probe.sh|' -e 's|^Type=.*|Type=oneshot|' \
    -e '/^Restart/d' -e '/^\[Install\]/,$d' "$root/lib/systemd/system/quellorservice.service" \
    >"$root/etc/systemd/system/quellor-probe.service"
cat >"$root/etc/quellor/probe.sh" <<'EOF'
set -eu
echo written >/etc/quellor/.probe && rm /etc/quellor/.probe
echo written >/etc/NetworkManager/system-connections/.probe && rm /etc/NetworkManager/system-connections/.probe
nmcli connection reload
ip route add blackhole 198.18.255.254/32 && ip route del blackhole 198.18.255.254/32
/usr/sbin/quellor_scintra.sh 41194 127.0.0.1 9
printf 'table inet quellor_probe {}\ndelete table inet quellor_probe\n' | nft -f -
kill "$(cat /run/quellor/quellor_scintra.pid)"
EOF
in_container systemctl daemon-reload
in_container systemctl start quellor-probe.service ||
  { in_container journalctl -u quellor-probe --no-pager | tail -n 20; fail "the probe failed in the unit's sandbox"; }
rm -f "$root/etc/systemd/system/quellor-probe.service" "$root/etc/quellor/probe.sh"
in_container systemctl daemon-reload
exposure=$(systemd-analyze security --offline=true "$root/lib/systemd/system/quellorservice.service" 2>/dev/null |
           sed -n 's/.*Overall exposure level for [^:]*: //p')
ok "in the unit's sandbox nmcli, ip, nft, the relay start and its end by PID work and the files are written (exposure $exposure)"

# ---- programs outside the tunnel under systemd --------------------------------

# A member's programs run as units of the container's own systemd, so that
# they start in the tree it manages (nsenter leaves a process in the host's
# cgroup). `quellor exclude` puts its command into a scope of
# quellor-exclude.slice; `split add` and `split remove` move a running one
# there and back to its unit's slice; the scope goes when its program
# ends, and the slice once no program is left.
cgroup_of() { in_container sed -n 's/^0:://p' "/proc/$1/cgroup"; }
main_pid_of() { in_container systemctl show -p MainPID --value "$1"; }
as_member() { in_container runuser -u qmember -- quellor "$@"; }
wait_until() {
  for _ in $(seq 50); do "$@" && return 0; sleep 0.1; done
  return 1
}
scope_of() { [[ $(cgroup_of "$1") == /quellor.slice/quellor-exclude.slice/quellor-exclude-"$1"-*.scope ]]; }
nothing_outside() { [ "$(as_member split)" = "Nothing is outside the tunnel" ]; }
slice_gone() { [ "$(in_container systemctl is-active quellor-exclude.slice)" != active ]; }
in_container systemd-run --quiet --unit=quellor-excluded --uid=qmember quellor exclude sleep 60
wait_until scope_of "$(main_pid_of quellor-excluded)" ||
  { service_log; fail "quellor exclude left its command in $(cgroup_of "$(main_pid_of quellor-excluded)")"; }
excluded_pid=$(main_pid_of quellor-excluded)
excluded_cgroup=$(cgroup_of "$excluded_pid")
as_member split | grep "^ *$excluded_pid  qmember  sleep 60\$" >/dev/null || fail "quellor split does not list $excluded_pid: $(as_member split)"
in_container systemd-run --quiet --unit=quellor-included --uid=qmember sleep 60
included_pid=$(main_pid_of quellor-included)
home=$(cgroup_of "$included_pid")
as_member split add "$included_pid" >/dev/null || { service_log; fail "quellor split add $included_pid failed"; }
scope_of "$included_pid" || fail "quellor split add left $included_pid in $(cgroup_of "$included_pid")"
as_member split remove "$included_pid" >/dev/null || { service_log; fail "quellor split remove $included_pid failed"; }
returned=$(cgroup_of "$included_pid")
# systemd moves a process into no unit that already runs but a delegated
# one: it goes back to the slice of its unit, in a scope of its own.
[[ $returned == "${home%/*}"/quellor-returned-"$included_pid"-*.scope ]] ||
  fail "quellor split remove put $included_pid in $returned, not beside $home"
in_container kill "$excluded_pid"
wait_until nothing_outside || fail "the ended program is still listed: $(as_member split)"
[ -z "$(in_container systemctl list-units --all --plain --no-legend 'quellor-exclude-*.scope')" ] ||
  fail "a scope outlived its program: $(in_container systemctl list-units --all --plain --no-legend 'quellor-exclude-*')"
wait_until slice_gone || fail "quellor-exclude.slice outlived the last program"
in_container kill "$included_pid"
ok "quellor exclude runs its command in $excluded_cgroup; split add and remove move a program from $home there and back to $returned; the scope and the slice go with the programs"

# ---- a login through the installed account API helper ------------------------

helper=/usr/libexec/quellor/quellor-account
[ "$(in_container stat -c '%a %U:%G' "$helper")" = "755 root:root" ] ||
  fail "$helper: $(in_container stat -c '%a %U:%G' "$helper" 2>&1)"
# An account API inside the container: stunnel (a dependency of the package)
# takes TLS on 127.0.0.1:443 for the API's host name, with a certificate from
# a throwaway CA that the container's bundle is made to trust, and answers
# each request from a small script with an account of one location, Testland
# (192.0.2.1, where nothing answers). The service runs the helper under its
# unit, which must let it resolve the name, connect and read the bundle.
api_dir=/var/lib/apitest
bundle=$root/etc/ssl/certs/ca-certificates.crt
start_api() {
  mkdir -p "$root$api_dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=apitest-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj /CN=api.quellor.example \
    -keyout "$root$api_dir/api.key" -out "$work/api.csr" >/dev/null 2>&1
  openssl x509 -req -in "$work/api.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:api.quellor.example\n') -out "$root$api_dir/api.pem" >/dev/null 2>&1 ||
    fail "openssl could not make the test account API's certificate"
  cp "$bundle" "$work/bundle.saved"
  cp "$root/etc/hosts" "$work/hosts.saved"
  cat "$work/ca.pem" >>"$bundle"
  echo "127.0.0.1 api.quellor.example" >>"$root/etc/hosts"
  cat >"$root$api_dir/answer.sh" <<'ANSWER'
while IFS= read -r line && [ -n "${line%$'\r'}" ]; do :; done
body='{"UserId":"u-install","Vpn":{"AccountLevel":"pro","Protocols":["openvpn-160"],"Locations":[{"CountryCode":"XX","Hostname":"test.quellor.example","IP":"192.0.2.1","Latitude":0,"Longitude":0,"Name":"Testland","Protocols":["openvpn-160"],"Rank":1,"Region":"Test"}]}}'
printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body"
ANSWER
  cat >"$root$api_dir/stunnel.conf" <<CONF
pid = /run/apitest-stunnel.pid
[api]
accept = 127.0.0.1:443
cert = $api_dir/api.pem
key = $api_dir/api.key
exec = /bin/bash
execArgs = bash $api_dir/answer.sh
CONF
  in_container stunnel4 "$api_dir/stunnel.conf" >"$work/apitest.log" 2>&1 ||
    { cat "$work/apitest.log"; fail "the test account API did not start"; }
}
stop_api() {
  in_container sh -c 'kill "$(cat /run/apitest-stunnel.pid)"' || true
  cp "$work/bundle.saved" "$bundle"
  cp "$work/hosts.saved" "$root/etc/hosts"
  rm -rf "${root:?}$api_dir"
}
# Prints the body and the status code of a request to the local API.
api() {
  local method=$1 path=$2
  shift 2
  in_container curl -s --max-time 90 -w ' %{http_code}' -X "$method" \
    -H "Authorization: Token $(token "$(in_container hostname)")" "$@" "http://127.0.0.1:3747$path" || true
}
log_in() {
  start_api
  api POST /auth -d '{"username":"install-test","password":"pw-install-test"}'
  stop_api
}

login=$(log_in)
[ "$login" = '{"status":"Authorized"} 200' ] || { service_log; fail "a login through $helper answered: $login"; }
in_container journalctl -u quellorservice --no-pager | grep pw-install-test >/dev/null &&
  fail "the password reached the service's log"
api DELETE /auth >/dev/null
[ "$(api GET /auth)" = '{"status":"Not authorized"} 401' ] ||
  { service_log; fail "GET /auth after the logout answered: $(api GET /auth)"; }
ok "a login through $helper (mode 755, root) in the unit's sandbox answered: $login"

main_pid() { in_container systemctl show -p MainPID --value quellorservice; }
first=$(main_pid)
in_container kill -9 "$first"
start=$(date +%s%N)
for _ in $(seq 75); do
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$first" ] && api_answers && break
  sleep 0.2
done
[ "$pid" != 0 ] && [ "$pid" != "$first" ] || fail "the service did not come back after kill -9"
ok "after kill -9 the service was back and answering in $((($(date +%s%N) - start) / 1000000)) ms"

in_container systemctl stop quellorservice
if in_container curl -s --max-time 5 -o /dev/null http://127.0.0.1:3747/auth; then
  fail "port 3747 still answers after systemctl stop"
fi
ok "systemctl stop closes port 3747"
in_container systemctl start quellorservice
api_answers || fail "the service did not answer after systemctl start"

# ---- the kill switch from early boot -------------------------------------------

# A link to count leaks on, made at every boot before the network comes up:
# a veth pair whose other end lies in a network namespace "leaktest" that
# counts the UDP packets to port 9 reaching it, and a sender that tries to
# send one there every 20 ms from early boot on. NetworkManager brings the
# link up with the profile "lan".
mkdir -p "$root/etc/leaktest"
cat >"$root/etc/leaktest/link.sh" <<'LINK'
set -e
ip netns add leaktest
ip link add lan0 type veth peer name lan1 netns leaktest
ip -n leaktest link set lo up
ip -n leaktest address add 192.0.2.1/24 dev lan1
ip -n leaktest link set lan1 up
ip netns exec leaktest nft -f - <<'RULES'
table inet count {
	counter probe {}
	chain input {
		type filter hook input priority filter; policy accept;
		udp dport 9 counter name "probe"
	}
}
RULES
LINK
cat >"$root/etc/systemd/system/leaktest-link.service" <<'UNIT'
[Unit]
Description=install test: a link to count leaks on
DefaultDependencies=no
Before=network-pre.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh /etc/leaktest/link.sh
[Install]
WantedBy=sysinit.target
UNIT
cat >"$root/etc/systemd/system/leaktest-send.service" <<'UNIT'
[Unit]
Description=install test: a packet to the outside every 20 ms from early boot on
DefaultDependencies=no
Wants=leaktest-link.service
After=leaktest-link.service
[Service]
ExecStart=/bin/bash -c 'while :; do echo x 2>/dev/null >/dev/udp/192.0.2.1/9; sleep 0.02; done'
[Install]
WantedBy=sysinit.target
UNIT
cat >"$root/etc/NetworkManager/system-connections/lan.nmconnection" <<'PROFILE'
[connection]
id=lan
uuid=0b6c2f3e-6d1a-4f0e-9a57-3c8e5d2b7a10
type=ethernet
interface-name=lan0
autoconnect=true

[ipv4]
method=manual
address1=192.0.2.2/24

[ipv6]
method=ignore
PROFILE
chmod 600 "$root/etc/NetworkManager/system-connections/lan.nmconnection"
in_container systemctl daemon-reload
in_container systemctl enable --now leaktest-link.service leaktest-send.service >/dev/null 2>&1 ||
  fail "the leak test's units did not start"
in_container nmcli connection reload
in_container nmcli connection up id lan >/dev/null || fail "NetworkManager could not bring the leak test's link up"
probes() { in_container ip netns exec leaktest nft list counter inet count probe | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
sleep 1
[ "$(probes)" -gt 0 ] || fail "the counter saw none of the sender's packets with the link open"
ok "a leak counter on a link of its own sees the sender's packets while nothing blocks ($(probes))"

# The kill switch on and a connection wanted: the connect to Testland
# fails (nothing answers there), and its rules stay.
[ "$(log_in)" = '{"status":"Authorized"} 200' ] || fail "the login for the kill switch failed"
[ "$(api PUT /settings/killswitch/on)" = '{"status":"Kill switch on"} 200' ] || fail "the kill switch did not go on"
selected=$(api PUT /servers/Testland/openvpn160)
[ "${selected##* }" = 200 ] || fail "the server was not selected: $selected"
api PUT /connect >/dev/null
in_container test -s /etc/quellor/killswitch.nft || fail "no rules were saved for the wanted connection"
in_container nft list table inet quellor >/dev/null || fail "the kill switch's table is not loaded"
before=$(probes)
sleep 1
[ "$(probes)" = "$before" ] || fail "packets reached the link with the kill switch's table loaded"

reboot_container
# The rules were in force before NetworkManager started, and before the
# service, which took them over.
when() { in_container systemctl show -p "$2" --value "$1"; }
rules_at=$(when quellor-killswitch ExecMainExitTimestampMonotonic)
nm_at=$(when NetworkManager ExecMainStartTimestampMonotonic)
service_at=$(when quellorservice ExecMainStartTimestampMonotonic)
[ "$(when quellor-killswitch Result)" = success ] && [ "${rules_at:-0}" -gt 0 ] ||
  { in_container journalctl -b -u quellor-killswitch --no-pager >&2; fail "the early unit did not load the rules"; }
[ "$rules_at" -lt "$nm_at" ] || fail "the rules came at $rules_at us, NetworkManager started at $nm_at us"
[ "$rules_at" -lt "$service_at" ] || fail "the rules came at $rules_at us, the service started at $service_at us"
for _ in $(seq 50); do
  blocking=$(api GET /settings/killswitch)
  [ "$blocking" = '{"killswitch":true,"blocking":true,"lan":"block"} 200' ] && break
  sleep 0.2
done
[ "$blocking" = '{"killswitch":true,"blocking":true,"lan":"block"} 200' ] || { service_log; fail "after the boot: $blocking"; }
in_container ip route get 192.0.2.1 | grep 'dev lan0' >/dev/null || fail "the leak test's link is not up after the boot"
[ "$(in_container systemctl is-active leaktest-send)" = active ] || fail "the sender does not run after the boot"
sleep 1
[ "$(probes)" = 0 ] || fail "$(probes) packets left on the link between its coming up and the service's start"
ok "after a reboot the rules were in force $(((nm_at - rules_at) / 1000)) ms before NetworkManager started and $(((service_at - rules_at) / 1000)) ms before the service, which blocks; 0 packets reached the link"
# Whether the kill switch's table is owned by a netlink socket. grep reads
# the whole listing (no -q): one that stops at the match can end nft with
# SIGPIPE, which pipefail makes a failure.
table_owned() { in_container nft list table inet quellor | grep 'flags owner' >/dev/null; }
table_head() { in_container nft list table inet quellor | sed -n 1,3p >&2; }
# Gives the service up to 5 s after a start to hold the table as its own;
# fails with `why` (and the table's head and the service's log) otherwise.
wait_table_owned() {
  for _ in $(seq 25); do
    table_owned && return 0
    sleep 0.2
  done
  table_head; service_log
  fail "$1"
}
# The service took the early unit's table over as its own (owned by its
# netlink socket: a flush leaves it), in one step.
wait_table_owned "the service did not take the early table over as its own"
in_container nft flush ruleset
in_container nft list table inet quellor >/dev/null || fail "a flush removed the service's own table"
ok "the service holds the table as its own: nft flush ruleset leaves it"

# ---- DNS through a real tunnel: NetworkManager's own resolv.conf, then systemd-resolved ----

# Two rows with one tunnel: first with NetworkManager as installed, writing
# /etc/resolv.conf itself, then with NetworkManager handing DNS to
# systemd-resolved (Debian's desktop set-up). An OpenVPN server for
# Testland (192.0.2.1) runs in the leak test's namespace, with a
# certificate of a throwaway CA that stands in for the VPN servers' own,
# and pushes its name server 10.77.0.1, which alone knows
# inside.tunnel.example. The LAN link gets a name server of its own,
# 192.0.2.1, and the default route; the queries reaching it are counted.
# Both servers run from the host's programs inside the container's
# namespace.

# The LAN's gateway makes it the link a VPN connection starts from.
in_container nmcli connection modify lan ipv4.dns 192.0.2.1 ipv4.gateway 192.0.2.1
in_container nmcli connection up id lan >/dev/null || fail "the LAN profile did not come up with its name server"
leaktest_net=/proc/$leader/root/run/netns/leaktest
in_container ip netns exec leaktest nft -f - <<'RULES'
table inet count {
	counter dns {}
	chain input {
		iifname "lan1" meta l4proto { tcp, udp } th dport 53 counter name "dns"
	}
}
RULES
lan_queries() { in_container ip netns exec leaktest nft list counter inet count dns | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
# And what the host sends towards it, counted before any firewall of the
# host's own drops it: the queries the host's resolver tries on the LAN link.
in_container nft -f - <<'RULES'
table inet dnswatch {
	counter lan {}
	chain output {
		type filter hook output priority raw; policy accept;
		oifname "lan0" meta l4proto { tcp, udp } th dport 53 counter name "lan"
	}
}
RULES
lan_tries() { in_container nft list counter inet dnswatch lan | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
vpn=$work/vpn
mkdir -p "$vpn"
(cd "$vpn" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj /CN=vpntest-ca &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj /CN=vpntest &&
  printf 'subjectAltName=IP:192.0.2.1\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n' >ext &&
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext) \
  >"$vpn/openssl.log" 2>&1 || { cat "$vpn/openssl.log"; fail "openssl could not make the test VPN server's certificate"; }
cat >"$vpn/server.conf" <<CONF
mode server
tls-server
proto udp4
local 192.0.2.1
port 1194
dev vpntest0
dev-type tun
topology subnet
server 10.77.0.0 255.255.255.0
ca $vpn/ca.crt
cert $vpn/server.crt
key $vpn/server.key
dh none
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify /bin/true via-env
data-ciphers AES-128-CBC
auth SHA1
keepalive 1 5
push "dhcp-option DNS 10.77.0.1"
verb 3
CONF
cp "$root/etc/quellor/ca.crt" "$work/ca.crt.saved"
# The VPN server and its name server, with the throwaway CA in place of the
# servers' own.
start_vpn() {
  cp "$vpn/ca.crt" "$root/etc/quellor/ca.crt"
  nsenter --net="$leaktest_net" openvpn --config "$vpn/server.conf" >>"$vpn/openvpn.log" 2>&1 &
  row_pids=$!
  nsenter --net="$leaktest_net" python3 "$root_dir/tests/support/name_server.py" 10.77.0.1 inside.tunnel.example=198.18.3.77 \
    >>"$vpn/names.log" 2>&1 &
  row_pids="$row_pids $!"
}
stop_vpn() {
  # shellcheck disable=SC2086
  kill $row_pids 2>/dev/null || true
  # shellcheck disable=SC2086
  wait $row_pids 2>/dev/null || true
  row_pids=
  cp "$work/ca.crt.saved" "$root/etc/quellor/ca.crt"
}
# Connects through the test VPN server and checks that the service names
# the resolver stack $1; sets device to the tunnel's interface.
connect_tunnel() {
  local connected tunnel
  connected=$(api PUT /connect)
  [ "${connected##* }" = 200 ] ||
    { tail -n 20 "$vpn/openvpn.log" >&2; service_log; fail "the connect through the test VPN server answered: $connected"; }
  tunnel=$(in_container quellor status --json |
           python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["state"], s["interface"], s["resolver"])')
  [ "${tunnel%% *}" = connected ] && [ "${tunnel##* }" = "$1" ] || fail "after the connect: $tunnel"
  device=$(printf '%s' "$tunnel" | cut -d' ' -f2)
}
# While connected: the name only the tunnel's server knows resolves, one it
# does not know does not, and no query goes towards the LAN's name server.
resolves_through_tunnel() {
  local before tries found
  before=$(lan_queries)
  tries=$(lan_tries)
  found=$(in_container getent hosts inside.tunnel.example) || fail "$1: inside.tunnel.example did not resolve through the tunnel"
  [ "$(printf '%s' "$found" | xargs)" = "198.18.3.77 inside.tunnel.example" ] || fail "$1: getent hosts printed: $found"
  in_container getent hosts nowhere.example >/dev/null && fail "$1: a name the tunnel's server does not know resolved"
  [ "$(lan_tries)" = "$tries" ] || fail "$1: $(($(lan_tries) - tries)) queries were sent towards the LAN's name server"
  [ "$(lan_queries)" = "$before" ] || fail "$1: $(($(lan_queries) - before)) queries reached the LAN's name server"
}
# Disconnects, waits until the host's DNS as the command $1 prints it is
# $2 again, ends the VPN server and checks that the LAN's name server is
# asked again (the counters see what they should).
disconnect_tunnel() {
  local disconnected tries before
  disconnected=$(api DELETE /connect)
  [ "${disconnected##* }" = 200 ] || fail "the disconnect answered: $disconnected"
  for _ in $(seq 50); do [ "$($1)" = "$2" ] && break; sleep 0.2; done
  [ "$($1)" = "$2" ] || fail "the host's DNS after the disconnect: $($1) (before: $2)"
  stop_vpn
  tries=$(lan_tries)
  before=$(lan_queries)
  in_container getent hosts after.example >/dev/null || true
  [ "$(lan_tries)" -gt "$tries" ] && [ "$(lan_queries)" -gt "$before" ] ||
    fail "the counters saw no query to the LAN's name server once the tunnel was gone"
}
dns_mode() {
  in_container busctl --system get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/DnsManager \
    org.freedesktop.NetworkManager.DnsManager Mode 2>/dev/null || true
}

# NetworkManager as installed writes /etc/resolv.conf: while connected it
# holds the tunnel's name server alone.
[ "$(dns_mode)" = 's "default"' ] || fail "NetworkManager as installed does not write resolv.conf itself: $(dns_mode)"
resolv_conf() { in_container cat /etc/resolv.conf; }
name_servers() { resolv_conf | sed -n 's/^nameserver[[:space:]]*//p' | xargs; }
for _ in $(seq 50); do [ "$(name_servers)" = 192.0.2.1 ] && break; sleep 0.2; done
[ "$(name_servers)" = 192.0.2.1 ] || fail "/etc/resolv.conf does not name the LAN's name server: $(resolv_conf)"
own_resolv_conf=$(resolv_conf)
start_vpn
connect_tunnel resolv.conf
[ "$(name_servers)" = 10.77.0.1 ] || fail "while connected /etc/resolv.conf holds: $(resolv_conf)"
resolves_through_tunnel "with NetworkManager's resolv.conf"
ok "with NetworkManager writing /etc/resolv.conf, it holds the tunnel's 10.77.0.1 alone while connected: inside.tunnel.example resolves, 0 queries are sent towards the LAN's name server"
disconnect_tunnel resolv_conf "$own_resolv_conf"
ok "after the disconnect /etc/resolv.conf is as before ($(name_servers)), and the LAN's name server is asked again"

# systemd-resolved: the package installed now, NetworkManager started again
# to see it.
in_container apt-get install -y -q --no-install-recommends systemd-resolved >"$work/resolved.log" 2>&1 ||
  { tail -n 20 "$work/resolved.log"; fail "systemd-resolved did not install"; }
# Started by the package before the bus had read its policy, it holds no
# name on the bus until it starts again.
in_container systemctl restart systemd-resolved
in_container resolvectl status >/dev/null || fail "systemd-resolved does not answer on the bus"
in_container systemctl restart NetworkManager
for _ in $(seq 50); do [ "$(dns_mode)" = 's "systemd-resolved"' ] && break; sleep 0.2; done
[ "$(dns_mode)" = 's "systemd-resolved"' ] || fail "NetworkManager does not use systemd-resolved: $(dns_mode)"
in_container nmcli connection up id lan >/dev/null || fail "the LAN profile did not come up again under systemd-resolved"
lan_in_resolved() { in_container resolvectl dns lan0 | grep ': 192.0.2.1$' >/dev/null; }
wait_until lan_in_resolved || fail "systemd-resolved does not have the LAN's name server: $(in_container resolvectl dns lan0)"
resolver_view() { in_container resolvectl dns; in_container resolvectl domain; }
own_view=$(resolver_view)
start_vpn
connect_tunnel systemd-resolved
link_dns=$(in_container resolvectl dns "$device")
link_domain=$(in_container resolvectl domain "$device")
link_route=$(in_container resolvectl default-route "$device")
[[ $link_dns == *": 10.77.0.1" ]] && [[ $link_domain == *": ~." ]] && [[ $link_route == *": yes" ]] ||
  fail "the tunnel's link in systemd-resolved: $link_dns | $link_domain | $link_route"
resolves_through_tunnel "under systemd-resolved"
ok "under systemd-resolved the tunnel's link $device carries 10.77.0.1, ~. and the default route: inside.tunnel.example resolves through it, 0 queries are sent towards the LAN's name server ($(in_container resolvectl default-route lan0))"
disconnect_tunnel resolver_view "$own_view"
in_container nft delete table inet dnswatch
ok "after the disconnect systemd-resolved has the host's own servers and domains back, and asks the LAN's name server again"

# ---- lockdown from boot with nothing wanted ----------------------------------------

# Lockdown on, then the connection no longer wanted: lockdown's rules are
# saved for the early boot unit, and across a reboot nothing reaches the
# counting link, before the service starts or after.
[ "$(api PUT /settings/killswitch/lockdown/on)" = '{"status":"Lockdown on"} 200' ] || fail "lockdown did not go on"
api DELETE /connect >/dev/null
in_container test -s /etc/quellor/killswitch.nft || fail "no rules were saved for lockdown"
reboot_container
api_answers || { service_log; fail "the service did not answer after the reboot"; }
for _ in $(seq 50); do
  lockdown=$(in_container quellor status 2>&1 || true)
  [[ $lockdown == *"Lockdown: blocking everything outside the VPN (not connected)"* ]] && break
  sleep 0.2
done
[[ $lockdown == Disconnected*"Lockdown: blocking everything outside the VPN (not connected)"* ]] ||
  { service_log; fail "after the reboot quellor status printed: $lockdown"; }
in_container ip route get 192.0.2.1 | grep 'dev lan0' >/dev/null || fail "the leak test's link is not up after the boot"
[ "$(in_container systemctl is-active leaktest-send)" = active ] || fail "the sender does not run after the boot"
sleep 1
[ "$(probes)" = 0 ] || fail "$(probes) packets left on the link across the reboot under lockdown"
wait_table_owned "the service did not take lockdown's early table over as its own"
ok "lockdown with nothing wanted across a reboot: 0 packets reached the link; quellor status says the lockdown blocks, the service holds the table"
# Back to the kill switch's rules for a wanted connection, for what follows.
api PUT /connect >/dev/null
[ "$(api PUT /settings/killswitch/lockdown/off)" = '{"status":"Lockdown off"} 200' ] || fail "lockdown did not go off"
in_container nft list table inet quellor >/dev/null || fail "the kill switch's table went with lockdown"
[ "$(probes)" = 0 ] || fail "$(probes) packets reached the link once lockdown went off"

# ---- the caller's SSH login kept open by the kill switch ----------------------------

# A member logs in by key from the LAN (the host's ssh client in the leak
# test's namespace, from an address of its own there) and turns the kill
# switch on over that login with LAN access blocked and a connection wanted:
# the service keeps exactly that login open, a second one from the same
# peer does not get through, and its rule goes once the login has ended.
# The kill switch is on afterwards, as before the row.
ssh_row_from=$SECONDS
in_container apt-get install -y -q --no-install-recommends openssh-server >"$work/sshd.log" 2>&1 ||
  { tail -n 20 "$work/sshd.log"; fail "openssh-server did not install"; }
for _ in $(seq 50); do [ "$(in_container systemctl is-active ssh)" = active ] && break; sleep 0.2; done
[ "$(in_container systemctl is-active ssh)" = active ] || fail "the SSH daemon does not run"
ssh_dir=$work/ssh
mkdir -p "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C install-test -f "$ssh_dir/key" || fail "ssh-keygen could not make the test's key"
in_container install -d -m 700 /home/qmember /home/qmember/.ssh
install -m 600 "$ssh_dir/key.pub" "$root/home/qmember/.ssh/authorized_keys"
in_container chown -R qmember: /home/qmember
ssh_peer=192.0.2.3
in_container ip -n leaktest address add "$ssh_peer/24" dev lan1
ssh_net=/proc/$leader/root/run/netns/leaktest
lan_ssh() {
  timeout "$1" nsenter --net="$ssh_net" ssh -F /dev/null -i "$ssh_dir/key" -b "$ssh_peer" -o BatchMode=yes \
    -o IdentitiesOnly=yes -o ConnectTimeout=5 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR qmember@192.0.2.2 "${@:2}"
}
admitted() { in_container nft list table inet quellor | grep "ip saddr $ssh_peer tcp sport" >/dev/null; }
[ "$(api PUT /settings/killswitch/off)" = '{"status":"Kill switch off"} 200' ] || fail "the kill switch did not go off"
[ "$(lan_ssh 20 echo in)" = in ] || { in_container journalctl -u ssh --no-pager -n 20 >&2; fail "the member's key login from the LAN failed"; }
# The login reads its next line from a pipe: it answers only while its
# connection gets through. The service retries the connect to Testland
# meanwhile, which holds each request for up to half a minute.
mkfifo "$ssh_dir/in"
lan_ssh 240 'quellor killswitch on 2>&1; echo "done $?"; read -r line; echo "answer $line"; read -r line; exit 0' \
  <"$ssh_dir/in" >"$ssh_dir/out" 2>&1 &
ssh_pid=$!
row_pids="$row_pids $ssh_pid"
exec 7>"$ssh_dir/in"
for _ in $(seq 150); do grep '^done' "$ssh_dir/out" >/dev/null && break; sleep 1; done
said=$(cat "$ssh_dir/out")
[ "$(sed -n '$p' "$ssh_dir/out")" = "done 0" ] &&
  grep -x "Your SSH session from $ssh_peer stays open; other LAN traffic is blocked" "$ssh_dir/out" >/dev/null ||
  { service_log; fail "quellor killswitch on over SSH printed: $said"; }
admitted || { in_container nft list table inet quellor >&2; fail "the login's rule is not in the table"; }
second=$(lan_ssh 15 true 2>&1) && fail "a second SSH login from $ssh_peer got through while LAN access is blocked"
echo ping >&7
for _ in $(seq 50); do grep -x 'answer ping' "$ssh_dir/out" >/dev/null && break; sleep 0.2; done
grep -x 'answer ping' "$ssh_dir/out" >/dev/null || fail "the login did not answer once the kill switch was on: $(cat "$ssh_dir/out")"
exec 7>&-
wait "$ssh_pid" || fail "the kept SSH login ended with an error: $(cat "$ssh_dir/out")"
row_pids=${row_pids% "$ssh_pid"}
for _ in $(seq 60); do admitted || break; sleep 1; done
admitted && fail "the login's rule stayed after it ended"
in_container nft list table inet quellor >/dev/null || fail "the kill switch's table went with the login"
in_container ip -n leaktest address del "$ssh_peer/24" dev lan1
# The sender's packets reached the link while the switch was off.
in_container ip netns exec leaktest nft reset counter inet count probe >/dev/null
ok "quellor killswitch on over an SSH login from $ssh_peer: $(printf '%s\n' "$said" | sed '$d' | paste -sd '|' -); the login answers, a second one does not get through (${second##*: }), and its rule goes when it ends ($((SECONDS - ssh_row_from)) s)"

# The upgrade keeps a connection and the rules: lockdown's, with no
# connection wanted, so that no retry of the connect to Testland (which
# nothing answers) replaces the stand-in connection below meanwhile.
# Lockdown first: the disconnect then goes from the kill switch's rules to
# lockdown's with no moment between.
[ "$(api PUT /settings/killswitch/lockdown/on)" = '{"status":"Lockdown on"} 200' ] ||
  fail "lockdown did not go on before the upgrade"
[ "$(api DELETE /connect | sed 's/.* //')" = 200 ] || fail "the disconnect before the upgrade failed"
in_container nft list table inet quellor >/dev/null || fail "lockdown's table is not loaded before the upgrade"

# A connection named Quellor that NetworkManager can bring up without a VPN
# server, written where the service writes its profile.
cat >"$root/etc/NetworkManager/system-connections/Quellor" <<'EOF'
[connection]
id=Quellor
uuid=6f1f9c3e-8a55-4d5e-9d0b-2b7c1e0a4f11
type=bridge
interface-name=quellor0
autoconnect=false

[ipv4]
method=manual
address1=198.18.255.1/32

[ipv6]
method=ignore
EOF
chmod 600 "$root/etc/NetworkManager/system-connections/Quellor"
in_container nmcli connection reload
in_container nmcli connection up id Quellor >/dev/null || fail "nmcli could not bring the test connection up"
connection_active() { in_container nmcli -g NAME connection show --active | grep -x Quellor >/dev/null; }
relay_running() { in_container pidof quellor_scintra >/dev/null; }

in_container sh -c 'cd /root && apt-get install -y -q --reinstall "./$1"' sh "$debname" >"$work/reinstall.log" 2>&1 ||
  { tail -n 20 "$work/reinstall.log"; fail "the reinstall failed"; }
second=$(main_pid)
[ "$second" != "$pid" ] && [ "$second" != 0 ] || fail "the upgrade did not restart the service"
api_answers || { service_log; fail "the service did not answer after the upgrade"; }
connection_active || { service_log; fail "the upgrade took the connection down"; }
in_container nft list table inet quellor >/dev/null || fail "the upgrade lifted the rules"
table_owned || { table_head; service_log; fail "the new service did not take the table over"; }
[ "$(probes)" = 0 ] || fail "$(probes) packets reached the link during the upgrade"
ok "an upgrade (reinstall) restarts the service and keeps the connection up and the rules in force (0 packets on the link)"

# The service saves its state on the first change; stand in for a saved account.
in_container sh -c 'test -f /etc/quellor/quellor_service.conf ||
  (umask 077 && echo "{}" >/etc/quellor/quellor_service.conf)'
# A relay as the service starts it. Its name is seen machine-wide: started
# only now, for the removal, so that other tests' relay handling on the same
# machine meets it as briefly as possible.
in_container /usr/sbin/quellor_scintra.sh 41194 127.0.0.1 9
in_container apt-get remove -y -q quellor >"$work/remove.log" 2>&1 ||
  { tail -n 20 "$work/remove.log"; fail "apt-get remove failed"; }
[ "$(in_container systemctl is-active quellorservice)" != active ] || fail "the service still runs after removal"
connection_active && fail "the connection Quellor is still active after removal"
relay_running && fail "the relay still runs after removal"
in_container nft list table inet quellor >/dev/null 2>&1 && fail "the kill switch's table is still loaded after removal"
in_container test -e /etc/quellor/killswitch.nft && fail "the saved rules are still there after removal"
sleep 1
[ "$(probes)" -gt 0 ] || fail "nothing reached the link after removal"
ok "apt-get remove stops the service, takes the connection Quellor down, lifts the rules and ends the relay"

in_container apt-get purge -y -q quellor >"$work/purge.log" 2>&1 ||
  { tail -n 20 "$work/purge.log"; fail "apt-get purge failed"; }
rm -f "$root/root/$debname"
left=$(in_container find / /run /tmp -xdev \( -path /proc -o -path /sys \) -prune -o -iname '*quellor*' -print | sort -u)
[ -z "$left" ] || fail "apt-get purge left: $(echo "$left" | xargs)"
in_container dpkg-query -W quellor >/dev/null 2>&1 && fail "dpkg still knows the package after purge"
in_container getent group quellor >/dev/null || fail "apt-get purge removed the group quellor"
ok "apt-get purge leaves no file of ours, and the system group quellor as Debian leaves system groups"
echo "install-test: $passed passed, 0 failed"
