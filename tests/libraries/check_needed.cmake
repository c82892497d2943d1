# cmake -DFILES=<ELF file,...> -DREADELF=<readelf> [-DLDD=<ldd>]
#       [-DNEEDED_FORBIDDEN=<regex>] [-DCLOSURE_FORBIDDEN=<regex>]
#       -P check_needed.cmake
#
# What the files load at start, by their direct dependencies (DT_NEEDED)
# and, through ldd, by the whole closure the loader maps: no name may match
# the forbidden patterns. By default neither may hold a heavy layer: Qt,
# OpenGL or a GL loader, DDS, LibTorch or ONNX Runtime belong to the layer
# libraries above the core. The closure pattern passed for the core and a
# replay-only program adds the video layer's libraries (FFmpeg, OpenCV's
# video and image I/O, SDL, PulseAudio).
#
# OpenCV's core itself needs libGLX and libGLdispatch (Debian builds it with
# its OpenGL interop): GLVND's dispatch stubs, which load no driver and make
# no context. They are the only GL names a pattern may leave out.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/loaded_names.cmake")
set(heavy "Qt[0-9]|GL\\.|EGL|OpenGL|GLES|epoxy|glfw|ddsc|cyclone|torch|c10|onnxruntime")
if(NOT NEEDED_FORBIDDEN)
  set(NEEDED_FORBIDDEN "^lib(${heavy}|GLX)")
endif()
if(NOT CLOSURE_FORBIDDEN)
  set(CLOSURE_FORBIDDEN "^lib(${heavy})")
endif()
string(REPLACE "," ";" FILES "${FILES}")
if(NOT FILES)
  message(FATAL_ERROR "no file to check: the check would pass vacuously")
endif()
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${READELF}" -d "${file}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dyn}")
  if(NOT needed)
    message(FATAL_ERROR "no NEEDED entries read from ${file}: the check would pass vacuously")
  endif()
  set(names "")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
  tavix_names_matching(found "${NEEDED_FORBIDDEN}" ${names})
  if(found)
    message(FATAL_ERROR "${file} needs ${found}: heavy layers belong in their own libraries")
  endif()
  list(LENGTH needed n)
  if(LDD)
    tavix_ldd_names("${file}" names)
    list(LENGTH names count)
    tavix_names_matching(loaded "${CLOSURE_FORBIDDEN}" ${names})
    if(loaded)
      message(FATAL_ERROR "${file} loads ${loaded} through its dependencies")
    endif()
    message(STATUS "${file}: ${n} direct dependencies, ${count} loaded in all, none of a heavy layer")
  else()
    message(STATUS "${file}: ${n} direct dependencies, none of a heavy layer")
  endif()
endforeach()
