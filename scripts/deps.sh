# Installs the Debian packages a command needs when they are missing.
# Usage: source scripts/deps.sh; EnsurePackages pkg...
EnsurePackages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
        "${missing[@]}" >&2
}

# What building the tool needs (nlohmann-json3-dev, header only: the unit tests
# read the JSON report back with it).
BUILD_PACKAGES=(cmake ninja-build g++ nlohmann-json3-dev)
# What the whole test run needs besides: unit tests, the Windows cross-build
# and Wine to run it, the end-to-end suites (tmux: a real console for the
# Windows executable; xvfb and xauth: a virtual display for a helper with a
# window), clang for the fuzz target, and the package checks
# (dpkg-shlibdeps from dpkg-dev and file, man from man-db, lintian, rpm for the RPM,
# rpmlint, cpio to unpack the RPM, the shells zsh and fish and bash-completion
# for the completions, wixl and msitools for the MSI, python3-yaml to write and
# read the winget manifests), and python3-jsonschema: the suites check every
# --json document against docs/json.schema.json, and the manifests against
# their schemas.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev g++-mingw-w64-x86-64-posix wine wine64 python3
    clang libclang-rt-14-dev dpkg-dev file man-db tmux xvfb xauth lintian rpm rpmlint cpio zsh
    fish bash-completion wixl msitools python3-yaml python3-jsonschema)
# btrfs-progs: the Linux suite's btrfs on a loop device, whose files' devices
# differ from what /proc/PID/maps gives.
TEST_PACKAGES+=(btrfs-progs)
# libfuse3-dev, fuse3 and pkg-config: the Linux suite's FUSE filesystem that
# stops answering.
TEST_PACKAGES+=(libfuse3-dev fuse3 pkg-config)
