#!/usr/bin/env bash
# Installs what building, running and testing the tool needs on Debian 12, where it is missing.
set -euo pipefail

packages=(build-essential cmake libwxgtk3.2-dev libx11-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev xvfb xauth
          # The records of runs: SQLite, PostgreSQL's client library (its server for the tests,
          # which start one of their own), SHA-256 from OpenSSL.
          libsqlite3-dev libpq-dev libssl-dev pkg-config postgresql
          # The Debian package and its check: rendering the icons, building, lintian, the desktop
          # entry, the manual pages, and driving the installed dialog on its display.
          librsvg2-bin dpkg-dev file lintian desktop-file-utils man-db xdotool xclip
          # The open-source USB path, and the simulated module at the USB level for its tests.
          libftdi1-dev libusb-1.0-0-dev umockdev libumockdev-dev
          # A stack of each process of a test that ran past its time limit.
          gdb
          # The station's live table read screen by screen in a terminal emulator.
          tmux)
# shellcheck source=install-missing.sh
. "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"
