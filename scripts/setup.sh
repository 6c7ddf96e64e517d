#!/usr/bin/env bash
# Installs everything Zembra needs to build, run and test: Debian packages and npm data/test peers.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  clang-19 libclang-rt-19-dev cmake ninja-build ccache pkg-config git lld
  libasio-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libssl-dev libsodium-dev libpcre2-dev libutf8proc-dev libmd4c-dev
  libmagic-dev libgumbo-dev libdtl-dev libspdlog-dev libfmt-dev libcli11-dev libxxhash-dev
  libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux xdg-utils ca-certificates openssl
  # Commands the model runs without approval are confined with bubblewrap.
  bubblewrap
  # ...and, where bubblewrap cannot run, a system-call filter (no unix sockets) with Landlock.
  libseccomp-dev
  # The tests mount a FUSE view (bindfs) where commands write, which makes them ask.
  bindfs
  # The tests cross-check our generated JSON Schemas with an independent validator.
  python3 python3-jsonschema
  # The web page reader's benchmark compares its HTML to Markdown conversion with html2text.
  python3-html2text
  # The README's walkthroughs save a sign-in with Python's cryptography (Fernet).
  python3-cryptography
  # CI runs the suite under `script`, with a pseudo-terminal as its standard input.
  bsdutils
  # The content type check is compared with the file command, and its memory maps counted by strace.
  file strace
  # A test program that dies of a fault prints its threads' stacks, read by gdb.
  gdb
)
# Node.js is only needed for test peers and data; a machine may already have it from elsewhere.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

# One dpkg query for the whole list (the names it does not know go to stderr and are missing).
declare -A have=()
while read -r name status; do
  [ "$status" = "ii" ] && have["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # Installing takes root: an ordinary user goes through sudo (which asks for a password where it
  # needs one); without sudo (Debian's installer leaves it out when root has a password) the user is
  # told what to run as root instead.
  # $1: why root's own road is needed.
  name_the_root_road() {
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: $1: install them as root (su asks for root's password), then run this command again:" >&2
    echo "  su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'" >&2
    exit 1
  }
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || name_the_root_road "there is no sudo"
    echo "setup: installing ${missing[*]}"
    # A refused password (or a user sudo does not allow) ends here with root's own road named,
    # not with sudo's lines alone.
    sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
      name_the_root_road "sudo did not install them"
  else
    echo "setup: installing ${missing[*]}"
    env DEBIAN_FRONTEND=noninteractive apt-get update -q
    env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# npm packages: the tokenizer rank table (tiktoken), reference tokenizers for the benchmark,
# and a real MCP server for the tests. Installed into .deps/npm, never committed.
mkdir -p .deps/npm
if ! cmp -s scripts/npm/package.json .deps/npm/package.json || [ ! -d .deps/npm/node_modules ]; then
  cp scripts/npm/package.json .deps/npm/package.json
  (cd .deps/npm && npm install --no-audit --no-fund --loglevel=error)
fi
