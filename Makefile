# A thin front end over CMake: make, make run, make test.
BUILD := build

# The CMake-generated makefiles would announce every folder they enter.
MAKEFLAGS += --no-print-directory

ifeq ($(shell command -v cmake),)
$(error cmake not found: install it with 'apt-get install cmake')
endif

.PHONY: all run test clean

all: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) --parallel

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: all
	@./$(BUILD)/scores

test: all
	@ctest --test-dir $(BUILD) --output-on-failure --parallel 4

clean:
	rm -rf $(BUILD)
