# The installed SDK: the libraries with their headers (see _tavix_make_library),
# a CMake package (find_package(tavixsdk) gives tavixsdk::tavixsdk and one
# tavixsdk::<layer> per layer library) and one pkg-config file per library.
#
# tavix_export_dependency(<library> FIND <find_package arguments...>
#                         [PKGCONFIG <module>...])
# says which third-party package an installed library's users need: the CMake
# package finds it before the library's targets are used, and the pkg-config
# file requires its modules. A layer library that links a third-party target
# publicly declares it here, next to its find_package in TavixDependencies.
include(CMakePackageConfigHelpers)

function(tavix_export_dependency lib)
  cmake_parse_arguments(ARG "" "" "FIND;PKGCONFIG" ${ARGN})
  list(JOIN ARG_FIND " " find)
  set_property(GLOBAL APPEND PROPERTY TAVIX_EXPORT_FIND_${lib} "${find}")
  set_property(GLOBAL APPEND PROPERTY TAVIX_EXPORT_PC_${lib} ${ARG_PKGCONFIG})
endfunction()

function(tavix_install_package)
  get_property(libs GLOBAL PROPERTY TAVIX_LIBRARIES_MADE)
  set(TAVIX_CONFIG_DEPENDENCIES "")
  foreach(lib IN LISTS libs)
    get_property(finds GLOBAL PROPERTY TAVIX_EXPORT_FIND_${lib})
    foreach(find IN LISTS finds)
      string(APPEND TAVIX_CONFIG_DEPENDENCIES "find_dependency(${find})\n")
    endforeach()

    # pkg-config: a layer requires the libraries below it.
    get_property(pc_requires GLOBAL PROPERTY TAVIX_EXPORT_PC_${lib})
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS links)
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

  install(EXPORT tavixsdkTargets NAMESPACE tavixsdk:: DESTINATION lib/cmake/tavixsdk)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavixsdkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavixsdkConfig.cmake
    INSTALL_DESTINATION lib/cmake/tavixsdk)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavixsdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tavixsdkConfig.cmake
                ${PROJECT_BINARY_DIR}/tavixsdkConfigVersion.cmake
          DESTINATION lib/cmake/tavixsdk)
endfunction()
