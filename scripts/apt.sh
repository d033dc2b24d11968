# Sourced by build-deps.sh and make-release.sh: what they share of installing
# with apt-get. install_rights sets `sudo` and `why_not` (why packages may not
# be installed here: INSTALL_PACKAGES=no, no apt-get, not root and no sudo);
# update_package_lists runs apt-get update, tried again every LOCK_RETRY_SECONDS
# while another run holds the lists' lock (it does not wait, apt 2.6), up to
# LOCK_TIMEOUT seconds; install_packages installs, waiting as long for a lock.

INSTALL_PACKAGES=${INSTALL_PACKAGES:-yes}
LOCK_TIMEOUT=${LOCK_TIMEOUT:-300}
LOCK_RETRY_SECONDS=${LOCK_RETRY_SECONDS:-5}

install_rights() {
  sudo=""
  why_not=""
  if [ "$INSTALL_PACKAGES" = no ]; then
    why_not="INSTALL_PACKAGES=no"
  elif ! command -v apt-get > /dev/null 2>&1; then
    why_not="no apt-get here"
  elif [ "$(id -u)" -ne 0 ]; then
    if command -v sudo > /dev/null 2>&1; then sudo="sudo"; else why_not="not root, and no sudo here"; fi
  fi
}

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

apt_options=(-y -q --no-install-recommends -o DPkg::Lock::Timeout="$LOCK_TIMEOUT")
install_packages() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "$@"
}
