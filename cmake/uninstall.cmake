# Removes what an install into PREFIX, under DESTDIR, puts there, whatever
# was installed before or since: the files that cmake --install of this
# build puts in a shadow folder of its own, each from its place under
# DESTDIR and PREFIX. No record of an earlier install is needed. Folders
# stay, as automake's uninstall leaves them: whether the install made one
# or found it there, nothing can tell afterwards. The shadow folder lies
# outside the build, so that an uninstall as root leaves the build to its
# owner.
# Usage: DESTDIR=... cmake -DBUILD=<build folder> -DPREFIX=<prefix> -P uninstall.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_ABSOLUTE "${PREFIX}")
  message(FATAL_ERROR "uninstall: PREFIX must be an absolute path, not '${PREFIX}'")
endif()
set(destdir "$ENV{DESTDIR}")
string(REGEX REPLACE "/+$" "" destdir "${destdir}")

file(REAL_PATH "${BUILD}" BUILD)
# mktemp makes it afresh, for this user alone, where no one else can have
# put a file to be taken for the install's.
execute_process(COMMAND mktemp -d -t scores-uninstall.XXXXXXXXXX OUTPUT_VARIABLE shadow
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "uninstall: mktemp could not make a temporary folder")
endif()
set(ENV{DESTDIR} "${shadow}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  file(REMOVE_RECURSE "${shadow}")
  message(FATAL_ERROR "uninstall: cannot tell what an install puts where: cmake --install failed")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${shadow}" "${shadow}/*")
file(REMOVE_RECURSE "${shadow}")

set(removed FALSE)
foreach(file IN LISTS files)
  set(target "${destdir}/${file}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Removing ${target}")
    file(REMOVE "${target}")
    set(removed TRUE)
  endif()
endforeach()
if(NOT removed)
  message(STATUS "Nothing to remove: no file of scores in DESTDIR=${destdir} PREFIX=${PREFIX}")
endif()
