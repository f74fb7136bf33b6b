# A thin front end over CMake: make, make run, make test, make install,
# make install-strip and make uninstall, make dist, make distcheck, make
# package and make package-test, and the checks make check, make fuzz,
# make lint and make bench.
BUILD := build
DESTDIR ?=
FUZZ_SECONDS ?= 60
# The project's own CI builds set WERROR=ON; a package build never does.
WERROR ?= OFF
# More options for the configure step, such as -DBUILD_TESTING=OFF.
CMAKE_FLAGS ?=
JOBS := $(shell nproc 2>/dev/null || echo 2)
# CMake's own knobs for parallel builds and test runs: the machine's cores
# unless they are set.
CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
CTEST_PARALLEL_LEVEL ?= $(JOBS)
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# A bare make builds the program.
.DEFAULT_GOAL := all

# PREFIX, or GNU's lower-case prefix, which means the same: default
# /usr/local.
ifneq ($(origin prefix),undefined)
ifneq ($(origin PREFIX),undefined)
ifneq ($(prefix),$(PREFIX))
$(error prefix=$(prefix) and PREFIX=$(PREFIX) differ: give one of them)
endif
endif
PREFIX := $(prefix)
endif
PREFIX ?= /usr/local

# given(VAR): VAR was set on make's command line or in the environment.
given = $(filter command line environment environment override,$(origin $(1)))

# GNU's folders of an install, where given, go to GNUInstallDirs (and so
# into the build's install rules, at the configure step): bindir (else
# exec_prefix/bin), mandir (else datarootdir/man) and man1dir. The program
# installs nothing in the others (sbindir, libexecdir, datadir, ...).
FOLDER_FLAGS := \
  $(if $(call given,bindir),-DCMAKE_INSTALL_BINDIR="$(bindir)",$(if $(call given,exec_prefix),-DCMAKE_INSTALL_BINDIR="$(exec_prefix)/bin")) \
  $(if $(call given,datarootdir),-DCMAKE_INSTALL_DATAROOTDIR="$(datarootdir)") \
  $(if $(call given,mandir),-DCMAKE_INSTALL_MANDIR="$(mandir)") \
  $(if $(call given,man1dir),-DSCORES_MAN1DIR="$(man1dir)")

# The compiler and its flags, where given to make, go to CMake at every
# configure, not only the first, as a GNU build takes them: make
# CXXFLAGS=-O0 after a build compiles again with -O0. Where not given, the
# build keeps what it had.
COMPILER_FLAGS := \
  $(if $(call given,CXX),-DCMAKE_CXX_COMPILER="$(shell command -v $(CXX) || echo $(CXX))") \
  $(if $(call given,CXXFLAGS)$(call given,CPPFLAGS),-DCMAKE_CXX_FLAGS="$(strip $(CPPFLAGS) $(CXXFLAGS))") \
  $(if $(call given,LDFLAGS),-DCMAKE_EXE_LINKER_FLAGS="$(LDFLAGS)")

# The CMake-generated makefiles would announce every folder they enter.
MAKEFLAGS += --no-print-directory

ifeq ($(shell command -v cmake),)
$(error cmake not found: install it with 'apt-get install cmake')
endif

# The version stands in CMakeLists.txt alone.
VERSION := $(shell sed -n 's/^project.scores VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

FUZZERS := parse_number_fuzz read_file_fuzz console_entry_fuzz
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h tests/support/*.cpp tests/support/*.h fuzz/*.cpp)
CPPCHECK_FLAGS := --enable=warning,style,performance,portability --library=googletest \
  --library=posix --inline-suppr --std=c++17 --language=c++
TIDY_SOURCES := $(wildcard src/*.cpp tests/*.cpp tests/support/*.cpp)

.PHONY: all run test install install-strip uninstall check fuzz lint format dist distcheck package package-test bench clean configure

# The configure step runs every time: it is quick where nothing changed,
# and so a configure that failed, or found no GoogleTest, is tried again
# once the missing package is installed. Its report is shown where it fails.
configure:
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -DSCORES_WERROR=$(WERROR) $(strip $(COMPILER_FLAGS) $(FOLDER_FLAGS)) $(CMAKE_FLAGS) >$(BUILD)/configure.log \
	  || { cat $(BUILD)/configure.log; exit 1; }

# The program alone: it needs no test library.
all: configure
	@cmake --build $(BUILD) --target scores
	@touch $(BUILD)/install_manifest.txt

run: all
	@./$(BUILD)/scores

# Without GoogleTest the one test that runs says how to get it, and fails.
# The last lines name each test that was skipped, and why.
test: configure
	@cmake --build $(BUILD)
	@status=0; ctest --test-dir $(BUILD) --output-on-failure --output-junit ctest-junit.xml || status=$$?; \
	  sh tests/report_skips.sh $(BUILD)/ctest-junit.xml; exit $$status

# PREFIX (default /usr/local) and DESTDIR as the GNU conventions have them;
# install-strip installs the program without its debug information. Where
# the build is there, an install only installs, as GNU's does, so that
# sudo make install leaves build/ to its owner (install_manifest.txt, which
# CMake's install writes there, is made by the build); elsewhere, or where
# GNU's folders are given, it builds first.
BUILT := $(and $(wildcard $(BUILD)/CMakeCache.txt),$(wildcard $(BUILD)/scores),$(if $(strip $(FOLDER_FLAGS)),,yes))
INSTALL_NEEDS := $(if $(BUILT),,all)
install: $(INSTALL_NEEDS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

install-strip: $(INSTALL_NEEDS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Removes what make install with this DESTDIR and PREFIX puts there,
# whatever was installed before or since (cmake/uninstall.cmake).
uninstall: $(INSTALL_NEEDS)
	@DESTDIR="$(DESTDIR)" cmake -DBUILD="$(BUILD)" -DPREFIX="$(PREFIX)" -P cmake/uninstall.cmake

# scores-VERSION.tar.gz in build-dist/: the files git tracks, as they are in
# the working tree, and nothing else. Only git ls-files asks git anything,
# so that a stale index, or a clone this user may not write, is no matter;
# the archive's times, owners and order are fixed, as git archive fixes them.
DIST := build-dist/scores-$(VERSION).tar.gz
dist:
	@mkdir -p build-dist
	@files=build-dist/files && git ls-files -z >$$files \
	  || { echo "make dist: git cannot list the tracked files here (git ls-files failed, above)"; exit 1; }; \
	time=$$(git log -1 --format=%ct) || { echo "make dist: git cannot read the last commit (above)"; exit 1; }; \
	tar --create --file=build-dist/scores.tar --sort=name --format=gnu --mtime=@$$time \
	  --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX,go-w \
	  --transform='flags=r;s,^,scores-$(VERSION)/,' --no-recursion --null --files-from=$$files \
	  && gzip -n -9 <build-dist/scores.tar >$(DIST).part && mv $(DIST).part $(DIST) \
	  || { echo "make dist: the tarball could not be made (above)"; rm -f build-dist/scores.tar $(DIST).part; exit 1; }; \
	rm -f $$files build-dist/scores.tar && echo "$(DIST)"

# The tarball unpacked in a fresh folder, built, tested, installed into a
# DESTDIR and uninstalled, which must leave no file there.
# DISTCHECK_SUITE=no leaves the suite out, for a caller that runs it on the
# same tarball anyway (CI's package build does).
DISTCHECK_SUITE ?= yes
distcheck: dist
	@work=$$(mktemp -d) && trap 'rm -rf "$$work"' EXIT && \
	tar -xzf $(DIST) -C "$$work" && cd "$$work/scores-$(VERSION)" && \
	$(MAKE) WERROR=$(WERROR) all && \
	{ [ "$(DISTCHECK_SUITE)" = no ] || $(MAKE) WERROR=$(WERROR) test; } && \
	$(MAKE) install DESTDIR="$$work/stage" && $(MAKE) uninstall DESTDIR="$$work/stage" && \
	left=$$(find "$$work/stage" ! -type d) && \
	{ [ -z "$$left" ] || { echo "make distcheck: make uninstall left $$left"; exit 1; }; } && \
	echo "make distcheck: $(DIST) builds, $(if $(filter no,$(DISTCHECK_SUITE)),,passes its tests, )installs and uninstalls"

# The Debian source and binary packages, built by debuild from the tarball
# of make dist, unpacked in build-package/, where every output lands, with
# the .build log that blhc reads. lintian must find no error and no
# warning; debuild runs it but ignores its verdict, so it runs here.
package: dist
	@command -v debuild >/dev/null && command -v dh >/dev/null || { echo "debuild or dh not found: install them with 'apt-get install devscripts debhelper'"; exit 1; }
	@command -v lintian >/dev/null || { echo "lintian not found: install it with 'apt-get install lintian'"; exit 1; }
	@rm -rf build-package && mkdir -p build-package
	@tar -xzf $(DIST) -C build-package
	@cd build-package/scores-$(VERSION) && debuild --no-lintian -us -uc -j$(JOBS)
	@mkdir -p build-package/lintian-tmp
	@TMPDIR=$(CURDIR)/build-package/lintian-tmp lintian --fail-on error,warning build-package/scores_$(VERSION)_*.changes \
	  && rm -rf build-package/lintian-tmp && echo "lintian: no error, no warning"

# The package of make package, installed and tested as Debian tests it
# (autopkgtest) in a clean testbed: a minimal system of this machine's
# Debian release, from its archive, made by mmdebstrap and kept in a cache
# folder outside the tree (TESTBED_CACHE), so that every clone and CI run
# shares it; it is made again once it is a week old. The testbed runs in
# a user namespace, for which this user needs a subordinate id range in
# /etc/subuid and /etc/subgid: the message names a free one.
SUITE := $(shell . /etc/os-release 2>/dev/null && echo $$VERSION_CODENAME)
TESTBED_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/scores
TESTBED := $(TESTBED_CACHE)/testbed-$(SUITE).tar
package-test:
	@command -v autopkgtest >/dev/null && command -v mmdebstrap >/dev/null && command -v newuidmap >/dev/null \
	  || { echo "autopkgtest, mmdebstrap or newuidmap not found: install them with 'apt-get install --no-install-recommends autopkgtest mmdebstrap uidmap'"; exit 1; }
	@ls build-package/scores_$(VERSION)_*.changes >/dev/null 2>&1 || { echo "make package-test: no package to test: run make package first"; exit 1; }
	@user=$$(id -un); grep -q "^$$user:" /etc/subuid 2>/dev/null && grep -q "^$$user:" /etc/subgid 2>/dev/null \
	  || { range=$$(sh tools/free-id-range.sh); echo "make package-test: $$user has no subordinate ids for the testbed: as root, run 'usermod --add-subuids $$range --add-subgids $$range $$user' (a range no one has yet)"; exit 1; }
	@timeout 20 unshare --user --map-auto --map-root-user true >/dev/null 2>&1 \
	  || { echo "make package-test: this system refuses the testbed a user namespace (a chroot, or a container without them), so the package cannot be tested here; 'sudo autopkgtest build-package/scores_*.changes -- null' tests it on this machine itself"; exit 1; }
	@[ -n "$(SUITE)" ] || { echo "make package-test: /etc/os-release names no Debian release to make the testbed of"; exit 1; }
	@[ -n "$$(find "$(TESTBED)" -mtime -7 2>/dev/null)" ] || { mkdir -p "$(TESTBED_CACHE)" && \
	  echo "make package-test: making the testbed $(TESTBED)" && \
	  mmdebstrap --quiet --variant=apt --mode=unshare --format=tar $(SUITE) "$(TESTBED).$$$$.part" && \
	  mv "$(TESTBED).$$$$.part" "$(TESTBED)"; }
	@rm -rf build-package/autopkgtest && echo "make package-test: autopkgtest in $(TESTBED), its log in build-package/autopkgtest/log" && \
	  status=0 && autopkgtest --output-dir build-package/autopkgtest -U build-package/scores_$(VERSION)_*.changes \
	  -- unshare --tarball "$(TESTBED)" >/dev/null 2>&1 || status=$$?; \
	  [ $$status -eq 0 ] || tail -n 60 build-package/autopkgtest/log; cat build-package/autopkgtest/summary; exit $$status

# The whole suite against a build with AddressSanitizer and UBSan; a report
# aborts the program or test that made it, which fails the run.
# The build and its options are the "check" preset of CMakePresets.json.
check:
	@cmake --preset check -DSCORES_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset check -j $(JOBS)
	@status=0; ctest --preset check -j $(JOBS) --output-junit ctest-junit.xml || status=$$?; \
	  sh tests/report_skips.sh build-check/ctest-junit.xml; exit $$status

# Each fuzzer runs FUZZ_SECONDS from the checked-in corpus; new inputs go to
# build-fuzz/, findings fail the run. The build is the "fuzz" preset.
fuzz:
	@command -v clang++ >/dev/null || { echo "clang++ not found: install it with 'apt-get install clang libclang-rt-dev'"; exit 1; }
	@[ -f "$$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-$$(uname -m).a" ] \
	  || { echo "clang's libFuzzer and sanitizer runtimes not found: install them with 'apt-get install libclang-rt-dev'"; exit 1; }
	@cmake --preset fuzz -DSCORES_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@for f in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$f build-fuzz/findings && \
	  echo "fuzzing $$f for $(FUZZ_SECONDS) s" && \
	  ./build-fuzz/fuzz/$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/findings/$$f- build-fuzz/corpus/$$f fuzz/corpus/$$f \
	    2> build-fuzz/$$f.log || { tail -n 60 build-fuzz/$$f.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' build-fuzz/$$f.log; \
	done

# clang-tidy (run-clang-tidy, a file a job), cppcheck (from the compile
# commands) and a format check; each says what it checks, and the last line
# says whether all is clean.
lint: configure
	@command -v run-clang-tidy-14 >/dev/null || { echo "run-clang-tidy-14 not found: install it with 'apt-get install clang-tidy'"; exit 1; }
	@command -v cppcheck >/dev/null || { echo "cppcheck not found: install it with 'apt-get install cppcheck'"; exit 1; }
	@command -v clang-format >/dev/null || { echo "clang-format not found: install it with 'apt-get install clang-format'"; exit 1; }
	@echo "clang-tidy: $(words $(TIDY_SOURCES)) files, $(JOBS) at a time"
	@run-clang-tidy-14 -quiet -p $(BUILD) -j $(JOBS) $(addprefix $(CURDIR)/,$(TIDY_SOURCES)) \
	  >$(BUILD)/clang-tidy.log 2>&1 || { grep -v -e '^clang-tidy-14 ' -e 'warnings generated' $(BUILD)/clang-tidy.log; echo "lint: clang-tidy found faults"; exit 1; }
	@echo "cppcheck: the files of $(BUILD)/compile_commands.json, and fuzz/, which this build leaves out"
	@mkdir -p $(BUILD)/cppcheck
	@cppcheck --quiet --error-exitcode=1 $(CPPCHECK_FLAGS) --project=$(BUILD)/compile_commands.json \
	  --cppcheck-build-dir=$(BUILD)/cppcheck -i$(CURDIR)/$(BUILD) -j $(JOBS) \
	  && cppcheck --quiet --error-exitcode=1 $(CPPCHECK_FLAGS) -I src -I tests/support fuzz \
	  || { echo "lint: cppcheck found faults"; exit 1; }
	@echo "clang-format: $(words $(SOURCES)) files"
	@clang-format --dry-run --Werror $(SOURCES) || { echo "lint: code not formatted (make format)"; exit 1; }
	@echo "lint: all clean"

format:
	clang-format -i $(SOURCES)

# Big inputs, timed beside cat, and instructions counted; prints tables and
# asserts nothing.
bench: all
	@bash bench/run.sh $(BUILD)/scores

clean:
	rm -rf $(BUILD) build-check build-fuzz build-package build-dist
