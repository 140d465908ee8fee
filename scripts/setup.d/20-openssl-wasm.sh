#!/usr/bin/env bash
# Builds OpenSSL's libcrypto for wasm32 (emscripten) from Debian's source package of the same
# version as the native libssl-dev, and installs headers + libcrypto.a into
# ~/.cache/halvane/openssl-wasm-<version>-<recipe hash>/, so a changed recipe is a new cache entry
# (and builds of older checkouts keep theirs). The system's apt sources are never touched: a private
# apt configuration fetches the source package, whose files are checked against the SHA-256 sums of
# the signed Sources index.
#   --print-prefix   print the install directory and exit (mls-engine/wasm/build.sh links from it)
set -euo pipefail

log() { echo "[openssl-wasm] $*"; }

version=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  log "libssl-dev is not installed; run scripts/setup.sh first" >&2
  exit 1
fi

# libcrypto only: no asm, threads, files, sockets or config loading, and every algorithm family
# the engine does not use left out.
config_opts=(
  linux-generic32 no-asm no-threads no-shared no-pic no-dso no-engine no-sock no-afalgeng
  no-ui-console no-tests no-autoload-config no-stdio no-module no-legacy
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-des no-dh no-dsa no-ec2m
  no-gost no-idea no-md4 no-mdc2 no-ocb no-poly1305 no-rc2 no-rc4 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-whirlpool no-cms no-ct no-ocsp no-ts no-cmp
  no-comp no-rfc3779 no-dgram no-ssl no-tls no-dtls no-err no-filenames no-multiblock
  no-ec_nistp_64_gcc_128 no-fips no-async no-ssl-trace no-srtp no-psk no-nextprotoneg
  no-secure-memory no-autoalginit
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

# The linker cannot drop what the providers' algorithm tables and the legacy key method tables
# reference, so those are cut down to what the engine fetches: SHA-256/512 (Ed25519 hashes with
# SHA-512), AES-128-GCM, X25519, Ed25519, and the CTR-DRBG with its seed source (it runs AES-256 in
# ECB and CTR mode). Encoders, decoders and stores go from the default and the base provider: the
# engine handles raw keys only. (no-autoalginit above drops the legacy digest and cipher lists.)
# Perl substitutions rather than a diff, so a new Debian revision of the same tables still applies;
# each one must match.
trim_tables() {
  perl -0pi -e '
    my $tables = <<"EOT";
/* Trimmed to what the MLS engine uses. */
static const OSSL_ALGORITHM mls_digests[] = {
    { PROV_NAMES_SHA2_256, "provider=default", ossl_sha256_functions },
    { PROV_NAMES_SHA2_512, "provider=default", ossl_sha512_functions },
    { NULL, NULL, NULL }
};
static const OSSL_ALGORITHM_CAPABLE mls_ciphers[] = {
    ALG(PROV_NAMES_AES_256_ECB, ossl_aes256ecb_functions),
    ALG(PROV_NAMES_AES_256_CTR, ossl_aes256ctr_functions),
    ALG(PROV_NAMES_AES_128_GCM, ossl_aes128gcm_functions),
    { { NULL, NULL, NULL }, NULL }
};
static const OSSL_ALGORITHM mls_rands[] = {
    { PROV_NAMES_CTR_DRBG, "provider=default", ossl_drbg_ctr_functions },
    { PROV_NAMES_SEED_SRC, "provider=default", ossl_seed_src_functions },
    { NULL, NULL, NULL }
};
static const OSSL_ALGORITHM mls_keyexch[] = {
    { PROV_NAMES_X25519, "provider=default", ossl_x25519_keyexch_functions },
    { NULL, NULL, NULL }
};
static const OSSL_ALGORITHM mls_signature[] = {
    { PROV_NAMES_ED25519, "provider=default", ossl_ed25519_signature_functions },
    { NULL, NULL, NULL }
};
static const OSSL_ALGORITHM mls_keymgmt[] = {
    { PROV_NAMES_X25519, "provider=default", ossl_x25519_keymgmt_functions, PROV_DESCS_X25519 },
    { PROV_NAMES_ED25519, "provider=default", ossl_ed25519_keymgmt_functions, PROV_DESCS_ED25519 },
    { NULL, NULL, NULL }
};
static OSSL_ALGORITHM mls_exported_ciphers[OSSL_NELEM(mls_ciphers)];

EOT
    s/(static const OSSL_ALGORITHM \*deflt_query\()/$tables$1/ or die "deflt_query";
    s/return deflt_digests;/return mls_digests;/ or die "digests";
    s/return exported_ciphers;/return mls_exported_ciphers;/ or die "ciphers";
    s/return deflt_macs;/return NULL;/ or die "macs";
    s/return deflt_kdfs;/return NULL;/ or die "kdfs";
    s/return deflt_rands;/return mls_rands;/ or die "rands";
    s/return deflt_keymgmt;/return mls_keymgmt;/ or die "keymgmt";
    s/return deflt_keyexch;/return mls_keyexch;/ or die "keyexch";
    s/return deflt_signature;/return mls_signature;/ or die "signature";
    s/return deflt_asym_cipher;/return NULL;/ or die "asym_cipher";
    s/return deflt_asym_kem;/return NULL;/ or die "kem";
    s/return deflt_encoder;/return NULL;/ or die "encoder";
    s/return deflt_decoder;/return NULL;/ or die "decoder";
    s/return deflt_store;/return NULL;/ or die "store";
    s/ossl_prov_cache_exported_algorithms\(deflt_ciphers, exported_ciphers\)/ossl_prov_cache_exported_algorithms(mls_ciphers, mls_exported_ciphers)/ or die "cache";
  ' providers/defltprov.c
  perl -0pi -e '
    s/return base_encoder;/return NULL;/ or die "base encoders";
    s/return base_decoder;/return NULL;/ or die "base decoders";
    s/return base_store;/return NULL;/ or die "base stores";
  ' providers/baseprov.c
  # Legacy key methods: X25519 and Ed25519 only.
  perl -0pi -e '
    s/^ *&ossl_(rsa_asn1_meths\[\d\]|dh_asn1_meth|dsa_asn1_meths\[\d\]|eckey_asn1_meth|rsa_pss_asn1_meth|dhx_asn1_meth|ecx448_asn1_meth|ed448_asn1_meth|sm2_asn1_meth),\n//mg;
    /ossl_ed25519_asn1_meth/ && !/rsa_asn1/ or die "asn1 methods";
  ' crypto/asn1/standard_methods.h
  perl -0pi -e '
    s/(static pmeth_fn standard_methods\[\] = \{)(.*?)(\};)/my ($a, $b, $c) = ($1, $2, $3); $b =~ s{^ *ossl_(rsa|dh|dsa|ec|rsa_pss|dhx|ecx448|ed448)_pkey_method,\n}{}mg; "$a$b$c"/se or die "pkey methods";
  ' crypto/evp/pmeth_lib.c
}

recipe_hash=$(printf '%s\n' "${config_opts[@]}" "$cflags" "$seed_patch" "$(declare -f trim_tables)" | sha256sum | cut -c1-16)
cache_root=${HALVANE_CACHE:-$HOME/.cache/halvane}
prefix="$cache_root/openssl-wasm-${version//\~/_}-$recipe_hash"
if [ "${1:-}" = --print-prefix ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/lib/libcrypto.a" ]; then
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
# Every openssl stanza of the signed Sources indexes, as "version<TAB>sha256  file" lines.
index_sums=$(for index in "$apt_dir"/lists/*_Sources*; do /usr/lib/apt/apt-helper cat-file "$index"; echo; done |
  awk '
    function flush() { if (pkg == "openssl") printf "%s", block; pkg = ""; v = ""; block = ""; insum = 0 }
    /^$/ { flush(); next }
    /^Package: / { pkg = $2 }
    /^Version: / { v = $2 }
    /^Checksums-Sha256:/ { insum = 1; next }
    /^[^ ]/ { insum = 0 }
    insum && /^ / { block = block v "\t" $1 "  " $3 "\n" }
    END { flush() }')
# The source of the installed libssl-dev when the archive still has it; an image can carry an older
# revision than the archive serves, and then the archive's newest openssl is built (the module uses
# only its own headers and library, never the native ones).
src_version=$version
if ! cut -f1 <<<"$index_sums" | grep -qxF "$version"; then
  src_version=$(cut -f1 <<<"$index_sums" | sort -u | {
    newest=""
    while read -r v; do
      if [ -n "$v" ] && { [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; }; then newest=$v; fi
    done
    echo "$newest"
  })
  if [ -z "$src_version" ]; then
    log "openssl is not in the Sources index" >&2
    exit 1
  fi
  log "the Sources index no longer lists openssl $version; building $src_version, its newest"
fi
sums=$(awk -F'\t' -v ver="$src_version" '$1 == ver { print $2 }' <<<"$index_sums")

log "apt-get source --download-only openssl=$src_version"
if ! (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "openssl=$src_version" >/dev/null); then
  # Seen on mirrors: the index lists a new security revision before its .dsc is served.
  log "Debian's packaging files of $src_version are not served; building its upstream tarball"
fi

# Every downloaded file must appear with the same SHA-256 in the Sources stanza of that version.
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
(cd "$tree" && trim_tables)
log "trimmed the provider and key method tables"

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
echo "$src_version" > "$staging/.version"
rm -rf "$prefix"
mv "$staging" "$prefix"
log "installed $prefix (libcrypto.a $(du -h "$prefix/lib/libcrypto.a" | cut -f1))"
