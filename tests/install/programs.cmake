# cmake -DPREFIX=... -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... -DREADELF=... -DLDD=...
#       -P programs.cmake
#
# The installed kit runs from its prefix, in a clean environment: every
# program and library there finds its libraries relative to itself (no run
# path into the build or source tree), and the programs find the kit's data
# in the prefix's share/tavixsdk.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Every ELF file of the prefix. A link is checked through the file it names,
# which must be in the prefix too.
file(GLOB_RECURSE candidates LIST_DIRECTORIES false
  "${PREFIX}/bin/*" "${PREFIX}/lib/*.so*" "${PREFIX}/share/tavixsdk/lib/*")
set(elves "")
foreach(file IN LISTS candidates)
  if(IS_SYMLINK "${file}")
    file(REAL_PATH "${file}" target)
    cmake_path(IS_PREFIX PREFIX "${target}" NORMALIZE inside)
    if(NOT EXISTS "${target}" OR NOT inside)
      message(FATAL_ERROR "${file} links to ${target}, which is not a file of the prefix")
    endif()
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND elves "${file}")
  endif()
endforeach()
list(LENGTH elves count)
if(count LESS 10)
  message(FATAL_ERROR "only ${count} ELF files in ${PREFIX}: ${elves}")
endif()

foreach(file IN LISTS elves)
  run(${READELF} -d "${file}")
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" paths "${out}")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" path "${entry}")
    string(REPLACE ":" ";" dirs "${path}")
    foreach(dir IN LISTS dirs)
      cmake_path(IS_PREFIX BUILD_DIR "${dir}" NORMALIZE in_build)
      cmake_path(IS_PREFIX SOURCE_DIR "${dir}" NORMALIZE in_source)
      if(in_build OR in_source OR NOT dir MATCHES "^(\\$ORIGIN|/)")
        message(FATAL_ERROR "${file} has the run path ${path}: ${dir} is no place of an installed kit")
      endif()
    endforeach()
  endforeach()
  # Every dependency resolves as the loader would resolve it at start.
  run(${clean_env} ${LDD} "${file}")
  if(out MATCHES "([^\n\t ]+) => not found")
    message(FATAL_ERROR "${file} does not find ${CMAKE_MATCH_1} from the prefix:\n${out}")
  endif()
endforeach()
message(STATUS "${count} ELF files in the prefix, each finding its libraries")

run(${clean_env} "${PREFIX}/bin/relayon" --help)
if(NOT out MATCHES "Usage: relayon")
  message(FATAL_ERROR "relayon --help printed no usage:\n${out}")
endif()

# The kit's own programs answer --version from the prefix.
foreach(program tavix_demo replay_demo record_sensor relayon_scan_node)
  run(${clean_env} "${PREFIX}/bin/${program}" --version)
  if(NOT out MATCHES "^${program} \\(tavixsdk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "the installed ${program} --version printed:\n${out}")
  endif()
endforeach()

run(${clean_env} "${PREFIX}/bin/tavix_demo")
string(FIND "${out}" "data root:    ${PREFIX}/share/tavixsdk\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed tavix_demo did not find its data in the prefix:\n${out}")
endif()

# The main job, from the recording installed with it: every check against
# the rendered truth holds (status 0) and its files are written.
run(${clean_env} "${PREFIX}/bin/replay_demo" --out "${WORK}/demo")
string(FIND "${out}" "Replaying ${PREFIX}/share/tavixsdk/demo/press/press.h5\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed replay_demo did not play the prefix's recording:\n${out}")
endif()
foreach(f keyframes.png press_demo.gif forces.csv forces.png)
  if(NOT EXISTS "${WORK}/demo/${f}")
    message(FATAL_ERROR "the installed replay_demo wrote no ${f}:\n${out}")
  endif()
endforeach()
