#!/usr/bin/env bash
# Installs the Debian packages a build needs. Usage: install-deps.sh [core|test|bench|fuzz]...
# Without root it prints the exact apt-get line and stops.
set -euo pipefail

core=(cmake ninja-build g++ pkg-config libpng-dev libjpeg-dev liblcms2-dev zlib1g-dev libfreetype-dev
      fonts-dejavu-core libtbb-dev libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev
      libexif-dev frei0r-plugins-dev libcpp-httplib-dev libdeflate-dev python3-dev pybind11-dev
      python3-numpy)
test=(ffmpeg imagemagick libgs-common clang libclang-rt-14-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base
      gstreamer1.0-plugins-bad slurmctld slurmd slurm-client munge parallel python3-yaml
      chromium nodejs libgegl-dev gegl dpkg-dev file lintian zsh
      clang-format libbenchmark-dev libnoise-dev
      libobs-dev libx11-dev xvfb libegl-mesa0 libgl1-mesa-dri libgimp2.0-dev gimp
      python3-pytest python3-setuptools python3-wheel python3-pip blender
      kdenlive shotcut dbus-daemon)
bench=(libbenchmark-dev libgegl-dev libnoise-dev gegl ffmpeg)
fuzz=(clang libclang-rt-14-dev)

wanted=("${core[@]}")
for group in "$@"; do
  case "$group" in
    core) ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    *) echo "install-deps: unknown group '$group' (core, test, bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Mosset needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root, then run make again:" >&2
  echo "  sudo apt-get update && sudo $line" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$line
