# Two entry points: `make run` starts Zelmar, `make test` runs every suite.
# `make package` builds the Debian package, `make install` installs under
# $(PREFIX) (default /usr/local).
.PHONY: run test bench setup package install

run:
	@bash scripts/run

test:
	@bash scripts/test

bench:
	@bash scripts/bench

setup:
	@bash scripts/setup

package:
	@bash scripts/package package

install:
	@bash scripts/package install
