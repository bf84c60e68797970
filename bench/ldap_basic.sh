#!/bin/bash
# Basic-authenticated GET /__api__/v1/users/<guid>/keys through the real
# server (one LDAP section on a local slapd, every filter, SQLite) at 4
# connections, against the same directory work done straight over libldap
# on 4 threads (ldap_basic_anchor.c: connect, service bind, search, user
# bind, close). Goal: the server at least 0.6 of the anchor's rate; the
# exit status says whether it is met. The server and the anchor run on
# BENCH_CPUS, wrk and slapd on BENCH_LOAD_CPUS. BENCH_SECONDS (default 10)
# per run; see lib.sh for HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk slapd slapadd ldapadd cc; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

base_dn="dc=example,dc=com"
admin_dn="cn=admin,$base_dn"
admin_pw=adminpw
people="ou=people,$base_dn"

# The directory: slapd from a cn=config of its own in the scratch folder.
mkdir -p $work/slapd/slapd.d $work/slapd/db
cat > $work/slapd/init.ldif <<LDIF
dn: cn=config
objectClass: olcGlobal
cn: config

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/nis.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: $base_dn
olcDbDirectory: $work/slapd/db
olcRootDN: $admin_dn
olcRootPW: $admin_pw
olcAccess: {0}to attrs=userPassword by self read by anonymous auth by * none
olcAccess: {1}to * by * read
LDIF
slapadd -n 0 -F $work/slapd/slapd.d -l $work/slapd/init.ldif >/dev/null
ldap_port=$(free_port)
taskset -c $load_cpus slapd -F $work/slapd/slapd.d -h "ldap://127.0.0.1:$ldap_port/" -d 0 >$work/slapd.log 2>&1 &
for _ in $(seq 50); do
  ldapadd -x -H ldap://127.0.0.1:$ldap_port -D "$admin_dn" -w $admin_pw >/dev/null 2>&1 <<LDIF && break
dn: $base_dn
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: $people
objectClass: organizationalUnit
ou: people

dn: uid=alice,$people
objectClass: inetOrgPerson
uid: alice
cn: Alice
sn: Liddell
mail: alice@example.com
userPassword: alice-pw
LDIF
  sleep 0.1
done

cc -O2 -o $work/anchor "$root/bench/ldap_basic_anchor.c" -lldap -llber -lpthread

port=$(free_port)
bench_start_server $port "[Authentication]
Provider = ldap
BasicAuth = true
[LDAP \"corp\"]
ServerAddress = 127.0.0.1:$ldap_port
BindDN = $admin_dn
BindPassword = $admin_pw
UserSearchBaseDN = $people
UserObjectClass = inetOrgPerson
UsernameAttribute = uid
UserFirstNameAttribute = cn
UserLastNameAttribute = sn
UserEmailAttribute = mail
RegisterOnFirstLogin = true" "${pin[@]}"
curl -sf -X POST -H 'Content-Type: application/json' --data '{"username":"alice","password":"alice-pw"}' \
  "$base/__login__" >/dev/null
guid=$(curl -sf -u alice:alice-pw "$base/__api__/v1/user" | bench_json_field guid)
url="$base/__api__/v1/users/$guid/keys"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u alice:alice-pw "$url")" = 200 ] || { echo "Basic GET failed" >&2; exit 1; }

auth="Authorization: Basic $(printf 'alice:alice-pw' | base64)"
server_rate=$(taskset -c $load_cpus wrk -t4 -c4 -d${seconds}s -H "$auth" "$url" | awk '/Requests\/sec/ {print $2}')
non2xx=$(grep -c ' 401 \| 500 ' "$work/access.log" || true)
anchor_rate=$("${pin[@]}" "$work/anchor" "ldap://127.0.0.1:$ldap_port" "$admin_dn" $admin_pw "$people" alice alice-pw 4 $seconds)
python3 - "$server_rate" "$anchor_rate" "$non2xx" <<'PY'
import sys
server, anchor, bad = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
ratio = server / anchor
print(f"server (Basic GET keys, 4 connections): {server:.1f} req/s")
print(f"anchor (libldap connect+bind+search+bind, 4 threads): {anchor:.1f} ops/s")
print(f"ratio {ratio:.2f} (goal >= 0.60): {'met' if ratio >= 0.6 else 'NOT met'}; refused requests in the access log: {bad}")
sys.exit(0 if ratio >= 0.6 else 1)
PY
