# cmake -DLIB=<shared library> -DREADELF=<readelf> [-DLDD=<ldd>] -P check_needed.cmake
#
# The core library must load without any heavy layer: none of its direct
# dependencies (DT_NEEDED) may be Qt, OpenGL or a GL loader, DDS, LibTorch or
# ONNX Runtime. Those belong to the layer libraries above it.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" -d "${LIB}"
  OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dyn}")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries read from ${LIB}: the check would pass vacuously")
endif()
set(heavy "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" name "${entry}")
  if(name MATCHES "^lib(Qt[0-9]|GL|EGL|OpenGL|GLX|epoxy|glfw|ddsc|cyclone|torch|c10|onnxruntime)")
    list(APPEND heavy "${name}")
  endif()
endforeach()
if(heavy)
  message(FATAL_ERROR "${LIB} needs ${heavy}: heavy layers belong in their own libraries")
endif()
# Through its dependencies it must not load them either. OpenGL is left out
# here: FFmpeg's device library brings in the system's GL dispatch itself.
if(LDD)
  execute_process(COMMAND "${LDD}" "${LIB}" OUTPUT_VARIABLE closure RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "lib(Qt[0-9][A-Za-z]*|ddsc|cyclone[a-z]*|torch[a-z_]*|c10|onnxruntime)\\.so[.0-9]*" loaded "${closure}")
  if(loaded)
    list(REMOVE_DUPLICATES loaded)
    message(FATAL_ERROR "${LIB} loads ${loaded} through its dependencies")
  endif()
endif()
list(LENGTH needed n)
message(STATUS "${LIB}: ${n} direct dependencies, none of a heavy layer")
