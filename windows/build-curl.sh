#!/usr/bin/env bash
# Builds libcurl (TLS through Windows' own Schannel and certificate store, SFTP through libssh2)
# statically with MinGW-w64 from Debian bookworm's own curl, libssh2 and openssl SOURCE packages,
# as the SDK's other libraries come from Debian's sources. libssh2 does its cryptography with
# OpenSSL's libcrypto: on Windows' own CNG it offers only SHA-1 RSA signatures and no ed25519 or
# elliptic-curve keys, which the OpenSSH servers of the last years refuse ("no matching host key
# type"). Needs root (apt), cmake, perl and the MinGW-w64 compilers; several minutes.
#   build-curl.sh OUT      (OUT/include, OUT/lib: libcurl.a, libssh2.a, libcrypto.a)
set -euo pipefail
out=${1:?usage: build-curl.sh OUT}
out=$(mkdir -p "$out" && cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-source.sh"
cd "$work"
unpack_debian_source openssl openssl-source
unpack_debian_source libssh2 libssh2-source
unpack_debian_source curl curl-source
# Debian's fix for an out-of-bounds read in sftp_symlink reads a status's request id as its code,
# so that every symbolic link made is reported failed (libssh2 1.11 reads both): put right where
# that fix is in.
if grep -q 'SFTP Protocol Error (code)' libssh2-source/src/sftp.c; then
  patch -d libssh2-source -p1 -s < "$here/libssh2-symlink-status.patch"
fi

cat > toolchain.cmake <<CMAKE
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $out)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
CMAKE

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$out"
        -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
# The libraries alone (libssh2 uses libcrypto; CMake's search for OpenSSL on MinGW wants libssl
# too, which nothing links): no programs, no engines or modules to load.
# Its compiler's warnings are OpenSSL's own: kept in a log, shown only when the build fails.
if ! (cd openssl-source && ./Configure mingw64 no-shared no-module no-engine no-tests no-dso \
  --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix --prefix="$out" --libdir=lib &&
  make -j"$(nproc)" build_generated && make -j"$(nproc)" libcrypto.a libssl.a) >"$work/openssl.log" 2>&1; then
  tail -40 "$work/openssl.log" >&2
  exit 1
fi
mkdir -p "$out/lib" "$out/include"
cp openssl-source/libcrypto.a openssl-source/libssl.a "$out/lib/"
cp -r openssl-source/include/openssl "$out/include/"
cmake -S libssh2-source -B libssh2-build "${common[@]}" -DCRYPTO_BACKEND=OpenSSL -DOPENSSL_ROOT_DIR="$out" \
  -DOPENSSL_INCLUDE_DIR="$out/include" -DOPENSSL_CRYPTO_LIBRARY="$out/lib/libcrypto.a" \
  -DOPENSSL_SSL_LIBRARY="$out/lib/libssl.a" -DLIB_EAY="$out/lib/libcrypto.a" -DSSL_EAY="$out/lib/libssl.a" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DENABLE_ZLIB_COMPRESSION=OFF -DBUILD_EXAMPLES=OFF >/dev/null
cmake --build libssh2-build --target install >/dev/null
cmake -S curl-source -B curl-build "${common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=ON \
  -DLIBSSH2_INCLUDE_DIR="$out/include" -DLIBSSH2_LIBRARY="$out/lib/libssh2.a" \
  -DBUILD_CURL_EXE=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >/dev/null
cmake --build curl-build --target install >/dev/null
echo "libcurl $(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$out/include/curl/curlver.h") with Schannel and libssh2 in $out"
