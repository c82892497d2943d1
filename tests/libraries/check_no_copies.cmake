# cmake -DCORE=<core library> -DLAYERS=<layer libraries,...> -DNM=<nm>
#       -P check_no_copies.cmake
#
# A layer library must use the core's code through the core library, never
# carry a copy of it: a copied object file brings its own singletons, caches
# and registries, which then silently diverge from the core's. Checked on the
# kit's own static storage (globals, class statics, function-local statics
# and their guards), which every such copy would define a second time.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/nm_lines.cmake")
function(kit_objects lib out)
  tavix_nm_lines("${lib}" syms --print-size)
  set(objects "")
  foreach(line IN LISTS syms)
    # "<address> <size> <kind> <name>" for writable data, BSS and unique or
    # weak objects of the kit's own namespace; the size tells a copy from an
    # unrelated object that happens to have the same name. Constants and the
    # standard library's dispatch tables carry no state and may repeat.
    if(line MATCHES "^[0-9a-f]+ ([0-9a-f]+) [bBdDuV] ((guard variable for )?tavixsdk::.*)$")
      list(APPEND objects "${CMAKE_MATCH_2} [${CMAKE_MATCH_1}]")
    endif()
  endforeach()
  set(${out} "${objects}" PARENT_SCOPE)
endfunction()

kit_objects("${CORE}" core)
list(LENGTH core n_core)
if(n_core EQUAL 0)
  message(FATAL_ERROR "no static storage of the kit found in ${CORE}: the check would pass vacuously")
endif()
string(REPLACE "," ";" LAYERS "${LAYERS}")
set(failed "")
foreach(layer IN LISTS LAYERS)
  kit_objects("${layer}" mine)
  set(copies "")
  foreach(name IN LISTS mine)
    if(name IN_LIST core)
      list(APPEND copies "${name}")
    endif()
  endforeach()
  if(copies)
    list(JOIN copies "\n  " text)
    string(APPEND failed "${layer} defines again what ${CORE} holds:\n  ${text}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "${n_core} static objects of the core; no layer copies any of them")
