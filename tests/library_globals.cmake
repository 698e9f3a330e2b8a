# Fails when a codec library LIBRARY holds writable data: every object of the
# codec is a constant or belongs to one call. The tables below are constants
# built on first use (their storage is writable only until then).
# Run as: cmake -DNM=nm -DLIBRARY=path -P this.
cmake_policy(SET CMP0057 NEW)
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "NM and LIBRARY must be set")
endif()
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${LIBRARY}")
endif()
set(constants_built_on_first_use "ModelCode(int)::codes" "(anonymous namespace)::Costs()::table")
string(REPLACE "\n" ";" lines "${symbols}")
set(found)
foreach(line ${lines})
  # Data (D, d) and zero-initialised data (B, b); guard variables of the
  # tables above go with them.
  if(line MATCHES "^[0-9a-f]+ [BbDd] (.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^guard variable for " "" name "${name}")
    if(NOT name IN_LIST constants_built_on_first_use)
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${LIBRARY} holds writable data: ${found}")
endif()
message(STATUS "${LIBRARY}: no writable data")
