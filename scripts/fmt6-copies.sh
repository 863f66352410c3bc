# The header-only fmt 6 copies that check-fmt6 and sizes build against: each
# release's include/ folder, unchanged, from the fmt project's release archive
# (https://github.com/fmtlib/fmt/releases, fmt-<version>.zip). The checksum is
# of the folder's files, so that any unpacking gives the same:
#   (cd fmt-6.2.1 && find include -type f | LC_ALL=C sort | xargs sha256sum | sha256sum)
# Sourced by the scripts.
declare -A fmt6_sums=(
  [fmt-6.0.0]=da1ab18c4febd78bb83027e43ae5379ba022ad4d5288fd7fae9454ab5b7260e3
  [fmt-6.1.2]=6c86219a36c76ec94134f34e39e18d6438675a524da67df29919702a82c166b6
  [fmt-6.2.1]=5055bcba918f58ca1d7dbe1148bc912021729bdcfb6974ae3f430f1d89be96c3
)

# Fails when the copy at include (fmt-x.y.z/include) is not the release's.
fmt6_verify() {  # include version
  local want=${fmt6_sums[$2]:-} got
  got=$(cd "$1/.." && find include -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-64)
  if [ -z "$want" ]; then
    echo "warning: $2 is no release this project checks against; its headers are used as they are" >&2
  elif [ "$got" != "$want" ]; then
    echo "$1: the headers are not fmt's $2 release (checksum $got, not $want)" >&2
    exit 1
  fi
}
