# cmake -DPREFIX=... -DPROJECT=<consumer source dir> -DWORK=... -DGENERATOR=... -DCXX=...
#       [-DFLAGS=...] [-DLINK=<linker inputs>] [-DDEFINES=<-D...,...>] [-DHIDE=<package,...>]
#       -DPROGRAM=<name>
#       -DLIBRARY=<soname> -DEXPECT=<regex> [-DRANGE=<low>,<high>] [-DDOCUMENTED_IN=<file>]
#       [-DUNMAPPED=<regex>] -P component.cmake
#
# Configures and builds a consumer of the installed kit with the packages in
# HIDE hidden from it (CMAKE_DISABLE_FIND_PACKAGE_<package>): what its
# component does not need must not be looked for. The program is linked
# --as-needed, so it names only the kit libraries it uses (LIBRARY among
# them) and reaches the rest through their own run paths; run in a clean
# environment, it must print a line that EXPECT matches whole (its first
# group, with RANGE, a number from low to high).
# With DOCUMENTED_IN, the consumer's CMakeLists.txt and main.cpp must appear
# there whole: what the README shows is what was built. With UNMAPPED, no
# library the program's process loads (at start or later, as the loader
# reports them) may have a file name that the pattern matches.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../libraries/loaded_names.cmake)

if(DOCUMENTED_IN)
  file(READ "${DOCUMENTED_IN}" documented)
  foreach(f CMakeLists.txt main.cpp)
    file(READ "${PROJECT}/${f}" text)
    string(FIND "${documented}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${DOCUMENTED_IN} does not show ${PROJECT}/${f} as it is")
    endif()
  endforeach()
endif()

file(REMOVE_RECURSE "${WORK}")
string(REPLACE "," ";" defines "${DEFINES}")
string(REPLACE "," ";" hidden "${HIDE}")
foreach(package IN LISTS hidden)
  list(APPEND defines "-DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON")
endforeach()
run(${CMAKE_COMMAND} -S "${PROJECT}" -B "${WORK}" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed ${LINK}"
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=RelWithDebInfo ${defines})
run(${CMAKE_COMMAND} --build "${WORK}" -j 2)

set(program "${WORK}/${PROGRAM}")
find_program(READELF readelf REQUIRED)
run(${READELF} -d "${program}")
string(FIND "${out}" "[${LIBRARY}]" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${program} does not load ${LIBRARY}: the check would pass vacuously\n${out}")
endif()
set(trace "")
if(UNMAPPED)
  set(trace "LD_DEBUG=files")
endif()
run(${clean_env} ${trace} "${program}")
if(UNMAPPED)
  string(REGEX MATCHALL "calling init: [^\n]+" inits "${err}")
  if(NOT inits)
    message(FATAL_ERROR "the loader reported no library of ${program}: the check would pass vacuously")
  endif()
  list(TRANSFORM inits REPLACE "^calling init: (.*/)?" "")
  tavix_names_matching(mapped "${UNMAPPED}" ${inits})
  if(mapped)
    message(FATAL_ERROR "${program} loaded ${mapped}")
  endif()
  list(LENGTH inits count)
  message(STATUS "${program} loaded ${count} libraries, none matching ${UNMAPPED}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(matched OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^${EXPECT}$")
    set(matched ON)
    break()
  endif()
endforeach()
if(NOT matched)
  message(FATAL_ERROR "${program} printed no line matching '${EXPECT}':\n${out}\n${err}")
endif()
if(RANGE)
  string(REPLACE "," ";" range "${RANGE}")
  list(GET range 0 low)
  list(GET range 1 high)
  if(CMAKE_MATCH_1 LESS low OR CMAKE_MATCH_1 GREATER high)
    message(FATAL_ERROR "${program} printed ${CMAKE_MATCH_1}, outside ${low} to ${high}:\n${out}")
  endif()
endif()
message(STATUS "${out}")
