# cmake -DBUILD_DIR=... -DWORK=... -DEXAMPLES=... -DGENERATOR=... -DCXX=...
#       [-DFLAGS=...] -P consume.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${cmd} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK}/prefix")
file(REMOVE_RECURSE "${WORK}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(f lib/cmake/tavixsdk/tavixsdkConfig.cmake lib/pkgconfig/tavixsdk.pc
          include/tavixsdk/settings.h share/tavixsdk/kit_settings.conf)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "the installed kit lacks ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${EXAMPLES}" -B "${WORK}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run(${CMAKE_COMMAND} --build "${WORK}/build")
run(${CMAKE_COMMAND} -E env --unset=TAVIX_ROOT "${WORK}/build/tavix_demo")
string(FIND "${out}" "data root:    ${prefix}/share/tavixsdk" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed demo did not find its data in the prefix:\n${out}")
endif()
message(STATUS "${out}")

# The same libraries through pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  run(${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
      ${PKG_CONFIG} --libs --cflags tavixsdk)
  if(NOT out MATCHES "-ltavixsdk")
    message(FATAL_ERROR "pkg-config gives no -ltavixsdk: ${out}")
  endif()
endif()
