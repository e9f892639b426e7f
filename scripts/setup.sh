#!/usr/bin/env bash
# Prepares this checkout on a fresh machine: Debian packages, the virtual
# environment at .venv/, the pinned packages, the engine's build and the
# DuckDB extensions that ship as wheels. Safe to run again: each step skips
# what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '[setup] %s\n' "$*"; }

# --- Debian packages: PostgreSQL (test server) and the sqlite3 CLI (Sling's
# SQLite loader).
pg_bindir() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }
missing=()
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
[ -n "$(pg_bindir)" ] && [ -x "$(pg_bindir)/initdb" ] || missing+=(postgresql)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Python: 3.12 where the machine has one (also under pyenv), else python3.
pick_python() {
  local candidate
  for candidate in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 python3; do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      command -v "$candidate" 2>/dev/null || echo "$candidate"
      return
    fi
  done
  echo "no usable python3 found" >&2
  exit 1
}
if [ ! -x .venv/bin/python ]; then
  PY=$(pick_python)
  log "creating .venv with $("$PY" --version 2>&1)"
  "$PY" -m venv .venv
fi
VPY=.venv/bin/python
# pip, without the machine-wide config's notes about absent local indexes.
pip_quiet() { "$VPY" -m pip "$@" 2> >(grep -v "^WARNING: Location '" >&2); }

# --- Pinned packages (installed without dependency resolution: the lock is
# complete, see the note at its top).
stamp=.venv/.quorix-lock
want=$(sha256sum requirements/lock.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  log "installing pinned packages"
  pip_quiet install -q --disable-pip-version-check --no-deps -r requirements/lock.txt
  echo "$want" >"$stamp"
fi

# --- The engine: C++ modules and the host layer (incremental build in build/),
# with compiler warnings as errors.
log "building the engine"
pip_quiet install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings=cmake.define.QUORIX_WERROR=ON .

# --- DuckDB extensions shipped as wheels, installed into the environment's
# own extension directory (.venv/duckdb/extensions, never the user's home),
# and `.venv/bin/quorix-duckdb`: the DuckDB CLI with that directory set, which
# the host hands to the Sling engine (quorix.runtime_env) so that it finds
# them offline.
"$VPY" - <<'PY'
import os, pathlib, shlex, sys, duckdb, duckdb_ext
venv = pathlib.Path(sys.prefix)
ext_dir = venv / "duckdb" / "extensions"
ext_dir.mkdir(parents=True, exist_ok=True)
sql_text = lambda text: "'" + str(text).replace("'", "''") + "'"
repo = pathlib.Path(duckdb_ext.__path__[0]) / "extensions"
con = duckdb.connect(config={"extension_directory": str(ext_dir)})
installed = {r[0] for r in con.sql(
    "select extension_name from duckdb_extensions() where installed").fetchall()}
for ext_file in sorted(repo.glob(f"v{duckdb.__version__}/*/*.duckdb_extension")):
    name = ext_file.name.split(".")[0]
    if name not in installed:
        con.execute(f"INSTALL {name} FROM {sql_text(repo.as_posix())}")
        print(f"[setup] installed DuckDB extension {name}")
wrapper = venv / "bin" / "quorix-duckdb"
text = (
    "#!/bin/sh\n"
    "# The DuckDB CLI of this environment with its own extension directory.\n"
    f"exec {shlex.quote(str(venv / 'bin' / 'duckdb'))} "
    f"-cmd {shlex.quote('SET extension_directory=' + sql_text(ext_dir))} \"$@\"\n"
)
if not wrapper.is_file() or wrapper.read_text() != text:
    wrapper.write_text(text)
    wrapper.chmod(0o755)
PY
log "ready"
