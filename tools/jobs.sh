# Sourced by the scripts of tools/: how many jobs to run at once. $JOBS when
# set (a positive number); else the processors this process may use: its
# affinity mask (nproc), fewer when its control group's quota allows fewer.
usable_cpus() {
  local count quota period
  count=$(nproc 2>/dev/null || echo 2)
  if [ -r /sys/fs/cgroup/cpu.max ] && read -r quota period </sys/fs/cgroup/cpu.max && [ "$quota" != max ]; then
    quota=$(((quota + period - 1) / period))
    [ "$quota" -ge 1 ] && [ "$quota" -lt "$count" ] && count=$quota
  fi
  echo "$count"
}
job_count() {
  case ${JOBS:-} in
    '') usable_cpus ;;
    *[!0-9]*|0) echo "JOBS must be a positive number, not '$JOBS'" >&2; exit 2 ;;
    *) echo "$JOBS" ;;
  esac
}
