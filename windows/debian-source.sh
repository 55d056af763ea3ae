# Sourced by the scripts that build a library for Windows from Debian bookworm's own source
# package, as the SDK's libraries are: `unpack_debian_source PACKAGE DIR` unpacks PACKAGE's
# upstream source into DIR (in the current folder) with Debian's patches applied, as its own
# packages are built. Needs root (apt).

# deb-src entries for the same archive the machine already uses (read from its deb822 source file).
enable_debian_sources() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > /etc/apt/sources.list.d/plorin-src.sources
    apt-get update -qq
  fi
}

# Downloaded, then unpacked by hand: a mirror may lack a security update's .dsc while it has the
# tarballs.
unpack_debian_source() {
  local package=$1 dir=$2
  enable_debian_sources
  DEBIAN_FRONTEND=noninteractive apt-get source -qq --download-only "$package" >/dev/null 2>&1 || true
  if ! ls "$package"_*.orig.tar.* >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get source -qq --download-only "$package" >/dev/null 2>&1 || true
  fi
  mkdir "$dir"
  tar xf "$(ls "$package"_*.orig.tar.* | grep -v '\.asc$' | head -1)" -C "$dir" --strip-components=1
  # A security update's Debian changes may be missing from the mirror too: its upstream source is
  # then built as it is.
  if ls "$package"_*.debian.tar.* >/dev/null 2>&1; then
    tar xf "$(ls "$package"_*.debian.tar.* | head -1)" -C "$dir"
  else
    echo "$package: the mirror has no Debian changes for this version; building its upstream source" >&2
  fi
  (cd "$dir" && for patch in $(grep -v '^#' debian/patches/series 2>/dev/null); do
    patch -p1 -s < "debian/patches/$patch" || true
  done)
}
