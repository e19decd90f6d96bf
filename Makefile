# Convenience entry points; each installs the Debian packages it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	APOTHIX_HOME=$${APOTHIX_HOME:-$(CURDIR)/$(BUILD)/home} $(BUILD)/bin/apothix

test: build
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench:
	bash bench/run

clean:
	rm -rf $(BUILD)
