# Quick start: `make demo` runs the host simulator on the bundled scenario,
# `make test` builds and runs every test. Both install what they need first.
PRESET ?= default
WERROR ?= OFF
BUILD := build/$(PRESET)
CONFIGURE = cmake --preset $(PRESET) -DZEL_WERROR=$(WERROR) $(CMAKE_ARGS)
SCENARIO ?= examples/demo.jsonl
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@$(CONFIGURE) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/zelhost --scenario $(SCENARIO) --summary

test: build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
