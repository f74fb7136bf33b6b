# A thin front end over CMake: make, make run, make test, make install,
# make install-strip and make uninstall, make package, and the checks
# make check, make fuzz, make lint and make bench.
BUILD := build
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_SECONDS ?= 60
JOBS := $(shell nproc 2>/dev/null || echo 2)

# The CMake-generated makefiles would announce every folder they enter.
MAKEFLAGS += --no-print-directory

ifeq ($(shell command -v cmake),)
$(error cmake not found: install it with 'apt-get install cmake')
endif

FUZZERS := parse_number_fuzz read_file_fuzz console_entry_fuzz
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h fuzz/*.cpp)
TIDY_SOURCES := $(wildcard src/*.cpp tests/*.cpp)

.PHONY: all run test install install-strip uninstall check fuzz lint format package bench clean

# The program alone: it needs no test library.
all: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) --parallel --target scores

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: all
	@./$(BUILD)/scores

test: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) --parallel
	@ctest --test-dir $(BUILD) --output-on-failure --parallel 4

# PREFIX (default /usr/local) and DESTDIR as the GNU conventions have them;
# install-strip installs the program without its debug information.
install: all
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

install-strip: all
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Removes what the last make install from this build put in place; it takes
# the DESTDIR and PREFIX that the install had, and refuses others.
uninstall: $(BUILD)/CMakeCache.txt
	@DESTDIR="$(DESTDIR)" cmake -DPREFIX="$(PREFIX)" -P $(BUILD)/uninstall.cmake

# The Debian source and binary packages, built by dpkg-buildpackage from a
# copy of this tree in build-package/, where every output lands; lintian
# then checks them.
VERSION = $(shell dpkg-parsechangelog -S Version 2>/dev/null)
package:
	@command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null || { echo "dpkg-buildpackage or dh not found: install them with 'apt-get install dpkg-dev debhelper'"; exit 1; }
	@command -v lintian >/dev/null || { echo "lintian not found: install it with 'apt-get install lintian'"; exit 1; }
	@rm -rf build-package && mkdir -p build-package/scores-$(VERSION)
	@tar -cf - --exclude=./.git --exclude='./build' --exclude='./build-*' . | tar -xf - -C build-package/scores-$(VERSION)
	@cd build-package/scores-$(VERSION) && dpkg-buildpackage -us -uc
	@lintian --fail-on error,warning build-package/scores_$(VERSION)_*.changes && echo "lintian: no error, no warning"

# The whole suite against a build with AddressSanitizer and UBSan; a report
# aborts the program or test that made it, which fails the run.
# The build and its options are the "check" preset of CMakePresets.json.
check:
	@cmake --workflow --preset check

# Each fuzzer runs FUZZ_SECONDS from the checked-in corpus; new inputs go to
# build-fuzz/, findings fail the run. The build is the "fuzz" preset.
fuzz:
	@command -v clang++ >/dev/null || { echo "clang++ not found: install it with 'apt-get install clang'"; exit 1; }
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@for f in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$f build-fuzz/findings && \
	  echo "fuzzing $$f for $(FUZZ_SECONDS) s" && \
	  ./build-fuzz/fuzz/$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/findings/$$f- build-fuzz/corpus/$$f fuzz/corpus/$$f \
	    2> build-fuzz/$$f.log || { tail -n 60 build-fuzz/$$f.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' build-fuzz/$$f.log; \
	done

# clang-tidy (one file a job, in parallel), cppcheck and a format check; each
# says what it checks, and the last line says whether all is clean.
lint: $(BUILD)/CMakeCache.txt
	@command -v clang-tidy >/dev/null || { echo "clang-tidy not found: install it with 'apt-get install clang-tidy'"; exit 1; }
	@command -v cppcheck >/dev/null || { echo "cppcheck not found: install it with 'apt-get install cppcheck'"; exit 1; }
	@command -v clang-format >/dev/null || { echo "clang-format not found: install it with 'apt-get install clang-format'"; exit 1; }
	@echo "clang-tidy: $(words $(TIDY_SOURCES)) files, $(JOBS) at a time"
	@mkdir -p $(BUILD)/lint
	@printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -I{} sh -c \
	  'log=$(BUILD)/lint/$$(echo {} | tr / _).log; \
	   if clang-tidy --quiet -p $(BUILD) --warnings-as-errors="*" {} >$$log 2>&1; then echo "  clean  {}"; \
	   else echo "  FAILED {}"; grep -v "warnings generated" $$log; exit 1; fi' \
	  || { echo "lint: clang-tidy found faults"; exit 1; }
	@echo "cppcheck: src tests fuzz"
	@cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
	  --library=googletest --library=posix --inline-suppr --std=c++17 --language=c++ -I src src tests fuzz \
	  || { echo "lint: cppcheck found faults"; exit 1; }
	@echo "clang-format: $(words $(SOURCES)) files"
	@clang-format --dry-run --Werror $(SOURCES) || { echo "lint: code not formatted (make format)"; exit 1; }
	@echo "lint: all clean"

format:
	clang-format -i $(SOURCES)

# Big inputs, timed beside wc -w and cat; prints a table and asserts nothing.
bench: all
	@bash bench/run.sh $(BUILD)/scores

clean:
	rm -rf $(BUILD) build-check build-fuzz build-package
