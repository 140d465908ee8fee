#!/usr/bin/env bash
# Builds OpenSSL's libcrypto for wasm32 (emscripten) from Debian's source package of the same
# version as the native libssl-dev, and installs headers + libcrypto.a into
# ~/.cache/halvane/openssl-wasm-<version>/. Rebuilt only when the version or the recipe below
# changes. The system's apt sources are never touched: a private apt configuration fetches the
# source package, whose files are checked against the SHA-256 sums of the signed Sources index.
set -euo pipefail

log() { echo "[openssl-wasm] $*"; }

version=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  log "libssl-dev is not installed; run scripts/setup.sh first" >&2
  exit 1
fi
cache_root=${HALVANE_CACHE:-$HOME/.cache/halvane}
prefix="$cache_root/openssl-wasm-${version//\~/_}"

# libcrypto only: no asm, threads, files, sockets or config loading, and every algorithm family
# the engine does not use left out (the provider tables keep whatever is built alive in the module).
config_opts=(
  linux-generic32 no-asm no-threads no-shared no-pic no-dso no-engine no-sock no-afalgeng
  no-ui-console no-tests no-autoload-config no-stdio no-module no-legacy
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-des no-dh no-dsa no-ec2m
  no-gost no-idea no-md4 no-mdc2 no-ocb no-poly1305 no-rc2 no-rc4 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-whirlpool no-cms no-ct no-ocsp no-ts no-cmp
  no-comp no-rfc3779 no-dgram no-ssl no-tls no-dtls no-err no-filenames no-multiblock
  no-ec_nistp_64_gcc_128 no-fips no-async no-ssl-trace no-srtp no-psk no-nextprotoneg
  --with-rand-seed=getrandom
)
cflags="-O2"

# The seeder finds getentropy() through dlsym and otherwise reads /dev/urandom through the
# emulated file system; under emscripten it calls getentropy() (the JS crypto API) directly,
# so the module needs no file system.
read -r -d '' seed_patch <<'EOF' || true
--- a/providers/implementations/rands/seeding/rand_unix.c
+++ b/providers/implementations/rands/seeding/rand_unix.c
@@ -355,7 +355,19 @@
      * Note: Sometimes getentropy() can be provided but not implemented
      * internally. So we need to check errno for ENOSYS
      */
-#if !defined(__DragonFly__) && !defined(__NetBSD__)
+#if defined(__EMSCRIPTEN__)
+    /* wasm32: getentropy() is the JS crypto API, at most 256 bytes a call. */
+    size_t done = 0;
+
+    while (done < buflen) {
+        size_t n = buflen - done > 256 ? 256 : buflen - done;
+
+        if (getentropy((unsigned char *)buf + done, n) != 0)
+            return -1;
+        done += n;
+    }
+    return (ssize_t)buflen;
+#elif !defined(__DragonFly__) && !defined(__NetBSD__)
 #if defined(__GNUC__) && __GNUC__ >= 2 && defined(__ELF__) && !defined(__hpux)
     extern int getentropy(void *buffer, size_t length) __attribute__((weak));
 
EOF

recipe_hash=$(printf '%s\n' "${config_opts[@]}" "$cflags" "$seed_patch" | sha256sum | cut -c1-16)
if [ -f "$prefix/lib/libcrypto.a" ] && [ "$(cat "$prefix/.recipe" 2>/dev/null)" = "$recipe_hash" ]; then
  log "cached: $prefix"
  exit 0
fi

for tool in emcc emar dpkg-source perl make patch; do
  command -v "$tool" >/dev/null || { log "missing tool: $tool" >&2; exit 1; }
done
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-openssl-wasm.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
log "building OpenSSL $version for wasm32 into $prefix (several minutes)"

# Private apt configuration: deb-src entries only, lists and cache in the work directory.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/sources.list.d/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o Dir::Etc::SourceList=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
)
# As root apt hands downloads to the _apt user, which cannot write into the private directory.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)

log "apt-get update (private deb-src configuration)"
apt-get "${apt_opts[@]}" -qq update
mkdir -p "$work/src"
log "apt-get source --download-only openssl=$version"
if ! (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "openssl=$version" >/dev/null); then
  # Seen on mirrors: the index lists a new security revision before its .dsc is served.
  log "Debian's packaging files of $version are not served; building its upstream tarball"
fi

# Every downloaded file must appear with the same SHA-256 in the Sources stanza of that version.
sums=$(for index in "$apt_dir"/lists/*_Sources*; do /usr/lib/apt/apt-helper cat-file "$index"; echo; done |
  awk -v ver="$version" '
    /^$/ { if (pkg == "openssl" && v == ver) out = block; pkg = ""; v = ""; block = ""; insum = 0; next }
    /^Package: / { pkg = $2 }
    /^Version: / { v = $2 }
    /^Checksums-Sha256:/ { insum = 1; next }
    /^[^ ]/ { insum = 0 }
    insum && /^ / { block = block $1 "  " $3 "\n" }
    END { printf "%s", out }')
if [ -z "$sums" ]; then
  log "openssl $version is not in the Sources index" >&2
  exit 1
fi
shopt -s nullglob
for f in "$work"/src/*; do
  grep -qF "  $(basename "$f")" <<<"$sums" || { log "unexpected file $(basename "$f")" >&2; exit 1; }
done
present=$(while read -r sum file; do if [ -f "$work/src/$file" ]; then echo "$sum  $file"; fi; done <<<"$sums")
(cd "$work/src" && sha256sum --quiet -c <<<"$present")
log "SHA-256 verified against the Sources index: $(cd "$work/src" && echo *)"

tree="$work/src/openssl"
dsc=("$work"/src/*.dsc)
debian=("$work"/src/*.debian.tar.*)
orig=()
for f in "$work"/src/*.orig.tar.*; do [[ $f == *.asc ]] || orig+=("$f"); done
if [ ${#dsc[@]} -gt 0 ] && [ ${#debian[@]} -gt 0 ]; then
  # The .dsc's own sums were checked above; its signature is covered by the signed index.
  (cd "$work/src" && dpkg-source --no-check -x "${dsc[0]}" openssl >/dev/null)
  log "unpacked Debian's source package with its patches"
elif [ ${#orig[@]} -gt 0 ]; then
  mkdir -p "$tree"
  tar -xf "${orig[0]}" -C "$tree" --strip-components=1
  log "unpacked $(basename "${orig[0]}")"
else
  log "the source package could not be downloaded" >&2
  exit 1
fi
patch -d "$tree" -p1 --quiet <<<"$seed_patch"
log "applied the getentropy seeding patch"

log "Configure ${config_opts[*]} (CFLAGS $cflags)"
(cd "$tree" && CC=emcc CXX=em++ AR=emar RANLIB=emranlib CFLAGS="$cflags" \
  ./Configure "${config_opts[@]}" >/dev/null)
log "make build_generated libcrypto.a"
(cd "$tree" && make -s -j"$(nproc)" build_generated >/dev/null && make -s -j"$(nproc)" libcrypto.a >/dev/null)

staging="$prefix.tmp.$$"
rm -rf "$staging"
mkdir -p "$staging/lib" "$staging/include"
cp "$tree/libcrypto.a" "$staging/lib/"
cp -r "$tree/include/openssl" "$staging/include/"
echo "$version" > "$staging/.version"
echo "$recipe_hash" > "$staging/.recipe"
rm -rf "$prefix"
mv "$staging" "$prefix"
log "installed $prefix (libcrypto.a $(du -h "$prefix/lib/libcrypto.a" | cut -f1))"
