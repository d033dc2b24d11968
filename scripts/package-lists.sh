# Sourced by the scripts that install Debian packages (ensure-packages.sh,
# ensure-cross-toolchain.sh). update_package_lists runs apt-get update, with
# $sudo in front of it, and tries again every LOCK_RETRY_SECONDS while
# another run holds the lock of the package lists, up to LOCK_TIMEOUT
# seconds: unlike apt-get install, apt-get update fails at once then (apt 2.6).

LOCK_TIMEOUT=${LOCK_TIMEOUT:-300}
LOCK_RETRY_SECONDS=${LOCK_RETRY_SECONDS:-5}

update_package_lists() {
  local errors waited=0 status told=""
  errors=$(mktemp)
  while :; do
    status=0
    $sudo env LC_ALL=C apt-get update -q -o DPkg::Lock::Timeout="$LOCK_TIMEOUT" 2> "$errors" || status=$?
    if [ $status -eq 0 ] || ! grep -q 'Could not get lock' "$errors" || [ $waited -ge "$LOCK_TIMEOUT" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return $status
    fi
    [ -n "$told" ] || echo "waiting up to $LOCK_TIMEOUT s for another apt run to finish: $(grep -m 1 'Could not get lock' "$errors")"
    told=1
    sleep "$LOCK_RETRY_SECONDS"
    waited=$((waited + LOCK_RETRY_SECONDS))
  done
}
