# What the install tests' scripts share: running a command, and the
# environment a user's shell gives a program of the installed kit.

# run(<command>...): fails the test naming the command, its status and its
# output unless it exits 0; its output is in `out` (stdout) and `err`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${cmd} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# A clean environment: none of the build's variables (no LD_LIBRARY_PATH,
# no TAVIX_ROOT), only PATH and HOME, and the few the test itself sets for
# every program it runs (the sanitizers' options, DDS on loopback).
set(clean_env env -i "PATH=/usr/bin:/bin" "HOME=$ENV{HOME}")
foreach(var ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS TAVIX_DDS_INTERFACES OMP_NUM_THREADS)
  if(DEFINED ENV{${var}})
    list(APPEND clean_env "${var}=$ENV{${var}}")
  endif()
endforeach()
