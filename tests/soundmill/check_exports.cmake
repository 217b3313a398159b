# cmake -DNM=nm -DLIBRARY=lib.so -DREQUIRED=a,b [-DFORBIDDEN=regex] -P check_exports.cmake
#
# Fails unless the library's dynamic symbol table defines every REQUIRED name
# and no name that matches FORBIDDEN.
cmake_minimum_required(VERSION 3.24)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed (${_rc}): ${_err}")
endif()

# Lines are "VALUE TYPE NAME", a versioned name carries @VERSION.
string(REPLACE "\n" ";" _lines "${_out}")
set(_exported "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "([^ @]+)(@.*)?$")
    list(APPEND _exported ${CMAKE_MATCH_1})
  endif()
endforeach()

set(_failed "")
string(REPLACE "," ";" _required "${REQUIRED}")
foreach(_name IN LISTS _required)
  if(NOT _name IN_LIST _exported)
    string(APPEND _failed "  not exported: ${_name}\n")
  endif()
endforeach()
if(FORBIDDEN)
  foreach(_name IN LISTS _exported)
    if(_name MATCHES "${FORBIDDEN}")
      string(APPEND _failed "  exported but must not be: ${_name}\n")
    endif()
  endforeach()
endif()
if(_failed)
  message(FATAL_ERROR "${LIBRARY}:\n${_failed}all exported: ${_exported}")
endif()
message(STATUS "${LIBRARY}: exports as expected (${_exported})")
