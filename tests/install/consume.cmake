# cmake -DPREFIX=... -DWORK=... -DEXAMPLES=... -DGENERATOR=... -DCXX=...
#       [-DFLAGS=...] -P consume.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK}")
run(${CMAKE_COMMAND} -S "${EXAMPLES}" -B "${WORK}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# Two jobs, as the component consumers: the examples are a dozen heavy Qt
# units, and ninja's default of one job per CPU (near 1 GB each) beside
# ctest's other tests ran a 24 GB machine out of memory.
run(${CMAKE_COMMAND} --build "${WORK}/build" -j 2)
run(${clean_env} "${WORK}/build/tavix_demo")
string(FIND "${out}" "data root:    ${PREFIX}/share/tavixsdk" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed demo did not find its data in the prefix:\n${out}")
endif()
message(STATUS "${out}")

# The same libraries through pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  run(${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
      ${PKG_CONFIG} --libs --cflags tavixsdk)
  if(NOT out MATCHES "-ltavixsdk")
    message(FATAL_ERROR "pkg-config gives no -ltavixsdk: ${out}")
  endif()
endif()
