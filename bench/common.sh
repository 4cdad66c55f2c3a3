# What the benchmark scripts share: their tools, the programs under test, a work folder that
# goes at the end, the throwaway secrets, the test server and the measure of one command.
# Sourced from the project's root folder.

# /usr/bin/time always, restic when asked ("restic").
bench_tools() {
  [ -x /usr/bin/time ] || apt-get install -y time
  if [ "${1:-}" = restic ] && ! command -v restic >/dev/null; then apt-get install -y restic; fi
}

# Sets BIN: the folder given as BIN=DIR (another build, laid out as build/bench, to compare two
# versions), else build/bench with the targets named built.
bench_programs() {
  if [ -n "${BIN:-}" ]; then
    BIN=$(cd "$BIN" && pwd)
  else
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "${JOBS:-6}" --target "$@" >/dev/null
    BIN=build/bench
  fi
}

# Sets WORK to a new folder named after $1, removed at the end (unless KEEP_BENCH_DIR is set)
# with the test server stopped first.
bench_workdir() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  SERVER_PID=
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  stop_server
  [ -n "${KEEP_BENCH_DIR:-}" ] || rm -rf "$WORK"
}

# Throwaway secrets for the account, the certificate container and restic's repository, and
# DATA_KEY, exported by the scripts only to what should have it.
rand() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
bench_secrets() {
  export ULVO_ACCOUNT_PASSWORD=$(rand) ULVO_ACCOUNT_CKEY=$(rand) ULVO_CONTAINER_PASSWORD=$(rand)
  export RESTIC_PASSWORD=$(rand)
  DATA_KEY=$(rand)
}

# Prints the port of a server whose output LOG says "Listening on 127.0.0.1:PORT", once it
# says so (waiting at most TENTHS tenths of a second); fails showing the log otherwise.
listening_port() {
  local log=$1 tenths=$2 port=
  for _ in $(seq 1 "$tenths"); do
    port=$(sed -n 's/^Listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$log" >&2; return 1; }
  echo "$port"
}

# Starts the test server on an empty store in $WORK/store (further arguments are passed on) and
# sets SERVER_PID and PORT once it listens.
start_server() {
  rm -rf "$WORK/store"
  "$BIN/testserver/ulvoTestServer" --pki "$WORK/pki" --store "$WORK/store" --account "bench:support-bench" \
    --quiet "$@" > "$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  PORT=$(listening_port "$WORK/server.log" 100) || exit 1
}
stop_server() {
  if [ -n "${SERVER_PID:-}" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=
}
# CPU seconds the test server has used so far (user + system), and its peak memory (KiB).
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"; }
server_hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status"; }

# Runs a command under /usr/bin/time -v, its output in $1.out and $1.time; sets WALL (s), RSS
# (KiB) and CPU (s, user + system). A status other than 0 ends the benchmark, unless it is
# ACCEPT_STATUS (ulvoBackupRun's 4 on a tree with links to folders it reads elsewhere, which it
# leaves out and names).
measure() {
  local log=$1 status=0; shift
  /usr/bin/time -v "$@" > "$log.out" 2> "$log.time" || status=$?
  if [ "$status" != 0 ] && [ "$status" != "${ACCEPT_STATUS:-0}" ]; then
    tail -20 "$log.out" "$log.time" >&2
    exit 1
  fi
  local wall
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log.time")
  WALL=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log.time")
  CPU=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$log.time")
}

# Reads every plain file under the given folders once, through one reused buffer, so that the
# tools compared read the tree from the page cache (a tree another run pushed out would
# otherwise cost whichever tool reads it first). A process per batch of files (find | xargs
# cat) costs more system time than the reads themselves on trees of small files.
bench_warm_tree() {
  python3 - "$@" <<'PY'
import os, sys
buf = bytearray(1 << 20)
for top in sys.argv[1:]:
    for folder, _, names in os.walk(top):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                while os.readv(fd, [buf]) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
PY
}

# What the scripts' result tables share, defined before the program that bench_python runs:
# med(), the median of the rounds: the middle value of an odd count, the mean of the two
# middle values of an even one (with two rounds, not the worse of the two).
BENCH_PY_HELPERS='
def med(v):
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
'
# Runs the Python program read from standard input with the helpers above; arguments as for
# "python3 - ARGS" (sys.argv[1] is the first).
bench_python() { python3 -c "$BENCH_PY_HELPERS$(cat)" "$@"; }

# Sets SRC to the tree a comparison reads: the folder given as TREE=DIR (only read), else
# FILES files of about MIB MiB generated in $WORK/tree (many small files and a few large ones,
# half random and half text, the same for every run); and TOTAL_BYTES and COUNT, its bytes and
# plain files.
bench_tree() {
  local FILES=$1 MIB=$2
  SRC=$WORK/tree
  if [ -n "${TREE:-}" ]; then
    SRC=$(cd "$TREE" && pwd)
    echo "== Taking the tree in $SRC"
  else
    echo "== Generating $FILES files, about $MIB MiB, in $SRC"
    python3 - "$SRC" "$FILES" "$MIB" <<'PY'
import os, random, sys
root, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261217)
total = mib * 1024 * 1024
# Many small files and a few large ones: 95% of the files share 15% of the bytes.
small = int(files * 0.95)
large = files - small
small_avg = max(1, int(total * 0.15 / max(small, 1)))
large_avg = max(1, int(total * 0.85 / max(large, 1)))
text = b"".join(b"ligne %06d du journal de sauvegarde, tout va bien\n" % i for i in range(20000))
for i in range(files):
    folder = os.path.join(root, "dossier %02d" % (i % 40), "sous-dossier %d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    avg = small_avg if i < small else large_avg
    size = rng.randint(0, 2 * avg)
    half = size // 2
    body = os.urandom(half)
    rest = size - half
    body += (text * (rest // len(text) + 1))[:rest]
    with open(os.path.join(folder, "fichier %05d é.bin" % i), "wb") as f:
        f.write(body)
PY
  fi
  TOTAL_BYTES=$(find "$SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  COUNT=$(find "$SRC" -type f | wc -l)
  echo "   $COUNT files, $TOTAL_BYTES bytes"
}

# REPS rounds of run_ulvo and run_restic (defined by the script, given the round's number),
# which goes first alternating from round to round, with the load average around them.
bench_rounds() {
  local rep
  for ((rep = 1; rep <= REPS; rep++)); do
    echo "== round $rep (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if [ $((rep % 2)) -eq 0 ]; then
      run_restic "$rep"; run_ulvo "$rep"
    else
      run_ulvo "$rep"; run_restic "$rep"
    fi
  done
  echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}
