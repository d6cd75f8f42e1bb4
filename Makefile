# The two set-up commands: `make demo` and `make test`. Each installs what
# is missing (Debian packages) before it builds.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMHEAP_WERROR=ON

# Debian packages each target needs, and a file that shows each is there.
DEPS_BASE := cmake:/usr/bin/cmake ninja-build:/usr/bin/ninja g++:/usr/bin/g++ python3:/usr/bin/python3 \
             googletest:/usr/src/googletest/CMakeLists.txt binutils:/usr/bin/nm pkgconf:/usr/bin/pkg-config
DEPS_I386 := g++-multilib:/usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so
DEPS_BENCH := libbenchmark-dev:/usr/include/benchmark/benchmark.h
# The peer allocator the benchmarks load beside glibc's.
DEPS_PEERS := libmimalloc-dev:/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
# The real programs the malloc bench runs with and without libvmheap-malloc.
DEPS_MALLOC_BENCH := sqlite3:/usr/bin/sqlite3 xz-utils:/usr/bin/xz zstd:/usr/bin/zstd git:/usr/bin/git
# clang, lld and llvm build and inspect the test caller made for the Microsoft ABI.
DEPS_WIN32 := g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++-posix wine:/usr/bin/wine wine32:i386:/usr/lib/wine/wine \
              clang:/usr/bin/clang lld:/usr/bin/lld-link llvm:/usr/bin/llvm-nm
DEPS_FUZZ := clang:/usr/bin/clang++ libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
DEPS_VALGRIND := valgrind:/usr/include/valgrind/memcheck.h
# The Debian packages' makers and checkers: dpkg-shlibdeps and file (CPack),
# lintian, and man for the man page.
DEPS_PACKAGE := dpkg-dev:/usr/bin/dpkg-shlibdeps file:/usr/bin/file lintian:/usr/bin/lintian man-db:/usr/bin/man
DEPS_FORMAT := clang-format:/usr/bin/clang-format

.PHONY: all demo test bench package package-deb configure-x64 deps deps-test deps-win32 deps-package build-x64 build-i386 build-asan build-win32 \
        test-x64 test-i386 test-asan test-win32 clean build-fuzz test-fuzz fuzz build-valgrind check-valgrind bench-count bench-malloc \
        build-full test-full format-check format

all: build-x64

define install_missing
	@missing=""; for dep in $(1); do pkg=$${dep%:*}; file=$${dep##*:}; \
	  [ -e "$$file" ] || missing="$$missing $$pkg"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(DEPS_BASE))

deps-test: deps
	$(call install_missing,$(DEPS_I386) $(DEPS_BENCH))

deps-package: deps
	$(call install_missing,$(DEPS_PACKAGE))

# wine32 is an i386 package: the architecture goes in before it is installed.
deps-win32: deps
	@[ -e /usr/lib/wine/wine ] || dpkg --print-foreign-architectures | grep -qx i386 || \
	  $$( [ "$$(id -u)" = 0 ] || echo sudo ) dpkg --add-architecture i386
	$(call install_missing,$(DEPS_WIN32))

configure-x64: deps
	cmake -S . -B $(BUILD)/x64 $(CMAKE_FLAGS) -DVMHEAP_STATIC=ON

build-x64: configure-x64
	cmake --build $(BUILD)/x64 -j $(JOBS)

build-i386: deps-test
	cmake -S . -B $(BUILD)/i386 $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/linux-i386.cmake -DVMHEAP_BENCH=OFF -DVMHEAP_STATIC=ON
	cmake --build $(BUILD)/i386 -j $(JOBS)

build-asan: deps-test
	cmake -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVMHEAP_SANITIZE=address,undefined -DVMHEAP_BENCH=OFF
	cmake --build $(BUILD)/asan -j $(JOBS)

# Release, as the DLLs ship: the tests run on what is installed. Its own
# vmheap-log.exe reads back the logs of Windows programs, under Wine.
build-win32: deps-win32
	cmake -S . -B $(BUILD)/win32 $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
	cmake --build $(BUILD)/win32 -j $(JOBS)

test-x64: build-x64 deps-package
	ctest --test-dir $(BUILD)/x64 --output-on-failure -j $(JOBS)

test-i386: build-i386
	ctest --test-dir $(BUILD)/i386 --output-on-failure -j $(JOBS)

# Older runtimes need allow_user_segv_handler to let the library's fault
# handler in beside the sanitizer's.
test-asan: build-asan
	ASAN_OPTIONS=allow_user_segv_handler=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

# Under Wine (cmake/wine-run.sh), in a prefix of the build's own.
test-win32: build-win32
	ctest --test-dir $(BUILD)/win32 --output-on-failure -j $(JOBS)

# The full-check build (VMHEAP_FULL_CHECK): every exported heap call ends
# with the heap validator and internal preconditions are checked. The model
# test and the validator's test (whose last case breaks each of the index's
# preconditions) run there, under each commit method (the fuzz target has
# the same checks, below).
build-full: deps
	cmake -S . -B $(BUILD)/full $(CMAKE_FLAGS) -DVMHEAP_FULL_CHECK=ON -DVMHEAP_BENCH=OFF
	cmake --build $(BUILD)/full -j $(JOBS) --target heap_model_test heap_validate_test

test-full: build-full
	ctest --test-dir $(BUILD)/full --output-on-failure --no-tests=error -R '^(heap_model_test|heap_validate_test)[.]'

# The libFuzzer target (fuzz/), built with clang: the library instrumented
# for coverage and under AddressSanitizer and UndefinedBehaviorSanitizer, in
# the full-check build.
build-fuzz: deps
	$(call install_missing,$(DEPS_FUZZ))
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVMHEAP_FUZZ=ON -DVMHEAP_SANITIZE=fuzzer-no-link,address,undefined -DVMHEAP_TESTS=OFF -DVMHEAP_BENCH=OFF \
	  -DVMHEAP_FULL_CHECK=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target vmheap_fuzz

# A fixed number of executions from the checked-in corpus (fuzz/CMakeLists.txt).
test-fuzz: build-fuzz
	ctest --test-dir $(BUILD)/fuzz --output-on-failure

# Open-ended: the corpus grows in $(BUILD)/fuzz/corpus, crashes are saved in
# $(BUILD)/fuzz/artifacts. Extra libFuzzer flags: make fuzz FUZZ_FLAGS=-jobs=8
fuzz: build-fuzz
	@mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/artifacts
	ASAN_OPTIONS=allow_user_segv_handler=1 $(BUILD)/fuzz/fuzz/vmheap_fuzz $(FUZZ_FLAGS) \
	  -artifact_prefix=$(abspath $(BUILD))/fuzz/artifacts/ $(BUILD)/fuzz/corpus fuzz/corpus

# Every test program of the x64 build under valgrind memcheck
# (cmake/linux-valgrind.cmake), but the install and export checks, which
# start no test program.
build-valgrind: deps-test
	$(call install_missing,$(DEPS_VALGRIND))
	cmake -S . -B $(BUILD)/valgrind $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/linux-valgrind.cmake \
	  -DVMHEAP_BENCH=OFF
	cmake --build $(BUILD)/valgrind -j $(JOBS)

check-valgrind: build-valgrind
	ctest --test-dir $(BUILD)/valgrind --output-on-failure -j $(JOBS) -E '^(install_and_consume|exported_symbols)$$'

# Every C and C++ file the repository holds keeps the house format
# (.clang-format); `make format` applies it.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.c')
format-check: deps
	$(call install_missing,$(DEPS_FORMAT))
	clang-format --dry-run --Werror $(FORMAT_FILES)

format: deps
	$(call install_missing,$(DEPS_FORMAT))
	clang-format -i $(FORMAT_FILES)

test: format-check test-x64 test-i386 test-asan test-win32 test-fuzz test-full check-valgrind

# Every benchmark writes log lines, by the million: they run in a temporary
# directory, removed afterwards. The last program ends with the table of ratios.
bench: deps
	$(call install_missing,$(DEPS_BENCH) $(DEPS_PEERS) $(DEPS_MALLOC_BENCH))
	@$(MAKE) --no-print-directory build-x64
	@dir=$$(mktemp -d) && trap 'rm -rf "$$dir"' EXIT && cd "$$dir" && \
	  $(abspath $(BUILD))/x64/bench/copy_bench && $(abspath $(BUILD))/x64/bench/vmheap_bench && \
	  mkdir tool && cd tool && $(abspath $(BUILD))/x64/tools/vmheap_log_bench \
	    $(abspath $(BUILD))/x64/tools/vmheap_log_make_log $(abspath $(BUILD))/x64/vmheap-log
	@$(MAKE) --no-print-directory bench-malloc

# Real programs and an 8-thread churn with glibc's malloc, with
# libvmheap-malloc preloaded (log off and on) and with mimalloc
# (bench/malloc/run.py); VMHEAP_BENCH_ROUNDS runs of each (5).
bench-malloc: deps
	$(call install_missing,$(DEPS_BENCH) $(DEPS_PEERS) $(DEPS_MALLOC_BENCH))
	@$(MAKE) --no-print-directory build-x64
	python3 bench/malloc/run.py --preload $(abspath $(BUILD))/x64/libvmheap-malloc.so \
	  --threads-program $(abspath $(BUILD))/x64/tests/malloc/malloc_threads \
	  --churn $(abspath $(BUILD))/x64/bench/malloc_churn --workload tests/malloc/workload.py --repo $(CURDIR)

# Instructions and mispredicted branches per allocate/free pair of the heap
# churn trace (bench/ratios/heap_rows.cpp), log off, from cachegrind: two
# runs that differ by two passes of the trace, so that the set-up cancels.
# These do not depend on the host's load.
bench-count: deps
	$(call install_missing,$(DEPS_BENCH) $(DEPS_VALGRIND))
	@$(MAKE) --no-print-directory build-x64
	@grep -m1 '^model name' /proc/cpuinfo; grep -m1 '^flags' /proc/cpuinfo
	@dir=$$(mktemp -d) && trap 'rm -rf "$$dir"' EXIT && cd "$$dir" && \
	  bench=$(abspath $(BUILD))/x64/bench/vmheap_bench && \
	  pairs=$$(VMHEAP_LOG=off $$bench --vmheap-churn-count=100:0 | cut -d' ' -f1) && \
	  for live in 1000 100000; do \
	    for passes in 1 3; do \
	      VMHEAP_LOG=off VMHEAP_COMMIT=mprotect valgrind --tool=cachegrind --cache-sim=no --branch-sim=yes \
	        --cachegrind-out-file=cg.$$passes $$bench --vmheap-churn-count=$$live:$$passes > /dev/null 2>&1 || exit 1; \
	    done; \
	    grep -h '^summary' cg.1 cg.3 | tr '\n' ' ' | awk -v live=$$live -v pairs=$$pairs \
	      '{ n = 2 * pairs; printf "churn, %d live, log off: %.1f instructions and %.2f mispredicted branches a pair\n", \
	         live, ($$8 - $$2) / n, ($$10 + $$12 - $$4 - $$6) / n }'; \
	  done

# Builds what it runs, the tour (with the library) and vmheap-log, and what
# `cmake --install $(BUILD)/x64` installs besides: the static libraries,
# libvmheap-malloc and the man page.
demo: configure-x64
	cmake --build $(BUILD)/x64 -j $(JOBS) --target tour vmheap-log vmheap_static logsink_static vmheap_malloc
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && ../x64/tour
	@echo "---- mem.log ----"
	@cat $(BUILD)/demo/mem.log
	@echo "---- vmheap-log summary ----"
	$(BUILD)/x64/vmheap-log summary $(BUILD)/demo/mem.log
	@# The tour's heap when its allocation failed (the README shows one such picture).
	$(BUILD)/x64/vmheap-log map $(BUILD)/demo/mem.log -o $(BUILD)/demo/tour-heap.svg \
	  --heap $$(sed -n 's/.*Heap is created.*handle = \([0-9]*\)!$$/\1/p' $(BUILD)/demo/mem.log | head -n 1) \
	  --at $$(grep -n -m 1 'Heap memory is allocated fail' $(BUILD)/demo/mem.log | cut -d: -f1)
	@echo "picture of the tour's heap: $(BUILD)/demo/tour-heap.svg"

# The Debian packages of the x64 build (libvmheap0, libvmheap-dev,
# vmheap-tools and their -dbgsym), in $(BUILD)/x64/packages.
package-deb: build-x64 deps-package
	cd $(BUILD)/x64 && cpack -G DEB

# Those and the zip of the Windows build, in $(BUILD)/win32/packages.
package: package-deb build-win32
	cd $(BUILD)/win32 && cpack -G ZIP

clean:
	rm -rf $(BUILD)
