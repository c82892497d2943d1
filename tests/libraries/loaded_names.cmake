# What the checks of loaded libraries share.
#
# tavix_ldd_names(<file> <out>): the file names of what the loader maps for
# <file> at start, as ldd lists them (LDD), one item each. Fails the check
# when ldd fails.
function(tavix_ldd_names file out)
  execute_process(COMMAND "${LDD}" "${file}" OUTPUT_VARIABLE closure RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${file}")
  endif()
  string(REGEX MATCHALL "(^|\n)[ \t]*[^ \t\n]+" lines "${closure}")
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    get_filename_component(name "${line}" NAME)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# tavix_names_matching(<out> <regex> <name>...): the names that match, each
# once.
function(tavix_names_matching out regex)
  set(found "")
  foreach(name IN LISTS ARGN)
    if(name MATCHES "${regex}")
      list(APPEND found "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
