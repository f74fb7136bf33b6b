# A thin front end over CMake: make, make run, make test, and the checks
# make check, make fuzz and make lint.
BUILD := build
FUZZ_SECONDS ?= 60

# The CMake-generated makefiles would announce every folder they enter.
MAKEFLAGS += --no-print-directory

ifeq ($(shell command -v cmake),)
$(error cmake not found: install it with 'apt-get install cmake')
endif

SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -O1 -g
FUZZERS := parse_number_fuzz read_file_fuzz console_entry_fuzz
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h fuzz/*.cpp)

.PHONY: all run test check fuzz lint format package bench clean

all: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) --parallel

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: all
	@./$(BUILD)/scores

test: all
	@ctest --test-dir $(BUILD) --output-on-failure --parallel 4

# A Debian package in build/, from the project's install rules.
package: all
	@cmake --build $(BUILD) --target package

# The whole suite against a build with AddressSanitizer and UBSan; a report
# aborts the program or test that made it, which fails the run.
check:
	@cmake -S . -B build-check -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$(SANITIZE)"
	@cmake --build build-check --parallel
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-check --output-on-failure --parallel 4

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

# Big inputs, timed beside wc -w and cat; prints a table and asserts nothing.
bench: all
	@bash bench/run.sh $(BUILD)/scores

# clang-tidy and cppcheck must be clean, and the code formatted.
lint: $(BUILD)/CMakeCache.txt
	@command -v clang-tidy >/dev/null || { echo "clang-tidy not found: install it with 'apt-get install clang-tidy'"; exit 1; }
	@command -v cppcheck >/dev/null || { echo "cppcheck not found: install it with 'apt-get install cppcheck'"; exit 1; }
	@command -v clang-format >/dev/null || { echo "clang-format not found: install it with 'apt-get install clang-format'"; exit 1; }
	@clang-tidy --quiet -p $(BUILD) --warnings-as-errors='*' src/*.cpp tests/*.cpp 2>$(BUILD)/clang-tidy.log \
	  || { cat $(BUILD)/clang-tidy.log; exit 1; }
	@cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
	  --library=googletest --library=posix --inline-suppr --std=c++17 --language=c++ -I src src tests fuzz
	@clang-format --dry-run --Werror $(SOURCES)

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf $(BUILD) build-check build-fuzz
