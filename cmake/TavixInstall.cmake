# The installed SDK: the libraries with their headers (see _tavix_make_library),
# a CMake package (find_package(tavixsdk [COMPONENTS ...]): one component per
# library, tavixsdk::tavixsdk for the core and tavixsdk::<layer> for each
# layer) and one pkg-config file per library.
#
# tavix_export_dependency(<library> FIND <find_package arguments...>
#                         [PKGCONFIG <module>...])
# says which third-party package an installed library's users need: the CMake
# package finds it before that library's targets are used (and only when its
# component is asked for), and the pkg-config file requires its modules. A
# layer library that links a third-party target publicly declares it here,
# next to its find_package in TavixDependencies.
include(CMakePackageConfigHelpers)

function(tavix_export_dependency lib)
  cmake_parse_arguments(ARG "" "" "FIND;PKGCONFIG" ${ARGN})
  list(JOIN ARG_FIND " " find)
  set_property(GLOBAL APPEND PROPERTY TAVIX_EXPORT_FIND_${lib} "${find}")
  set_property(GLOBAL APPEND PROPERTY TAVIX_EXPORT_PC_${lib} ${ARG_PKGCONFIG})
endfunction()

# tavix_install_run_path(<target> <destination>): once installed in
# <destination> (relative to the prefix), <target> finds the kit's libraries
# in the prefix's lib/ relative to its own file ($ORIGIN), wherever the
# prefix lies or is moved to, with no LD_LIBRARY_PATH. Every library of the
# kit carries $ORIGIN, so whatever reaches one library reaches the whole
# closure of kit libraries below it (a run path serves only the file that
# carries it, never the libraries that file loads). Third-party libraries
# linked from outside the system's directories stay found where they were
# linked.
function(tavix_install_run_path target destination)
  file(RELATIVE_PATH to_lib "/${destination}" "/lib")
  set(run_path "$ORIGIN")
  if(to_lib)
    string(APPEND run_path "/${to_lib}")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${run_path}"
    INSTALL_RPATH_USE_LINK_PATH ON)
endfunction()

# tavix_install_programs(<target>...) installs the kit's programs in bin/,
# each finding the kit's libraries from there.
function(tavix_install_programs)
  foreach(target IN LISTS ARGN)
    tavix_install_run_path(${target} bin)
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endforeach()
endfunction()

# The package component of a library: core for tavixsdk, <layer> for
# tavixsdk_<layer> (its target's export name).
function(_tavix_component_of lib out)
  if(lib STREQUAL "tavixsdk")
    set(${out} core PARENT_SCOPE)
  else()
    string(REGEX REPLACE "^tavixsdk_" "" component "${lib}")
    set(${out} ${component} PARENT_SCOPE)
  endif()
endfunction()

function(tavix_install_package)
  get_property(libs GLOBAL PROPERTY TAVIX_LIBRARIES_MADE)
  # The package configuration's table: the components in the order the
  # libraries were made (each after those it links), each with the
  # components it builds on and the packages it finds.
  set(components "")
  set(table "")
  foreach(lib IN LISTS libs)
    _tavix_component_of(${lib} component)
    list(APPEND components ${component})

    # Private links too: the imported library names every kit library it
    # was linked with, and each must exist as a target.
    get_target_property(links ${lib} LINK_LIBRARIES)
    set(requires "")
    foreach(dep IN LISTS links)
      if(dep MATCHES "^tavixsdk(_[a-z0-9]+)?$")
        _tavix_component_of(${dep} dep_component)
        list(APPEND requires ${dep_component})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES requires)
    get_property(finds GLOBAL PROPERTY TAVIX_EXPORT_FIND_${lib})
    set(packages "")
    foreach(find IN LISTS finds)
      string(APPEND packages " [==[${find}]==]")
    endforeach()
    list(JOIN requires " " requires_text)
    string(APPEND table "set(_tavixsdk_requires_${component} ${requires_text})\n"
                        "set(_tavixsdk_packages_${component}${packages})\n")
    install(EXPORT ${lib}Targets NAMESPACE tavixsdk:: FILE tavixsdk-${component}-targets.cmake
            DESTINATION lib/cmake/tavixsdk)

    # pkg-config: a layer requires the libraries below it.
    get_property(pc_requires GLOBAL PROPERTY TAVIX_EXPORT_PC_${lib})
    get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS interface)
      if(dep MATCHES "^tavixsdk(_[a-z0-9]+)?$")
        list(PREPEND pc_requires ${dep})
      endif()
    endforeach()
    list(JOIN pc_requires " " TAVIX_PC_REQUIRES)
    set(TAVIX_PC_NAME ${lib})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/tavixsdk.pc.in
      ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION lib/pkgconfig)
  endforeach()
  list(JOIN components " " components_text)
  set(TAVIX_CONFIG_COMPONENTS "set(_tavixsdk_components ${components_text})\n${table}")

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavixsdkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavixsdkConfig.cmake
    INSTALL_DESTINATION lib/cmake/tavixsdk)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavixsdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tavixsdkConfig.cmake
                ${PROJECT_BINARY_DIR}/tavixsdkConfigVersion.cmake
          DESTINATION lib/cmake/tavixsdk)
endfunction()
