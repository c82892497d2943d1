# tavix_add_package(<name> SOURCES ... [HEADERS ...] [DEPS ...]
#                   [PRIVATE_DEPS ...] [LIBRARY <library>])
#
# One package = one directory = one static library `tavix_<name>`, compiled
# position-independent. LIBRARY names the shared library the package's
# objects go into: `tavixsdk` (the core, the default) or a layer library
# above it (`tavixsdk_qt`, ...); see tavix_add_libraries. DEPS on packages of
# another library become a link to that library, never a second copy of its
# code. Packages are recorded in the order they are added.
#
# A package owns the headers of its directory and of the subdirectories
# without a CMakeLists.txt of their own; where two packages share a
# directory, one lists its headers (HEADERS, relative to its directory) and
# the other owns the rest. Which package owns a header decides who may include
# it (tavix_check_layering).
function(tavix_add_package name)
  cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_LIBRARY)
    set(ARG_LIBRARY tavixsdk)
  endif()
  if(NOT ARG_LIBRARY MATCHES "^tavixsdk(_[a-z0-9]+)?$")
    message(FATAL_ERROR "tavix_add_package(${name}): LIBRARY must be tavixsdk or tavixsdk_<layer>, not '${ARG_LIBRARY}'")
  endif()
  set(target tavix_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    CUDA_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    TAVIX_LIBRARY ${ARG_LIBRARY}
    TAVIX_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    set_target_properties(${target} PROPERTIES TAVIX_HEADERS "${ARG_HEADERS}")
  endif()
  target_compile_definitions(${target} PRIVATE TAVIX_BUILDING_LIBRARY)
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIX_PACKAGES ${target})
  get_property(libs GLOBAL PROPERTY TAVIX_LIBRARIES)
  if(NOT ARG_LIBRARY IN_LIST libs)
    set_property(GLOBAL APPEND PROPERTY TAVIX_LIBRARIES ${ARG_LIBRARY})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIX_PACKAGES_OF_${ARG_LIBRARY} ${target})
endfunction()

# tavix_add_libraries() makes one shared library per LIBRARY named by the
# packages, after every package exists. Each library is the objects of its
# own packages (never their archives: an archive pulls in the archives it
# links, and a layer library would then carry a hidden second copy of the
# core's code, with its own singletons and globals). What a package uses of
# another library's packages comes from that shared library, linked with
# -z defs so a symbol the lower library does not export fails the link.
# Third-party link requirements pass on as the packages declared them:
# public DEPS stay public, PRIVATE_DEPS private.
function(tavix_add_libraries)
  get_property(pending GLOBAL PROPERTY TAVIX_LIBRARIES)
  # A library is made once every library it links exists; a cycle is an error.
  while(pending)
    set(progress OFF)
    foreach(lib IN LISTS pending)
      _tavix_library_links(${lib} public private)
      set(ready ON)
      foreach(dep IN LISTS public private)
        if(dep MATCHES "^tavixsdk(_[a-z0-9]+)?$" AND NOT TARGET ${dep})
          set(ready OFF)
        endif()
      endforeach()
      if(ready)
        _tavix_make_library(${lib} "${public}" "${private}")
        list(REMOVE_ITEM pending ${lib})
        set(progress ON)
      endif()
    endforeach()
    if(NOT progress)
      message(FATAL_ERROR "The libraries ${pending} depend on each other in a cycle")
    endif()
  endwhile()
endfunction()

# What the packages of <lib> link, split into public and private: third-party
# targets as declared, packages of other libraries replaced by their library.
function(_tavix_library_links lib out_public out_private)
  get_property(packages GLOBAL PROPERTY TAVIX_PACKAGES_OF_${lib})
  set(public "")
  set(private "")
  foreach(pkg IN LISTS packages)
    get_target_property(deps ${pkg} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      set(scope public)
      if(dep MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(dep "${CMAKE_MATCH_1}")
        set(scope private)
      endif()
      if(dep MATCHES "^tavix_")
        if(NOT TARGET ${dep})
          message(FATAL_ERROR "${pkg} links ${dep}, which does not exist")
        endif()
        get_target_property(dep_lib ${dep} TAVIX_LIBRARY)
        if(NOT dep_lib)
          message(FATAL_ERROR "${pkg} links ${dep}, which is no package of a library")
        endif()
        if(dep_lib STREQUAL lib)
          continue()
        endif()
        set(dep ${dep_lib})
      endif()
      list(APPEND ${scope} "${dep}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES public)
  list(REMOVE_DUPLICATES private)
  if(public)
    list(REMOVE_ITEM private ${public})
  endif()
  set(${out_public} "${public}" PARENT_SCOPE)
  set(${out_private} "${private}" PARENT_SCOPE)
endfunction()

function(_tavix_make_library lib public private)
  get_property(packages GLOBAL PROPERTY TAVIX_PACKAGES_OF_${lib})
  set(objects "")
  foreach(pkg IN LISTS packages)
    list(APPEND objects $<TARGET_OBJECTS:${pkg}>)
  endforeach()
  if(lib STREQUAL "tavixsdk")
    add_library(${lib} SHARED ${PROJECT_SOURCE_DIR}/tavixsdk/library.cpp ${objects})
  else()
    add_library(${lib} SHARED ${objects})
    set_target_properties(${lib} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  # The public headers its packages own, installed under include/ as in the
  # tree (tavix_check_layering decides the owners, so it runs first); the
  # private detail/ headers stay in the build tree.
  set(headers "")
  foreach(pkg IN LISTS packages)
    get_property(owned GLOBAL PROPERTY TAVIX_HEADERS_OF_${pkg})
    list(APPEND headers ${owned})
  endforeach()
  list(FILTER headers EXCLUDE REGEX "\\.inc$")
  list(FILTER headers EXCLUDE REGEX "/detail/")
  target_sources(${lib} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${headers})
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  target_compile_features(${lib} INTERFACE cxx_std_20)
  target_link_libraries(${lib} PUBLIC ${public} PRIVATE ${private})
  # Every symbol resolved at link time: a layer that uses something its lower
  # library does not export fails here, not in a user's program.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${lib} PRIVATE "LINKER:-z,defs")
  endif()
  # Installed as tavixsdk::tavixsdk, tavixsdk::qt, ...
  string(REGEX REPLACE "^tavixsdk_" "" export_name "${lib}")
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${export_name})
  # The objects are compiled once, in the package targets.
  add_dependencies(${lib} ${packages})
  # One export set per library: the package's component of that name loads
  # its targets only when asked for (tavix_install_package).
  tavix_install_run_path(${lib} lib)
  install(TARGETS ${lib} EXPORT ${lib}Targets
    LIBRARY DESTINATION lib
    FILE_SET HEADERS DESTINATION include)
  set_property(GLOBAL APPEND PROPERTY TAVIX_LIBRARIES_MADE ${lib})
endfunction()

# Test programs are compiled several sources to a unit (CMake's unity
# build): their sources share most of what they include (gtest, Qt, OpenCV,
# Eigen), and a sanitized, optimised unit spends much of its time parsing
# those headers and compiling the inline code it uses from them, once per
# unit. Eight sources to a unit took 47 % off compiling the utilities'
# tests. 0 or 1 compiles each source on its own. Sources of one program
# share a unit, so their file-local names must differ (helpers both need
# belong in a shared test header); a source that must stay a unit of its own
# (one whose compiling is the check) sets SKIP_UNITY_BUILD_INCLUSION.
#
# The units are written here rather than by CMake's UNITY_BUILD: CMake's
# include each source by its absolute path, so a clone in another directory
# (every CI run) compiles units whose text differs, and the compiler cache
# misses every test unit. These include each source by its path below the
# source root, which is on the include path, so the units read the same in
# every clone. They are written at the end of the directory that made the
# target, once its sources and their properties are all set, and rewritten
# only when their text changes.
set(TAVIX_TEST_UNITY_BATCH 8 CACHE STRING "Sources per compiled unit of a test program (0: each on its own)")
function(tavix_unity_test_sources target)
  if(TAVIX_TEST_UNITY_BATCH GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavix_write_unity_sources [[${target}]])")
  endif()
endfunction()

function(_tavix_write_unity_sources target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(members_CXX "")
  set(members_C "")
  foreach(source IN LISTS sources)
    set(language "")
    if(NOT source MATCHES "^\\$<")
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated "${source}" GENERATED)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
      if(NOT skip AND NOT generated AND NOT relative MATCHES "^\\.\\./")
        if(source MATCHES "\\.(cpp|cc|cxx)$")
          set(language CXX)
        elseif(source MATCHES "\\.c$")
          set(language C)
        endif()
      endif()
    endif()
    if(language)
      list(APPEND members_${language} "${relative}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set(units "")
  set(unit_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/TavixUnity")
  foreach(language IN ITEMS CXX C)
    set(extension cxx)
    if(language STREQUAL "C")
      set(extension c)
    endif()
    set(members ${members_${language}})
    list(LENGTH members count)
    set(index 0)
    set(first 0)
    while(first LESS count)
      set(text "/* generated by tavix_unity_test_sources */\n")
      math(EXPR last "${first} + ${TAVIX_TEST_UNITY_BATCH} - 1")
      if(last GREATER_EQUAL count)
        math(EXPR last "${count} - 1")
      endif()
      foreach(i RANGE ${first} ${last})
        list(GET members ${i} member)
        string(APPEND text "\n#include \"${member}\"\n")
      endforeach()
      set(unit "${unit_dir}/unity_${index}_${extension}.${extension}")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}" @ONLY)
      list(APPEND units "${unit}")
      math(EXPR first "${last} + 1")
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()

# tavix_add_test(<package> SOURCES ... [DEPS ...] [ROOT <data root>]
#                [TIMEOUT <s>] [CASE_TIMEOUT <s>] [PROCESS_PER_CASE <suite> ...]
#                [LABELS ...] [PROPERTIES <name> <value> ...])
#
# One test executable per package, `test_<package>`, linked against the
# package library and the shared test support library. CTest runs each of
# its test suites in one process (cmake/TavixTestSuites.cmake), the suites
# and cases (Suite.Case) named in PROCESS_PER_CASE a process per case.
# TIMEOUT (default 120 s) is the limit of a suite's first case, its
# process's start included, CASE_TIMEOUT (default 60 s) that of each further
# case. The tests run with TAVIX_ROOT set to the build's data tree, or to
# ROOT when given, and carry the ctest LABELS given (`ctest -L net`) and any
# further test PROPERTIES.
function(tavix_add_test package)
  cmake_parse_arguments(ARG "" "TIMEOUT;CASE_TIMEOUT;ROOT" "SOURCES;DEPS;LABELS;PROPERTIES;PROCESS_PER_CASE" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_CASE_TIMEOUT)
    set(ARG_CASE_TIMEOUT 60)
  endif()
  if(TAVIX_TSAN)
    # ThreadSanitizer runs several times slower.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
    math(EXPR ARG_CASE_TIMEOUT "${ARG_CASE_TIMEOUT} * 5")
  endif()
  if(NOT ARG_ROOT)
    set(ARG_ROOT "${TAVIX_DATA_DIR}")
  endif()
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  set(target test_${package})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tavix_test_support ${ARG_DEPS})
  tavix_unity_test_sources(${target})
  tavix_discover_test_suites(${target}
    TIMEOUT ${ARG_TIMEOUT}
    CASE_TIMEOUT ${ARG_CASE_TIMEOUT}
    PROCESS_PER_CASE ${ARG_PROCESS_PER_CASE}
    PROPERTIES ENVIRONMENT "TAVIX_ROOT=${ARG_ROOT}" ${labels} ${ARG_PROPERTIES})
endfunction()

# tavix_data_file(<source> <relative destination>) copies a data file into the
# kit's data tree (share/tavixsdk) at build time and installs it there.
function(tavix_data_file source dest)
  set(out "${TAVIX_DATA_DIR}/${dest}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${source}" "${out}"
    DEPENDS "${source}" VERBATIM)
  string(MAKE_C_IDENTIFIER "${dest}" id)
  add_custom_target(tavix_data_${id} ALL DEPENDS "${out}")
  cmake_path(GET dest PARENT_PATH dest_dir)
  cmake_path(GET dest FILENAME dest_name)
  install(FILES "${source}" DESTINATION "share/tavixsdk/${dest_dir}" RENAME "${dest_name}")
endfunction()

# tavix_add_bench(<package> SOURCES ... [DEPS ...])
#
# One Google Benchmark executable per package, `bench_<package>`; never run
# by CTest.
function(tavix_add_bench package)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target bench_${package})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE benchmark::benchmark benchmark::benchmark_main ${ARG_DEPS})
endfunction()

# tavix_add_fuzzer(<name> SOURCES ... [DEPS ...]) builds a libFuzzer harness
# (clang only, TAVIX_BUILD_FUZZ).
function(tavix_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  # The harnesses link the kit's static packages: the sanitizer runtime goes
  # into the program, ahead of everything (the shared one would load after
  # the C++ library that libFuzzer brings, which ASan refuses at start).
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -static-libsan)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()

# What a sensor on the replay camera reads from the data tree (the kit's
# press recording, its calibration, the model stores, the assets and force
# models): tests and benchmarks that open one depend on all of it.
function(tavix_test_sensor_data target)
  set(data tavix_data_press tavix_data_assets tavix_data_fem tavix_model_stores
    tavix_data_kit_settings_conf)
  foreach(model Orvo OrvoB Quillon Finger)
    list(APPEND data tavix_data_orvo_config_${model})
  endforeach()
  if(TARGET tavix_data_lib_${TAVIX_LIB_ARCH}_libonnxruntime_so_1)
    list(APPEND data tavix_data_lib_${TAVIX_LIB_ARCH}_libonnxruntime_so_1)
  endif()
  add_dependencies(${target} ${data})
endfunction()
