#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the benchmarks need.
# As root it installs what is missing; otherwise it prints the apt-get line and stops.
# nginx is for tests that start one of their own on 127.0.0.1; nothing here
# starts its service.
set -eu

PACKAGES="cmake g++ make pkg-config \
libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg \
default-jdk-headless junit5 libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev ca-certificates \
libopencore-amrnb-dev flac zlib1g-dev clang clang-14 libclang-rt-14-dev libbenchmark-dev valgrind \
libcurl4-gnutls-dev nginx"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get install -y --no-install-recommends$missing" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# No package starts a service while it installs (nginx would take port 80):
# invoke-rc.d asks policy-rc.d, which a machine without one gets for the
# install only.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
