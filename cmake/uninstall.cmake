# Removes what an install into PREFIX, under DESTDIR, puts there, whatever
# was installed before or since: the files that cmake --install of this
# build puts in a shadow folder of its own, each from its place under
# DESTDIR and PREFIX. No record of an earlier install is needed.
# Folders left empty go too: under a DESTDIR, a staging folder, every one up
# to DESTDIR itself; on the live system only those below the prefix's
# standard layout, such as share/man/man1 (PREFIX, its bin, share and
# share/man stay, as Debian's base-files makes them for /usr/local).
# Usage: DESTDIR=... cmake -DBUILD=<build folder> -DPREFIX=<prefix> -P uninstall.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_ABSOLUTE "${PREFIX}")
  message(FATAL_ERROR "uninstall: PREFIX must be an absolute path, not '${PREFIX}'")
endif()
set(destdir "$ENV{DESTDIR}")
string(REGEX REPLACE "/+$" "" destdir "${destdir}")

file(REAL_PATH "${BUILD}" BUILD)
set(shadow "${BUILD}/uninstall-shadow")
file(REMOVE_RECURSE "${shadow}")
set(ENV{DESTDIR} "${shadow}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "uninstall: cannot tell what an install puts where: cmake --install failed")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${shadow}" "${shadow}/*")
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${shadow}" "${shadow}/*")
file(REMOVE_RECURSE "${shadow}")
list(REMOVE_ITEM folders ${files})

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

# Removes folder once it is empty.
function(remove_if_empty folder)
  file(GLOB inside LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}" AND NOT inside)
    message(STATUS "Removing ${folder}/")
    file(REMOVE_RECURSE "${folder}")
  endif()
endfunction()

# Deepest first, so that a folder is empty once what it held is gone.
string(REGEX REPLACE "^/+|/+$" "" prefix "${PREFIX}")
set(standard "${prefix}" "${prefix}/bin" "${prefix}/share" "${prefix}/share/man")
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  string(FIND "${folder}/" "${prefix}/" atPrefix)
  if(destdir STREQUAL "" AND (NOT atPrefix EQUAL 0 OR folder IN_LIST standard))
    continue()
  endif()
  remove_if_empty("${destdir}/${folder}")
endforeach()
if(NOT destdir STREQUAL "")
  remove_if_empty("${destdir}")
endif()
