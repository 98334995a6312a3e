#!/usr/bin/env bash
# Installs every Debian package the Merix engine needs to build, test and run.
# Idempotent: packages already present are left alone; the package lists are only
# refreshed when something is missing. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ ccache pkg-config lld
    # Debian's clang with the omp.h it reads: the installed headers and a host are compiled with it too.
    clang libomp-dev
    qtbase5-dev qtbase5-dev-tools
    libbullet-dev libassimp-dev libpng-dev libfreetype-dev libeigen3-dev
    libhwloc15 libhwloc-dev
    libimath-dev libopenexr-dev libunits-cpp-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libnanoflann-dev libcgal-dev libembree-dev
    libzstd-dev liblz4-dev
    openmpi-bin libopenmpi-dev
    python3 python3-dev pybind11-dev python3-pytest python3-numpy python3-vtk9
    python3-pip python3-venv python3-setuptools python3-wheel
    fonts-roboto-unhinted
    # The main job runs a program of the engine under valgrind, as the README's C++ section tells hosts to.
    valgrind
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages present"
    exit 0
fi

# sudo resets the environment, so DEBIAN_FRONTEND travels on the command line through env: without it
# a package that asks a question (tzdata, for one) would wait for an answer on a machine nobody watches.
AS_ROOT=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: missing packages: ${missing[*]}" >&2
        echo "install-deps: installing them needs root, but this is user $(id -un) and sudo is not available;" \
            "run this script as root or install the packages above" >&2
        exit 1
    fi
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
        echo "install-deps: missing packages: ${missing[*]}" >&2
        echo "install-deps: sudo asks for a password and there is no terminal to type it;" \
            "run this script as root, from a terminal, or install the packages above" >&2
        exit 1
    fi
    AS_ROOT=(sudo "${AS_ROOT[@]}")
fi

# Another apt or dpkg process (unattended upgrades on a fresh machine) may hold the lock.
wait_for_apt_lock() {
    command -v fuser >/dev/null 2>&1 || return 0
    local waited=0
    while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; do
        if [ $waited -ge 600 ]; then
            echo "install-deps: apt is still locked after ${waited}s" >&2
            exit 1
        fi
        echo "install-deps: waiting for the apt lock..."
        sleep 5
        waited=$((waited + 5))
    done
}

echo "install-deps: installing ${missing[*]}"
wait_for_apt_lock
"${AS_ROOT[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
wait_for_apt_lock
"${AS_ROOT[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
