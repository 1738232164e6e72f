# The whole set-up on a fresh Debian 12 machine, as root:
#   make run    install what is missing, build Release, start the daemon
#   make test   install what is missing, build, run every test (also under ASan+UBSan and TSan)

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIGURE = cmake -G Ninja -Wno-dev $(CMAKE_FLAGS)

.PHONY: deps release run test test-debug test-asan test-tsan format-check bench screenshot clean

deps:
	bash scripts/install-deps

release: deps
	$(CONFIGURE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS) --target mailgauge

run: release
	./build/release/src/mailgauge $(ARGS)

test: deps test-debug test-asan test-tsan

test-debug:
	$(CONFIGURE) -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DMAILGAUGE_WERROR=ON
	cmake --build build/debug -j $(JOBS)
	ctest --test-dir build/debug --output-on-failure --no-tests=error -j $(JOBS)

test-asan:
	$(CONFIGURE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DMAILGAUGE_WERROR=ON \
	  -DMAILGAUGE_SANITIZE=ON -DMAILGAUGE_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure --no-tests=error -j $(JOBS)

# The threaded units (logger, rate limiter, middleware, HTTP server) again
# under ThreadSanitizer.
test-tsan:
	$(CONFIGURE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DMAILGAUGE_WERROR=ON \
	  -DMAILGAUGE_TSAN=ON -DMAILGAUGE_BENCH=OFF
	cmake --build build/tsan -j $(JOBS) --target tsan-tests
	ctest --test-dir build/tsan --output-on-failure --no-tests=error -j $(JOBS) -L tsan

# Sources as .clang-format lays them out.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

# Load against prometheus-node-exporter, and queue scans against the floor and
# find; Release build, run as root (the spool is bind-mounted privately).
bench: deps
	$(CONFIGURE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS) --target mailgauge spool_tool
	bash bench/load.sh
	bash bench/queue_scan.sh
	bash bench/hostile.sh

# The landing page as headless Chromium draws it, in build/screenshot.png.
screenshot: release
	bash scripts/screenshot build/release/src/mailgauge build/screenshot.png
