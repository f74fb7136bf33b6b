# A thin front end over CMake: make, make run, make test, make install and
# make uninstall, and the checks make check, make fuzz, make lint and
# make bench.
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

.PHONY: all run test install uninstall check fuzz lint format package bench clean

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

# PREFIX (default /usr/local) and DESTDIR as the GNU conventions have them.
install: all
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last make install from this build put in place; give it
# the DESTDIR that the install had.
uninstall: $(BUILD)/CMakeCache.txt
	@DESTDIR="$(DESTDIR)" cmake --build $(BUILD) --target uninstall

# A Debian package in build-package/, of a build with Debian's hardening
# flags (dpkg-buildflags), checked by lintian when it is installed.
package:
	@command -v dpkg-buildflags >/dev/null || { echo "dpkg-buildflags not found: install it with 'apt-get install dpkg-dev'"; exit 1; }
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all && \
	  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DSCORES_DEBIAN=ON \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" >/dev/null
	@cmake --build build-package --parallel --target package
	@if command -v lintian >/dev/null; then \
	  lintian --fail-on error,warning build-package/scores_*.deb && echo "lintian: no error, no warning"; \
	else echo "lintian not found, so the package is not checked: install it with 'apt-get install lintian'"; fi

# The whole suite against a build with AddressSanitizer and UBSan; a report
# aborts the program or test that made it, which fails the run.
# The build and its options are the "check" preset of CMakePresets.json.
check:
	@cmake --workflow --preset check

# Each fuzzer runs FUZZ_SECONDS from the checked-in corpus; new inputs go to
# build-fuzz/, findings fail the run.
fuzz:
	@command -v clang++ >/dev/null || { echo "clang++ not found: install it with 'apt-get install clang'"; exit 1; }
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -O1 -g" \
	  -DBUILD_TESTING=OFF -DSCORES_FUZZ=ON
	@cmake --build build-fuzz --parallel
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
