#!/usr/bin/env bash
# Stops the MariaDB that mariadb-start.sh started in $BASE and removes the
# folder: an orderly shutdown first, the process's own id after 15 seconds.
set -u
BASE=${BASE:?BASE must name the folder mariadb-start.sh printed}
PID=$(cat "$BASE/launcher.pid" 2>/dev/null) || {
  echo "no pid file in $BASE" >&2
  exit 1
}
mariadb-admin --no-defaults --socket="$BASE/mysqld.sock" -uroot shutdown 2>/dev/null || kill -TERM "$PID" 2>/dev/null
for _ in $(seq 1 150); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$PID" 2>/dev/null; then
  echo "mariadbd $PID still running after 15 s; killing it" >&2
  kill -KILL "$PID"
fi
rm -rf "$BASE"
