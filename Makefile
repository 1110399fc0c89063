# Two entry points: `make run` starts Zelmar, `make test` runs every suite.
.PHONY: run test bench setup

run:
	@bash scripts/run

test:
	@bash scripts/test

bench:
	@bash scripts/bench

setup:
	@bash scripts/setup
