#!/bin/sh
# The fuzz test: a fixed number of executions seeded from the checked-in
# corpus. Usage: run_fuzz_test.sh FUZZER WORKDIR CORPUS RUNS
set -eu
fuzzer=$1 work=$2 corpus=$3 runs=$4
rm -rf "$work" && mkdir -p "$work/new"
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -artifact_prefix="$work/" "$work/new" "$corpus"
