# cmake -DPREFIX=... -DWORK=... -DGENERATOR=... -DCXX=... -DCOMPONENTS=<installed,...>
#       -P lookup.cmake
#
# find_package(tavixsdk) with components: each case configures a consumer,
# with packages hidden, and expects it to configure (its checks passing), or
# to fail naming the component and the dependency that is missing.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" installed "${COMPONENTS}")
file(REMOVE_RECURSE "${WORK}")

# name | what the consumer's CMakeLists.txt holds | hidden packages | ok or
# the regular expression its failure must match
set(cases
  "qt_without_Qt|find_package(tavixsdk 1 REQUIRED COMPONENTS qt)|Qt6|the tavixsdk component 'qt' needs Qt6 6.4 COMPONENTS Core Gui[^\n]*, which was not found"
  "widgets_without_Qt|find_package(tavixsdk 1 REQUIRED COMPONENTS widgets)|Qt6|the tavixsdk component 'widgets' builds on 'qt', and 'qt' needs Qt6 6.4 [^\n]*, which was not found"
  "scene_without_Qt|find_package(tavixsdk 1 REQUIRED COMPONENTS core scene)|Qt6|the tavixsdk component 'scene' builds on 'qt', and 'qt' needs Qt6 "
  "everything_without_Qt|find_package(tavixsdk 1 REQUIRED)|Qt6|'qt' needs Qt6 "
  "torch_without_Torch|find_package(tavixsdk 1 REQUIRED COMPONENTS torch)|Torch|the tavixsdk component 'torch' needs Torch, which was not found"
  "unknown_component|find_package(tavixsdk 1 REQUIRED COMPONENTS infer nosuch)||tavixsdk has no component 'nosuch' here. the installed components are core, "
  "optional_qt_without_Qt|find_package(tavixsdk 1 REQUIRED COMPONENTS infer OPTIONAL_COMPONENTS qt nosuch)
if(tavixsdk_qt_FOUND OR TARGET tavixsdk::qt OR tavixsdk_nosuch_FOUND)
  message(FATAL_ERROR \"qt found without Qt\")
endif()
if(NOT tavixsdk_FOUND OR NOT tavixsdk_infer_FOUND OR NOT TARGET tavixsdk::infer OR NOT TARGET tavixsdk::tavixsdk)
  message(FATAL_ERROR \"infer not found\")
endif()|Qt6|ok"
  "not_required|find_package(tavixsdk 1 COMPONENTS relayon qt)
if(tavixsdk_FOUND OR TARGET tavixsdk::qt)
  message(FATAL_ERROR \"found without Qt\")
endif()
if(NOT tavixsdk_NOT_FOUND_MESSAGE MATCHES \"'qt' needs Qt6\")
  message(FATAL_ERROR \"the message names no cause: \${tavixsdk_NOT_FOUND_MESSAGE}\")
endif()|Qt6|ok"
  # Two parts of one project, each asking for what it uses.
  "asked_twice|find_package(tavixsdk 1 REQUIRED COMPONENTS core)
find_package(tavixsdk 1 REQUIRED COMPONENTS widgets)
find_package(tavixsdk 1 REQUIRED)
if(NOT TARGET tavixsdk::widgets OR NOT TARGET tavixsdk::infer OR NOT TARGET tavixsdk::relayon)
  message(FATAL_ERROR \"the later calls added nothing\")
endif()||ok")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 body)
  list(GET fields 2 hidden)
  list(GET fields 3 expect)
  # A case about a component this kit was built without has nothing to find.
  if((name MATCHES "^(qt|widgets|scene|everything|optional_qt|not_required|asked_twice)" AND NOT "qt" IN_LIST installed)
     OR (name MATCHES "^torch_" AND NOT "torch" IN_LIST installed))
    message(STATUS "${name}: skipped, not installed")
    continue()
  endif()
  set(dir "${WORK}/${name}")
  file(WRITE "${dir}/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(${name} LANGUAGES CXX)\n${body}\n")
  set(defines "")
  if(hidden)
    list(APPEND defines "-DCMAKE_DISABLE_FIND_PACKAGE_${hidden}=ON")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}" -B "${dir}/build" -G "${GENERATOR}"
                          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${PREFIX} ${defines}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages: compare with the lines joined.
  string(REGEX REPLACE "\n +" " " said "${out}${err}")
  if(expect STREQUAL "ok")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${name}: failed to configure:\n${out}${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${name}: configured, though it must fail\n")
  elseif(NOT said MATCHES "${expect}")
    string(APPEND failures "${name}: the failure does not say '${expect}':\n${out}${err}\n")
  else()
    message(STATUS "${name}: ${CMAKE_MATCH_0}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
