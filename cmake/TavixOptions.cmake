# Compiler settings shared by every target of the kit.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The working directory is not hashed (CCACHE_NOHASHDIR) and absolute paths
  # below the source root are rewritten (CCACHE_BASEDIR), so a clone in another
  # directory reuses the same cache entries.
  set(_ccache_env "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_env})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_env})
endif()

# Options for the C and C++ compilers only: nvcc refuses several of them.
set(_host "$<COMPILE_LANGUAGE:C,CXX>")

# GNU gold where it is installed (binutils has it on Debian): the sanitized
# test programs are a few hundred megabytes each, and it links them in about
# two thirds of the CPU time of the GNU linker. A compiler cache does not
# keep links, so a warm build is mostly links.
#
# Not LLVM's lld, although it links faster still: GCC gives a function whose
# cold part is empty (-freorder-blocks-and-partition, on at -O2) an unwind
# entry (FDE) of length zero at the address where the next function's cold
# part starts, and lld (14, Debian 12's) keeps that empty entry in the
# binary search table of .eh_frame_hdr in place of the real one. The
# unwinder then finds no entry for the next function, and an exception
# thrown there terminates the program however its callers catch it. GNU ld
# and gold leave empty entries out of the table. The libraries test
# `libraries.unwind_tables` checks every program and library the build
# makes, so a linker picked here (-DTAVIX_LINKER=lld) that loses an entry
# fails there by name. -DTAVIX_LINKER=default keeps the compiler's own.
set(TAVIX_LINKER "" CACHE STRING "Linker for the C/C++ links: gold, bfd, lld, mold, or default (empty: gold when installed)")
if(TAVIX_LINKER STREQUAL "")
  find_program(TAVIX_GOLD_PROGRAM NAMES ld.gold)
  if(TAVIX_GOLD_PROGRAM)
    set(_tavix_linker gold)
  else()
    set(_tavix_linker default)
  endif()
else()
  set(_tavix_linker "${TAVIX_LINKER}")
endif()
if(NOT _tavix_linker STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${_tavix_linker}" TAVIX_LINKER_${_tavix_linker}_WORKS)
  if(TAVIX_LINKER_${_tavix_linker}_WORKS)
    add_link_options("$<$<LINK_LANGUAGE:C,CXX>:-fuse-ld=${_tavix_linker}>")
  elseif(NOT TAVIX_LINKER STREQUAL "")
    message(FATAL_ERROR "The compiler cannot link with -fuse-ld=${_tavix_linker} (TAVIX_LINKER)")
  endif()
endif()
add_compile_options("$<${_host}:-Wall;-Wextra;-Wno-unused-parameter>")
# Debug info names sources relative to the root, so objects are identical
# whatever directory the clone lives in.
add_compile_options("$<${_host}:-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.>")

if(TAVIX_SANITIZE AND TAVIX_TSAN)
  message(FATAL_ERROR "TAVIX_SANITIZE and TAVIX_TSAN cannot be combined")
endif()
if(TAVIX_SANITIZE)
  add_compile_options("$<${_host}:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links its sanitizer runtime statically into executables only, so
    # a shared library of the kit would leave every __asan_* (and, with
    # fuzzer coverage, __sanitizer_cov_*) symbol open and fail -z defs. The
    # shared runtime gives the libraries those symbols at link time; each
    # program finds it through its run path, as nothing else points there.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE _tavix_clang_rt_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _tavix_clang_rt_rc)
    if(NOT _tavix_clang_rt_rc EQUAL 0 OR NOT EXISTS "${_tavix_clang_rt_dir}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -print-runtime-dir names no folder: ${_tavix_clang_rt_dir}")
    endif()
    add_link_options("$<$<LINK_LANGUAGE:C,CXX>:-shared-libsan;LINKER:-rpath,${_tavix_clang_rt_dir}>")
  endif()
endif()
if(TAVIX_SANITIZE OR TAVIX_TSAN)
  # A sanitizer's report needs the line tables (file:line, inlined frames
  # included), not the types and variables that full debug information
  # adds: -g1 keeps the reports as they were and takes about a third off
  # compiling the units heavy in Qt, Eigen and gtest templates, and more than
  # half off the objects the test programs link. It comes after the build
  # type's -g, so it is the level in force.
  add_compile_options("$<$<AND:$<CONFIG:RelWithDebInfo>,${_host}>:-g1>")
endif()
if(TAVIX_BUILD_FUZZ)
  # Coverage feedback from the library code, not only from the harnesses.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
set(TAVIX_TOOL_LAUNCHER "")
if(TAVIX_TSAN)
  add_compile_options("$<${_host}:-fsanitize=thread;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=thread)
  # The programs the build runs (data, asset and network generators) are
  # built with ThreadSanitizer as well and load the same uninstrumented
  # libraries as the tests, so they read the tests' suppressions. Custom
  # commands run them as COMMAND ${TAVIX_TOOL_LAUNCHER} <program> ...
  set(TAVIX_TSAN_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  set(TAVIX_TOOL_LAUNCHER ${CMAKE_COMMAND} -E env "TSAN_OPTIONS=suppressions=${TAVIX_TSAN_SUPPRESSIONS}")
endif()

# The sensor camera's USB identity, four hexadecimal digits each, in the letter
# case udev reports them: device discovery and the native flash reader
# recognise the camera by this one pair.
set(TAVIX_SENSOR_USB_VID "3a7f" CACHE STRING "USB vendor id of the sensor camera")
set(TAVIX_SENSOR_USB_PID "5e1d" CACHE STRING "USB product id of the sensor camera")

# The data tree's directory for native libraries and helper programs
# (PROJ_DIR()/lib/<arch>), and the matching build of ONNX Runtime that
# scripts/setup.sh fetches.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(TAVIX_LIB_ARCH arm_64)
  set(TAVIX_ORT_ARCH arm64)
else()
  set(TAVIX_LIB_ARCH linux_64)
  set(TAVIX_ORT_ARCH x64)
endif()
set(TAVIX_ORT_LIBRARY "${PROJECT_SOURCE_DIR}/.deps/onnxruntime-1.30.0/${TAVIX_ORT_ARCH}/libonnxruntime.so.1"
  CACHE FILEPATH "ONNX Runtime's shared library, as scripts/setup.sh fetches it")
