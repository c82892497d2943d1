# Thin front end over CMake. `make demo` builds the kit and runs its main job
# (the system summary, then the rendered press replayed through a sensor);
# `make test` builds everything with AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs every test; `make test-release` runs every test in the
# release configuration; `make viewer` builds the sensor viewer and shows the
# rendered press in it.

JOBS ?= $(shell nproc)
BUILD_DEMO := build/release
BUILD_TEST := build/asan
# The CUDA forms of the numeric kernels are compiled wherever a CUDA toolkit
# is installed; without a device they fall back to the host forms at run time.
NVCC := $(firstword $(shell command -v nvcc 2>/dev/null) $(wildcard /usr/local/cuda/bin/nvcc))
CUDA_FLAGS := $(if $(NVCC),-DTAVIX_WITH_CUDA=ON -DCMAKE_CUDA_COMPILER=$(NVCC),-DTAVIX_WITH_CUDA=OFF)
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CUDA_FLAGS)

.PHONY: setup demo viewer test test-release tsan bench train clean

setup:
	bash scripts/setup.sh

demo: setup
	cmake -S . -B $(BUILD_DEMO) $(CMAKE_COMMON) -DTAVIX_BUILD_TESTS=OFF
	cmake --build $(BUILD_DEMO) -j $(JOBS)
	$(BUILD_DEMO)/bin/tavix_demo
	$(BUILD_DEMO)/bin/replay_demo

# The sensor viewer on the kit's rendered press, in the release tree of
# `make demo`. With a display it opens the window (it runs until the window
# is closed); without one it runs under a throw-away X server, writes the
# 3D view and the 2D window at rest, deepest press and largest shear into
# $(VIEWER_SHOTS) and prints their paths.
VIEWER_SHOTS := $(abspath $(BUILD_DEMO))/viewer_screenshots

viewer: setup
	cmake -S . -B $(BUILD_DEMO) $(CMAKE_COMMON) -DTAVIX_BUILD_TESTS=OFF
	cmake --build $(BUILD_DEMO) -j $(JOBS) --target tavix_viewer
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  $(BUILD_DEMO)/bin/tavix_viewer; \
	else \
	  echo "No display: the viewer runs under xvfb-run and writes its screenshots."; \
	  xvfb-run -a $(BUILD_DEMO)/bin/tavix_viewer --frames 120 --screenshot $(VIEWER_SHOTS); \
	fi

test: setup
	cmake -S . -B $(BUILD_TEST) $(CMAKE_COMMON) -DTAVIX_SANITIZE=ON -DTAVIX_BUILD_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

# The whole suite in the configuration users build (RelWithDebInfo, no
# sanitizers), in the tree of `make demo` with the tests added: optimised,
# uninstrumented code fails in ways the sanitized build does not show (an
# exception the release build could not unwind through terminated a test
# that passed under the sanitizers).
test-release: setup
	cmake -S . -B $(BUILD_DEMO) $(CMAKE_COMMON) -DTAVIX_BUILD_TESTS=ON
	cmake --build $(BUILD_DEMO) -j $(JOBS)
	cd $(BUILD_DEMO) && ctest --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer (build dir build/tsan). Races inside
# uninstrumented libraries are suppressed by tests/tsan.supp, built into the
# test executables; time limits are raised for the slower runs.
tsan: setup
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DTAVIX_TSAN=ON -DTAVIX_BUILD_TESTS=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# Regenerates the training scenes from their fixed seeds and retrains every
# network of every sensor type on the CPU (tools/train): writes
# tools/train/weights/<Type>/<kind>.pth and tools/train/weights/REPORT.md.
# 36 minutes measured with 8 threads on 8 cores of their own, beside other
# work on the machine's other cores (6.4 GB at most; the marker-free network,
# then the depth and flow networks side by side); the weights come out the
# same for the same thread count on the same kind of CPU only: on another,
# its math kernels round differently, every fit takes its own course from its
# first steps, and the networks that come out may score several points apart
# on the held-out set; `make test` and `make demo` never run it.
BUILD_TRAIN := build/train
train: setup
	cmake -S . -B $(BUILD_TRAIN) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_WITH_CUDA=OFF -DTAVIX_BUILD_TESTS=OFF
	cmake --build $(BUILD_TRAIN) -j $(JOBS) --target tavix_train
	$(BUILD_TRAIN)/bin/tavix_train --descriptions tools/train/descriptions --out tools/train/weights \
	  --report tools/train/weights/REPORT.md --threads $(JOBS)

clean:
	rm -rf build
