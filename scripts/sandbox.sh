#!/usr/bin/env bash
# Makes a complete throw-away installation of the server under one directory
# and starts it there: configuration directory, spool, log directory, home
# and emulated drives. Works as root and as an ordinary user (the configured
# user and group are then the current ones).
#
#   sandbox.sh --prefix P --dir D [--port N] [--start fg|bg|none] [--no-reader]
#              [--cd-writer|--bd-writer] [--by-path] [--set "key value"]...
#
# Without --port a server started here gets a listening socket on a port
# the system hands out, held from before the configuration is written and
# handed over as a service manager does (fd 3, LISTEN_FDS, LISTEN_PID): no
# other sandbox can be given the same port. With --start none the port is
# only free at the time.
#
# The writer is a DVD writer (it writes CDs too) unless --cd-writer is given;
# --dvd-writer, which asked for one before it was the default, is still taken;
# --bd-writer makes it a BD writer (BD-R, BD-RE, and DVD and CD media too).
# With --by-path the drives are also named by device files, D/dev/sr0 for the
# writer and D/dev/sr1 for the reader, as today's Linux names them; the
# configuration's automatic detection then finds them by those names.
#
# P is an installation prefix (cmake --install) or a build tree. The
# environment the server needs is written to D/env, one NAME=value a line.
set -euo pipefail

prefix="" dir="" port="" start="fg" reader=1 dvd=--dvd held="" bypath=""
extra=()
original=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --held-socket) held=1; shift ;;
    --prefix) prefix=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --start) start=$2; shift 2 ;;
    --set) extra+=("$2"); shift 2 ;;
    --no-reader) reader=""; shift ;;
    --dvd-writer) dvd=--dvd; shift ;;
    --cd-writer) dvd=""; shift ;;
    --bd-writer) dvd=--bd; shift ;;
    --by-path) bypath=1; shift ;;
    *) echo "sandbox.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$prefix" ] && [ -n "$dir" ] || { echo "usage: sandbox.sh --prefix P --dir D [--port N] [--start fg|bg|none] [--set 'key value']" >&2; exit 2; }
prefix=$(cd "$prefix" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

server="$prefix/sbin/BSTserver"
[ -x "$server" ] || { echo "sandbox.sh: no server at $server" >&2; exit 1; }
toolsdir="$prefix/libexec/BSTserver/vdrive"
[ -d "$toolsdir" ] || toolsdir="$prefix/libexec/vdrive"
vdrive="$prefix/bin/vdrive"

if [ -z "$port" ] && [ "$start" != none ]; then
  # The socket is made first and this script run again with it as fd 3.
  exec python3 -c '
import os, socket, sys
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen(socket.SOMAXCONN)
os.dup2(s.fileno(), 3)
os.execvp("bash", ["bash", sys.argv[1], "--held-socket", "--port", str(s.getsockname()[1])]
          + sys.argv[2:])
' "$0" "${original[@]}"
fi
if [ -z "$port" ]; then
  # A free port below the system's range for outgoing connections: a port
  # the system hands out (bind to 0) may be taken as the local end of some
  # client's connection before the server binds it.
  port=$(python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    candidate = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", candidate))
    except OSError:
        continue
    finally:
        s.close()
    print(candidate)
    break
PY
)
  [ -n "$port" ] || { echo "sandbox.sh: no free port" >&2; exit 1; }
fi

user=$(id -un)
group=$(id -gn)
etc="$dir/etc"
mkdir -p "$etc" "$dir/spool" "$dir/log" "$dir/home" "$dir/run" "$dir/vdrive" "$etc/export"

if [ -x "$vdrive" ] && [ ! -e "$dir/vdrive/.made" ]; then
  writerpath=() readerpath=()
  if [ -n "$bypath" ]; then
    mkdir -p "$dir/dev"
    writerpath=(--path "$dir/dev/sr0") readerpath=(--path "$dir/dev/sr1")
  fi
  VDRIVE_DIR="$dir/vdrive" "$vdrive" add-writer 0,0,0 $dvd "${writerpath[@]}" >/dev/null
  [ -z "$reader" ] || VDRIVE_DIR="$dir/vdrive" "$vdrive" add-reader 1,0,0 "${readerpath[@]}" >/dev/null
  VDRIVE_DIR="$dir/vdrive" "$vdrive" insert 0,0,0 cd-rw >/dev/null
  touch "$dir/vdrive/.made"
fi

# The configuration: the emulated drives, the real tools where the machine
# has them, and whatever stand-ins the prefix carries. A --set line replaces
# the line of the same key (keys are matched without regard to case, as the
# server does); lines of other keys are added at the end.
lines=(
  "portNo $port"
  "user $user"
  "group $group"
  "logDir $dir/log"
  "spoolDir $dir/spool"
  "homeDir $dir/home"
  "exportDir $etc/export"
  # Inside the sandbox (and absent until someone makes it): the machine's
  # own /etc/BSTserver/default_files would otherwise land on every disc.
  "defaultFilesDir $etc/default_files"
  "cdrecordPath $toolsdir/cdrecord"
  "rawDeviceFormat $dir/vdrive/dev/scd%d"
)
tool() { command -v "$1" 2>/dev/null || true; }
mkisofs=$(tool genisoimage); [ -n "$mkisofs" ] || mkisofs=$(tool mkisofs)
[ -n "$mkisofs" ] && lines+=("mkisofsPath $mkisofs")
mpg123=$(tool mpg123)
if [ -n "$mpg123" ]; then lines+=("mpg123Path $mpg123"); else lines+=("MP3decoding off"); fi
ogg123=$(tool ogg123) sox=$(tool sox)
if [ -n "$ogg123" ] && [ -n "$sox" ]; then
  lines+=("ogg123Path $ogg123" "soxPath $sox")
else
  lines+=("audioCDSupport off")
fi
[ -x "$prefix/bin/setScheduler" ] && lines+=("setSchedulerPath $prefix/bin/setScheduler")
# DVD+RW support and verification need their tools; a prefix without
# stand-ins for them gets them switched off rather than left failing. The
# recording tools are always the stand-ins' paths, there or not: a machine
# with the real ones installed must never burn with them in a sandbox that
# switches the feature on again.
lines+=("growisofsPath $toolsdir/growisofs" "DVDplusRW_formatPath $toolsdir/dvd+rw-format"
  "cdrdaoPath $toolsdir/cdrdao")
if [ ! -x "$toolsdir/growisofs" ] || [ ! -x "$toolsdir/dvd+rw-format" ]; then
  lines+=("DVDSupport off")
fi
verifier=""
for candidate in "$prefix/bin/BSTverify" "$toolsdir/BSTverify"; do
  [ -x "$candidate" ] && { verifier=$candidate; break; }
done
if [ -n "$verifier" ]; then lines+=("verifyPath $verifier"); else lines+=("verify off"); fi

keyof() {
  local l=${1#"${1%%[![:space:]]*}"}
  local k=${l%%[[:space:]=]*}
  printf '%s' "${k,,}"
}
{
  echo "# Written by sandbox.sh for a throw-away installation."
  for line in "${lines[@]}"; do
    key=$(keyof "$line") overridden=""
    for e in "${extra[@]+"${extra[@]}"}"; do
      [ "$(keyof "$e")" = "$key" ] && { overridden=1; break; }
    done
    [ -n "$overridden" ] || echo "$line"
  done
  for line in "${extra[@]+"${extra[@]}"}"; do echo "$line"; done
} > "$etc/config"

# The web pages, as an administrator installs them: files changed in the
# sandbox since an earlier run are kept.
www="$prefix/share/BSTserver/www"
installer="$(dirname "$0")/install-www.sh"
[ -f "$installer" ] || installer="$prefix/share/BSTserver/install-www.sh"
if [ -d "$www" ] && [ -f "$installer" ]; then
  bash "$installer" "$www" "$etc" >/dev/null
fi

# The text a client gets when a writer is reserved for it: here it also
# says how the emulated user puts a disc in. Kept when it is there already.
if [ ! -s "$etc/waitForCD" ]; then
  cat > "$etc/waitForCD" <<WAIT
The CD-writer No. \$writerNo (\$writerType) is reserved for you for \$reservedMinutes minutes.
Please insert a CD-R(W) and wait until it is ejected!
(In this sandbox: VDRIVE_DIR=$dir/vdrive $vdrive insert 0,0,0 cd-r)
WAIT
fi

PATH_FOR_SERVER="$toolsdir:$prefix/bin:$PATH"
cat > "$dir/env" <<ENV
BSTserverConfig=$etc/config
pidFile=$dir/run/BSTserver.pid
VDRIVE_DIR=$dir/vdrive
PATH=$PATH_FOR_SERVER
ENV

echo "sandbox:    $dir"
echo "port:       $port"
echo "status URL: http://localhost:$port/"
echo "try:        nc localhost $port    (type BSTP, then noop, then quit)"

export BSTserverConfig="$etc/config" pidFile="$dir/run/BSTserver.pid" VDRIVE_DIR="$dir/vdrive"
export PATH="$PATH_FOR_SERVER"
# The server's pid is the one of the shell that execs it.
handover() { [ -z "$held" ] || export LISTEN_FDS=1 LISTEN_PID=$BASHPID; }
case "$start" in
  fg) handover; exec "$server" --fg --stdout ;;
  bg) (handover; exec nohup "$server" --fg --stdout > "$dir/log/stdout" 2>&1 < /dev/null) &
      echo "pid:        $!"
      echo "output:     $dir/log/stdout" ;;
  none) ;;
  *) echo "sandbox.sh: --start takes fg, bg or none" >&2; exit 2 ;;
esac
