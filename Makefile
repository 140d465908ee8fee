# Halvane entry points. Every target installs what is missing first.
.PHONY: setup build run test bench fuzz dev clean

setup:
	@bash scripts/setup.sh

build: setup
	@bash scripts/build.sh

run: build
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh

bench: build
	@bash scripts/bench.sh

fuzz: setup
	@bash scripts/fuzz.sh

dev: setup
	npx vite

clean:
	rm -rf build
