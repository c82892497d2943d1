#!/usr/bin/env bash
# Installs every system dependency of the kit and fetches ONNX Runtime's shared
# library. Idempotent: a machine that already has everything is left alone.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkgconf git
  libopencv-dev
  qt6-base-dev qt6-declarative-dev qt6-charts-dev libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtcharts
  xvfb xauth libgl1-mesa-dri libegl-mesa0 libglfw3-dev libepoxy-dev
  # glfw3native.h includes Xrandr's header: the scene tests reach a GLFW
  # window's X window to send it input events
  libxrandr-dev
  cyclonedds-dev cyclonedds-tools
  # the network tests' two namespaces and the veth link between them
  iproute2
  libtorch-dev python3-onnx python3-numpy
  # The BLAS behind libblas.so.3, chosen rather than left to apt: a fresh
  # machine's first choice is OpenBLAS, a machine that already held the
  # reference BLAS keeps it, and the two differ tenfold in the tensor
  # library's matrix products and in the threads a process starts with
  libopenblas0-pthread
  libhdf5-dev
  libavformat-dev libavcodec-dev libavdevice-dev libswscale-dev libavutil-dev
  libyaml-cpp-dev nlohmann-json3-dev libzip-dev zipcmp zipmerge ziptool libpugixml-dev libcli11-dev
  libfmt-dev liblz4-dev libdeflate-dev libssl-dev libassimp-dev libfreetype-dev fonts-dejavu-core libudev-dev
  libusb-1.0-0-dev libeigen3-dev gifsicle libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-extra fonts-noto-mono
  python3-h5py python3-lz4 python3-yaml python3-cryptography python3-scipy
  # the text item's reference rasteriser
  python3-pil
  # OpenCV's own steps through Debian's Python: the reference for the image
  # operations the sensor items chain and the frame's pyramid steps
  python3-opencv
  ffmpeg zlib1g-dev
  # ONNX's protobuf classes and checker: the tool that writes the kit's
  # reference networks at build time
  libonnx-dev libprotobuf-dev protobuf-compiler
  # the tensor library's own save and load: the reference for weights files
  python3-torch
  # clang and its sanitizer runtimes build the fuzz harnesses (clang 16: the
  # kit uses std::source_location, which clang 14 cannot compile)
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: not root and no sudo: cannot install packages" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
      || { echo "setup: package $p did not install" >&2; exit 1; }
  done
fi

# ONNX Runtime has no Debian package; the npm registry's onnxruntime-node ships
# the official shared library (no headers: the kit declares the C API itself).
ort_version=1.30.0
case "$(uname -m)" in
  x86_64) ort_arch=x64 ;;
  aarch64) ort_arch=arm64 ;;
  *) echo "setup: no ONNX Runtime build for $(uname -m)" >&2; exit 1 ;;
esac
ort_dir="$root/.deps/onnxruntime-$ort_version/$ort_arch"
# The library is pinned: a download that does not hash to the value below is
# refused, and so is a copy already present that differs from it.
case "$ort_arch" in
  x64) ort_sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23 ;;
  arm64) ort_sha256=1f549d46250b005580b597f4164984aaf75b3bcb9f3aeb07c7f8a8fe60b23c76 ;;
esac
ort_hash_ok() { echo "$ort_sha256  $1" | sha256sum --check --status; }
if [ -e "$ort_dir/libonnxruntime.so.1" ] && ! ort_hash_ok "$ort_dir/libonnxruntime.so.1"; then
  echo "setup: $ort_dir/libonnxruntime.so.1 does not match its pinned SHA-256; fetching it again" >&2
  rm -f "$ort_dir/libonnxruntime.so.1"
fi
if [ ! -s "$ort_dir/libonnxruntime.so.1" ]; then
  # Debian's npm only where no npm is on the PATH: a machine with Node.js
  # from elsewhere has its own, which Debian's package would conflict with.
  if ! command -v npm >/dev/null; then
    echo "setup: installing npm to fetch ONNX Runtime"
    "${sudo_cmd[@]}" apt-get update
    # (its registry is reached over HTTPS: the CA certificates with it)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends npm ca-certificates
  fi
  command -v npm >/dev/null || { echo "setup: npm is needed to fetch ONNX Runtime" >&2; exit 1; }
  echo "setup: fetching onnxruntime-node@$ort_version"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  # npm pack runs no install scripts. Its own reason goes to stderr; a
  # machine behind a proxy that re-signs TLS needs that proxy's CA given to
  # npm (npm config set cafile FILE, or NODE_EXTRA_CA_CERTS).
  if ! (cd "$tmp" && npm pack --loglevel=error "onnxruntime-node@$ort_version" >/dev/null); then
    echo "setup: npm could not fetch onnxruntime-node@$ort_version from $(npm config get registry) (npm's reason above)" >&2
    exit 1
  fi
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" "package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1"
  fetched="$tmp/package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1"
  if ! ort_hash_ok "$fetched"; then
    echo "setup: the fetched libonnxruntime.so.1 does not match its pinned SHA-256 $ort_sha256" >&2
    exit 1
  fi
  mkdir -p "$ort_dir"
  install -m 0644 "$fetched" "$ort_dir/libonnxruntime.so.1.tmp"
  mv "$ort_dir/libonnxruntime.so.1.tmp" "$ort_dir/libonnxruntime.so.1"
fi

# Room for the Torch, Qt and sanitizer builds side by side.
if command -v ccache >/dev/null; then
  ccache --max-size=20G >/dev/null
fi

echo "setup: all dependencies present"
