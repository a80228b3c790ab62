#!/usr/bin/env bash
# Starts a private MariaDB for the end-to-end tests: a temporary data folder,
# listening on 127.0.0.1:$PORT only, with one user that logs in with
# mysql_native_password. Prints "BASE=<folder> PORT=<port> PID=<pid>" on its
# last line; give BASE to mariadb-stop.sh to end it and remove the folder.
#
#   PORT     TCP port (default 13306)
#   DB_USER  user name (default zorbel), DB_PASS its password (default zorbelpw)
#   BASE     folder to use (default: a new one under /tmp)
set -euo pipefail
PORT=${PORT:-13306}
DB_USER=${DB_USER:-zorbel}
DB_PASS=${DB_PASS:-zorbelpw}
BASE=${BASE:-$(mktemp -d /tmp/pavlet-mariadb.XXXXXX)}
DATA=$BASE/data
SOCK=$BASE/mysqld.sock
LOG=$BASE/mysqld.err
mkdir -p "$DATA"

# Our own option files only: the system's /etc/mysql settings (socket path,
# bind address) would clash with a second instance. Running as root needs
# --user=root.
mariadb-install-db --no-defaults --user=root --datadir="$DATA" \
  --auth-root-authentication-method=normal --skip-test-db >"$BASE/install-db.log" 2>&1

mariadbd --no-defaults --user=root --datadir="$DATA" \
  --bind-address=127.0.0.1 --port="$PORT" --socket="$SOCK" --pid-file="$BASE/mysqld.pid" \
  --log-error="$LOG" --skip-log-bin --innodb-buffer-pool-size=64M \
  --skip-name-resolve --character-set-server=utf8mb4 >"$BASE/mysqld.out" 2>&1 &
MPID=$!
echo "$MPID" >"$BASE/launcher.pid"

# Ready within 30 seconds, or give up with the server's log.
ready=0
for _ in $(seq 1 300); do
  if mariadb-admin --no-defaults --socket="$SOCK" -uroot ping >/dev/null 2>&1; then
    ready=1
    break
  fi
  if ! kill -0 "$MPID" 2>/dev/null; then break; fi
  sleep 0.1
done
if ((!ready)); then
  echo "mariadbd did not start" >&2
  cat "$LOG" >&2 || true
  kill -TERM "$MPID" 2>/dev/null || true
  exit 1
fi

mariadb --no-defaults --socket="$SOCK" -uroot <<SQL
CREATE USER '$DB_USER'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$DB_PASS');
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'127.0.0.1';
CREATE DATABASE sample CHARACTER SET utf8mb4;
CREATE TABLE sample.customers (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(100) NOT NULL, email VARCHAR(200));
INSERT INTO sample.customers (name, email) VALUES ('Alice', 'alice@example.com'), ('Bob', NULL), ('Dörte Ünicode', 'd@example.com');
FLUSH PRIVILEGES;
SQL
echo "BASE=$BASE PORT=$PORT PID=$MPID"
