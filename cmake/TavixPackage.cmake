# tavix_add_package(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#
# One package = one directory = one static library `tavix_<name>`, compiled
# position-independent so the shared library `tavixsdk` can take it whole.
# Packages are recorded in the global property TAVIX_PACKAGES in the order
# they are added.
function(tavix_add_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target tavix_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE TAVIX_BUILDING_LIBRARY)
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIX_PACKAGES ${target})
endfunction()

# tavix_add_test(<package> SOURCES ... [DEPS ...] [ROOT <data root>])
#
# One test executable per package, `test_<package>`, linked against the
# package library and the shared test support library. The tests run with
# TAVIX_ROOT set to the build's data tree, or to ROOT when given.
function(tavix_add_test package)
  cmake_parse_arguments(ARG "" "TIMEOUT;ROOT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_ROOT)
    set(ARG_ROOT "${TAVIX_DATA_DIR}")
  endif()
  set(target test_${package})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tavix_test_support ${ARG_DEPS})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TAVIX_ROOT=${ARG_ROOT}")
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
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()
