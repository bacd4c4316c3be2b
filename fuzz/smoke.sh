#!/bin/sh
# Smoke run of one fuzz target: smoke.sh BINARY SEED_DIR WORK_DIR [libFuzzer options].
# Runs the seed corpus, then generated inputs. New inputs go to a fresh corpus
# under WORK_DIR, never into the seed corpus; a crashing input is kept as
# WORK_DIR/crash-* (leak-*, timeout-*, ...).
set -eu
binary=$1 seeds=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$binary" -artifact_prefix="$work/" -print_final_stats=1 "$@" "$work/corpus" "$seeds"
