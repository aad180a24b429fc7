# A throwaway PostgreSQL cluster for the tests (sourced by test.sh):
# start_test_postgres makes a cluster in its own data directory, on its own
# loopback port, run as the postgres user, and exports TAVREL_TEST_PG
# (postgresql://USER:PASSWORD@127.0.0.1:PORT, no database: every test makes
# its own); stop_test_postgres stops it and removes the directory. Without
# PostgreSQL (or as another user than root or postgres) nothing starts and
# the PostgreSQL tests skip.

TAVREL_PG_BIN=
TAVREL_PG_DIR=

find_postgres_bin() {
  local dir
  for dir in /usr/lib/postgresql/*/bin; do
    [[ -x $dir/initdb && -x $dir/pg_ctl ]] && TAVREL_PG_BIN=$dir
  done
  [[ -n $TAVREL_PG_BIN ]]
}

# Runs a command as the postgres user (as ourselves when we are it).
as_postgres() {
  if [[ $(id -un) == postgres ]]; then "$@"; else runuser -u postgres -- "$@"; fi
}

# A loopback port nothing listens on now.
free_loopback_port() {
  local port
  for port in $(shuf -i 20000-40000 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

start_test_postgres() {
  [[ -n ${TAVREL_TEST_PG:-} ]] && return 0   # given from outside
  if ! find_postgres_bin || ! id postgres >/dev/null 2>&1; then
    echo "PostgreSQL is not installed: its tests will skip" >&2
    return 0
  fi
  if [[ $(id -u) -ne 0 && $(id -un) != postgres ]]; then
    echo "not root: no PostgreSQL cluster started, its tests will skip" >&2
    return 0
  fi
  TAVREL_PG_DIR=$(mktemp -d /tmp/tavrel-pg.XXXXXX)
  chown postgres: "$TAVREL_PG_DIR"
  local port password=tavrel-test
  port=$(free_loopback_port) || { echo "no free port for PostgreSQL" >&2; return 1; }
  echo "$password" >"$TAVREL_PG_DIR/pwfile"
  chown postgres: "$TAVREL_PG_DIR/pwfile"
  as_postgres "$TAVREL_PG_BIN/initdb" -D "$TAVREL_PG_DIR/data" -U tavrel --pwfile="$TAVREL_PG_DIR/pwfile" \
      -E UTF8 --locale=C --auth-host=scram-sha-256 --auth-local=trust >"$TAVREL_PG_DIR/initdb.log" 2>&1 ||
      { cat "$TAVREL_PG_DIR/initdb.log" >&2; return 1; }
  # Throwaway data: no fsync; many test databases, each server a few connections.
  as_postgres "$TAVREL_PG_BIN/pg_ctl" -D "$TAVREL_PG_DIR/data" -l "$TAVREL_PG_DIR/server.log" -w -t 60 \
      -o "-p $port -k $TAVREL_PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      start >/dev/null || { cat "$TAVREL_PG_DIR/server.log" >&2; return 1; }
  export TAVREL_TEST_PG="postgresql://tavrel:$password@127.0.0.1:$port"
  echo "PostgreSQL test cluster on 127.0.0.1:$port ($TAVREL_PG_DIR)"
}

stop_test_postgres() {
  [[ -n $TAVREL_PG_DIR && -d $TAVREL_PG_DIR ]] || return 0
  as_postgres "$TAVREL_PG_BIN/pg_ctl" -D "$TAVREL_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$TAVREL_PG_DIR"
  TAVREL_PG_DIR=
  unset TAVREL_TEST_PG
}
