# Sourced by the release scripts: the settings under which the same commit
# gives the same bytes (umask 022, UTC and the C locale, which no script's
# output then depends on), the version of CMakeLists.txt, the release date of
# CHANGELOG.md, and SOURCE_DATE_EPOCH, its midnight UTC unless set: the time
# stamp of every archive member. Expects root, the top folder of the sources.
umask 022
export TZ=UTC LC_ALL=C
version=$(sed -n 's/^project(wiki_filter VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
release_date=$(sed -n "s/^## \[$version\] - \([0-9-]*\)\$/\1/p" "$root/CHANGELOG.md")
if [ -z "$version" ] || [ -z "$release_date" ]; then
  echo "$(basename "$0"): no version in CMakeLists.txt or no heading \"## [$version] - YYYY-MM-DD\" in CHANGELOG.md" >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(date -u -d "$release_date" +%s)
fi
export SOURCE_DATE_EPOCH
