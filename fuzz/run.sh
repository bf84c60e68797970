#!/bin/sh
# Builds the fuzz targets and runs each for a while (the test run gives each
# a few seconds only).
# Usage: fuzz/run.sh [seconds]
# clang 14's libFuzzer cannot build this code (it predates the C++ features
# libstdc++ 12's <expected> needs), and libFuzzer takes no coverage from g++,
# so the targets run under our own mutation driver, built in the sanitizer
# build's folder (AddressSanitizer and UndefinedBehaviorSanitizer) from the
# same target definitions as the test run's.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
OUT=build-sanitize
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
cmake --build "$OUT" --target ini_fuzz http_fuzz
"$OUT/fuzz/ini_fuzz" "$SECONDS_PER_TARGET" fuzz/corpus/ini/*
"$OUT/fuzz/http_fuzz" "$SECONDS_PER_TARGET" -dict=fuzz/http.dict fuzz/corpus/http/*
