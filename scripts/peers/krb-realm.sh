#!/usr/bin/env bash
# Starts a throwaway Kerberos realm for the end-to-end tests and signs a user
# in to it. Nothing outside the realm's folder is touched.
#
#   K=DIR KDC_PORT=PORT REALM=NAME scripts/peers/krb-realm.sh
#
# DIR (made when missing; a fresh temporary folder by default) receives the
# configuration, the database, the keytab of HTTP/localhost, the credential
# cache and the logs. The KDC listens on 127.0.0.1:PORT only (TCP and UDP,
# default 18888) and keeps running after the script ends: its process id is
# in DIR/kdc.pid, and whoever started the script stops it with that id.
# The user "alice" (password "alicepw") is signed in. The last lines printed
# are the variables a client needs, in shell form:
#   KRB5_CONFIG=DIR/krb5.conf
#   KRB5CCNAME=FILE:DIR/ccache
# Exits non-zero, with the KDC stopped, when the realm cannot be made or the
# sign-in does not succeed within 30 seconds.
set -euo pipefail

K=${K:-$(mktemp -d "${TMPDIR:-/tmp}/krb-realm.XXXXXX")}
KDC_PORT=${KDC_PORT:-18888}
REALM=${REALM:-E2E.TEST}
export PATH="$PATH:/usr/sbin:/sbin"

for tool in kdb5_util kadmin.local krb5kdc kinit; do
  if ! command -v "$tool" >/dev/null; then
    echo "krb-realm: $tool not found (Debian packages krb5-kdc, krb5-admin-server, krb5-user)" >&2
    exit 2
  fi
done

mkdir -p "$K"
K=$(cd "$K" && pwd)

# Clients: no DNS, no reverse lookups, TCP first, the cache inside DIR.
# "localhost" maps to the realm so that HTTP/localhost is found for
# http://localhost URLs.
cat >"$K/krb5.conf" <<EOF
[libdefaults]
    default_realm = $REALM
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    default_ccache_name = FILE:$K/ccache
[realms]
    $REALM = {
        kdc = 127.0.0.1:$KDC_PORT
    }
[domain_realm]
    localhost = $REALM
    127.0.0.1 = $REALM
EOF

cat >"$K/kdc.conf" <<EOF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$KDC_PORT
    kdc_tcp_listen = 127.0.0.1:$KDC_PORT
[realms]
    $REALM = {
        database_name = $K/principal
        key_stash_file = $K/stash
        acl_file = $K/kadm5.acl
        max_life = 10h 0m 0s
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }
[logging]
    kdc = FILE:$K/kdc.log
EOF
: >"$K/kadm5.acl"

export KRB5_CONFIG="$K/krb5.conf" KRB5_KDC_PROFILE="$K/kdc.conf" KRB5CCNAME="FILE:$K/ccache"

fail() {
  echo "krb-realm: $1 (logs in $K)" >&2
  exit 1
}

kdb5_util create -s -r "$REALM" -P "masterpw-$RANDOM$RANDOM" >"$K/setup.log" 2>&1 ||
  fail "kdb5_util could not create the database"
for q in "addprinc -pw alicepw alice" "addprinc -randkey HTTP/localhost" \
  "ktadd -k $K/http.keytab HTTP/localhost"; do
  kadmin.local -r "$REALM" -q "$q" >>"$K/setup.log" 2>&1 || fail "kadmin.local failed: $q"
done

# -n keeps the KDC in the foreground of its own process, so $! is its id.
krb5kdc -n -r "$REALM" </dev/null >"$K/krb5kdc.out" 2>&1 &
kdc=$!
echo "$kdc" >"$K/kdc.pid"

stop_kdc() {
  kill "$kdc" 2>/dev/null || true
  wait "$kdc" 2>/dev/null || true
}

# The KDC takes a moment to open its sockets; kinit fails until then.
signed_in=false
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
  if ! kill -0 "$kdc" 2>/dev/null; then
    stop_kdc
    fail "krb5kdc exited: $(tail -3 "$K/krb5kdc.out" "$K/kdc.log" 2>/dev/null | tr '\n' ' ')"
  fi
  if echo alicepw | kinit alice >>"$K/kinit.log" 2>&1; then
    signed_in=true
    break
  fi
  sleep 0.1
done
if ! $signed_in; then
  stop_kdc
  fail "kinit alice did not succeed within 30 seconds"
fi

echo "KRB5_CONFIG=$K/krb5.conf"
echo "KRB5CCNAME=FILE:$K/ccache"
