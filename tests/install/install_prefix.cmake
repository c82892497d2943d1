# cmake -DBUILD_DIR=... -DPREFIX=... -P install_prefix.cmake
#
# Installs the kit into a fresh prefix, which the other install tests use.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${PREFIX}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")

foreach(f lib/cmake/tavixsdk/tavixsdkConfig.cmake lib/cmake/tavixsdk/tavixsdk-core-targets.cmake
          lib/pkgconfig/tavixsdk.pc include/tavixsdk/settings.h share/tavixsdk/kit_settings.conf
          share/tavixsdk/demo/press/press.h5 bin/relayon bin/tavix_demo bin/replay_demo)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "the installed kit lacks ${f}")
  endif()
endforeach()
