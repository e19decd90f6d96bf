# Shortcuts for the scripts; each installs the Debian packages it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run:
	BUILD=$(BUILD) bash scripts/run.sh

test:
	BUILD=$(BUILD) bash scripts/test.sh

bench:
	bash bench/run

clean:
	rm -rf $(BUILD)
