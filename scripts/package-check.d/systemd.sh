# shellcheck shell=bash
# A throwaway systemd for scripts/package-check (sourced there). The machine need not
# boot one: systemd runs as PID 1 of its own PID, mount, UTS, IPC and control group
# namespaces, with fresh /tmp, /var/tmp and /run (package-check.d/systemd-pid1), and
# shares the host's file system and network otherwise. Packages installed through it
# change the host as any install does.
#
#   systemd_boot DIR   starts it; DIR (outside /tmp) takes its console output
#   in_systemd CMD...  runs CMD inside its namespaces (systemctl, journalctl, apt-get)
#   systemd_halt       kills it and all it started, and removes its control group
#
# Should the caller be killed, the kernel kills the namespace with it: unshare dies
# with its parent (setpriv --pdeathsig) and takes PID 1 along (--kill-child).

systemd_pid1=""
systemd_unshare=""
systemd_cgroup=""

systemd_boot() {
  local dir=$1 root state=""
  if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    root=/sys/fs/cgroup
  elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    root=/sys/fs/cgroup/unified
  else
    echo "systemd_boot: no cgroup2 hierarchy under /sys/fs/cgroup" >&2
    return 1
  fi
  systemd_cgroup=$(mktemp -d "$root/quorvel-package-check.XXXXXX")
  : >"$dir/console.log"
  (
    echo "$BASHPID" >"$systemd_cgroup/cgroup.procs"
    exec setpriv --pdeathsig KILL unshare --kill-child --pid --mount --uts --ipc --cgroup \
      --mount-proc --propagation private "$(dirname "${BASH_SOURCE[0]}")/systemd-pid1" \
      "$dir/console.log"
  ) </dev/null >"$dir/pid1.log" 2>&1 &
  systemd_unshare=$!
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$systemd_unshare" 2>/dev/null || break
    # unshare's child once it has become systemd: entering the namespaces before
    # that would race with their set-up.
    systemd_pid1=$(pgrep -P "$systemd_unshare" -x systemd || true)
    if [ -n "$systemd_pid1" ]; then
      state=$(in_systemd systemctl is-system-running 2>"$dir/state.log" || true)
      case "$state" in running | degraded) return 0 ;; esac
    fi
    sleep 0.2
  done
  echo "systemd_boot: systemd did not come up (state \"$state\"):" >&2
  ps -o pid,ppid,stat,wchan:24,args -p "$systemd_unshare" --ppid "$systemd_unshare" >&2 || true
  for log in state pid1 console; do
    [ ! -s "$dir/$log.log" ] || cat "$dir/$log.log" >&2
  done
  return 1
}

in_systemd() {
  SYSTEMD_PAGER="" SYSTEMD_COLORS=0 nsenter -t "$systemd_pid1" -a "$@"
}

systemd_halt() {
  if [ -n "$systemd_unshare" ]; then
    [ -z "$systemd_pid1" ] || kill -KILL "$systemd_pid1" 2>/dev/null || true
    kill -KILL "$systemd_unshare" 2>/dev/null || true
    wait "$systemd_unshare" 2>/dev/null || true
    systemd_unshare=""
    systemd_pid1=""
  fi
  if [ -n "$systemd_cgroup" ]; then
    # The kernel frees a group once its last process is gone, which takes a moment.
    for _ in $(seq 50); do
      find "$systemd_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$systemd_cgroup" ] || break
      sleep 0.1
    done
    [ ! -d "$systemd_cgroup" ] || echo "systemd_halt: $systemd_cgroup is left behind" >&2
    systemd_cgroup=""
  fi
}
