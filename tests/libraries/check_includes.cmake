# cmake -DROOT=<source root> -DMANIFEST=<build>/tavix_layering.cmake
#       -P check_includes.cmake
#
# Every `#include "tavixsdk/..."` in a package's sources and headers must name
# a header of the package itself or of a package it links; a header in a
# `<dir>/detail/` directory is private to the packages below <dir>, and a
# public header (installed; detail headers are not) includes none. The
# manifest, written at configure time, says who owns each header, where each
# package lies and who links whom.
cmake_minimum_required(VERSION 3.25)
include("${MANIFEST}")

# Known exceptions, each with the reason it still stands (none now).
set(allowed_private "")

set(problems "")
set(checked 0)
foreach(pkg IN LISTS packages)
  list(REMOVE_DUPLICATES files_${pkg})
  foreach(file IN LISTS files_${pkg})
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"tavixsdk/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      math(EXPR checked "${checked} + 1")
      string(MAKE_C_IDENTIFIER "${header}" id)
      if(NOT DEFINED owner_${id})
        string(APPEND problems "${file} (${pkg}) includes ${header}, which no package owns\n")
        continue()
      endif()
      set(owner ${owner_${id}})
      if(file MATCHES "\\.h$" AND NOT file MATCHES "/detail/" AND header MATCHES "/detail/")
        string(APPEND problems
          "${file} (${pkg}) is a public header and includes the private ${header}, which is not installed\n")
      endif()
      if(owner STREQUAL pkg)
        continue()
      endif()
      if(NOT owner IN_LIST allowed_${pkg})
        string(APPEND problems
          "${file} (${pkg}) includes ${header} of ${owner}, which ${pkg} does not link\n")
      elseif(header MATCHES "^(.*)/detail/")
        set(private_to "${CMAKE_MATCH_1}")
        if(NOT "${dir_${pkg}}/" MATCHES "^${private_to}/"
           AND NOT "${pkg}:${header}" IN_LIST allowed_private)
          string(APPEND problems
            "${file} (${pkg}) includes ${header}, a private header of ${owner}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no include line read: the check would pass vacuously")
endif()
if(problems)
  message(FATAL_ERROR "Includes against the packages' layering:\n${problems}")
endif()
message(STATUS "${checked} includes of the kit's headers follow the packages' links")
