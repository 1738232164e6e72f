# The whole set-up on a fresh Debian 12 machine, as root:
#   make run    install what is missing, build Release, start the daemon
#   make test   install what is missing, build, run every test under ASan+UBSan (GCC), build
#               with clang under TSan to run the threaded units again, run every fuzz target
#               for 30 s, and build and check the Debian package

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIGURE = cmake -G Ninja -Wno-dev $(CMAKE_FLAGS)

.PHONY: deps release run test test-debug test-asan test-tsan test-fuzz format-check bench screenshot clean
.PHONY: deb package-check

deps:
	bash scripts/install-deps

release: deps
	$(CONFIGURE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS) --target mailgauge

run: release
	./build/release/src/mailgauge $(ARGS)

# Two builds instead of three: ASan+UBSan (GCC) is the full run, every test
# including the black-box ones; clang builds the whole tree too, under
# ThreadSanitizer, and runs the threaded units again. A plain Debug pass would
# only repeat what the ASan pass runs. ccache, when present, lets each build
# reuse the objects of the last run whatever the checkout's path.
CCACHE := $(shell command -v ccache 2>/dev/null)
TEST_CONFIGURE = $(CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DMAILGAUGE_WERROR=ON \
  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
export CCACHE_BASEDIR ?= $(CURDIR)

test: deps test-asan test-tsan test-fuzz package-check

test-asan:
	$(TEST_CONFIGURE) -S . -B build/asan -DMAILGAUGE_SANITIZE=ON -DMAILGAUGE_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure --no-tests=error -j $(JOBS)

# The threaded units (logger, rate limiter, middleware, HTTP server, exposition).
test-tsan:
	$(TEST_CONFIGURE) -S . -B build/tsan -DCMAKE_CXX_COMPILER=clang++ -DMAILGAUGE_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure --no-tests=error -j $(JOBS) -L tsan

# Every libFuzzer target (clang) built, and run 30 s on its seed corpus.
test-fuzz:
	$(TEST_CONFIGURE) -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ \
	  -DMAILGAUGE_FUZZ=ON -DMAILGAUGE_BENCH=OFF -DBUILD_TESTING=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	bash scripts/fuzz-smoke build/fuzz 30

# A plain Debug build, for working on the tree; not part of `make test`.
test-debug:
	$(TEST_CONFIGURE) -S . -B build/debug
	cmake --build build/debug -j $(JOBS)
	ctest --test-dir build/debug --output-on-failure --no-tests=error -j $(JOBS)

# Sources as .clang-format lays them out.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

# Load against prometheus-node-exporter, queue scans against the floor and
# find, mail-log parsing against the floor of finding line ends, the mail-log
# follower's latency, idle wake-ups and cost to scrapes, the domain figures
# against the floor of their system calls, the queue watch under churn and
# under a stream of new domains; Release build, run as root (the spool is
# bind-mounted privately). Then half an hour of random operations on a spool
# against a fresh listing, in the ASan build's test binary.
bench: deps
	$(CONFIGURE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS) --target mailgauge spool_tool maillog_bench domain_spool churn
	bash bench/load.sh
	bash bench/queue_scan.sh
	bash bench/queue_insight.sh
	bash bench/hostile.sh
	bash bench/maillog.sh
	bash bench/maillog_source.sh
	bash bench/maillog_torture.sh
	bash bench/domains.sh
	bash bench/incident.sh
	bash bench/watch.sh
	bash bench/watch_names.sh
	$(TEST_CONFIGURE) -S . -B build/asan -DMAILGAUGE_SANITIZE=ON -DMAILGAUGE_BENCH=OFF
	cmake --build build/asan -j $(JOBS) --target spool_test
	bash bench/spool_model.sh

# The landing page as headless Chromium draws it, in build/screenshot.png.
screenshot: release
	bash scripts/screenshot build/release/src/mailgauge build/screenshot.png

# The Debian package, build/deb/mailgauge_<version>_amd64.deb: a Release build
# with Debian's hardening flags, laid out by `cmake --install` and packed by
# CPack (dependencies from dpkg-shlibdeps).
deb: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
deb: deps
	$(CONFIGURE) -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DMAILGAUGE_BENCH=OFF -DMAILGAUGE_WERROR=ON \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build/deb -j $(JOBS)
	cd build/deb && cpack

# The package judged from outside: lintian, its contents, the unit's exposure
# score, and install, run, remove and purge inside a throwaway root (an overlay
# of / in a private mount namespace; the machine itself is never touched); then
# built again elsewhere and compared with the first bit for bit.
package-check: deb
	bash packaging/check-package build/deb
	JOBS=$(JOBS) bash packaging/check-reproducible build/deb
