#!/usr/bin/env bash
# scripts/demo.sh -- builds the plain build and runs the main job: for now the
# loopback demonstration, in which two protocol endpoints exchange every message
# of the catalogue. Exits non-zero when anything was not received.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh plain
exec build/common/protocol/demo/orvex-protocol-demo
