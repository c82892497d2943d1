# tavix_nm_lines(<library> <out> [<nm option>...])
#
# The defined symbols of <library> as nm lists them (demangled, with the
# given options), one list item per line; semicolons inside names are
# escaped so each line stays one item. Fails the check when nm fails.
function(tavix_nm_lines lib out)
  execute_process(COMMAND "${NM}" --defined-only --demangle ${ARGN} "${lib}"
    OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REPLACE ";" "\\;" syms "${syms}")
  string(REPLACE "\n" ";" syms "${syms}")
  set(${out} "${syms}" PARENT_SCOPE)
endfunction()
