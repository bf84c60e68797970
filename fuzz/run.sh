#!/bin/sh
# Builds the fuzz targets and runs each for a while (the test run gives each
# a few seconds only).
# Usage: fuzz/run.sh [seconds]
# clang 14's libFuzzer cannot build this code (it predates the C++ features
# libstdc++ 12's <expected> needs), and libFuzzer takes no coverage from g++,
# so the targets run under our own mutation driver with ASan and UBSan.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
OUT=build-fuzz
mkdir -p "$OUT"
CXX="${CXX:-g++}"
$CXX -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -I. \
  -o "$OUT/ini_fuzz" fuzz/ini_fuzz.cpp fuzz/driver.cpp config/ini.cpp \
  util/fmt.cpp util/errors.cpp util/value.cpp util/utf8.cpp -lfmt
$CXX -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -I. \
  -o "$OUT/http_fuzz" fuzz/http_fuzz.cpp fuzz/driver.cpp
"$OUT/ini_fuzz" "$SECONDS_PER_TARGET" fuzz/corpus/ini/*
"$OUT/http_fuzz" "$SECONDS_PER_TARGET" -dict=fuzz/http.dict fuzz/corpus/http/*
