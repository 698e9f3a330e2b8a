# Fails when a codec library LIBRARY holds writable data: every object of the
# codec is a constant or belongs to one call. Relocated constants
# (.data.rel.ro: type information, dispatch tables) are not writable; the
# tables below are constants built on first use (writable only until then),
# and the standard library's own objects are its business.
# Run as: cmake -DOBJDUMP=objdump -DLIBRARY=path -P this.
cmake_policy(SET CMP0057 NEW)
if(NOT OBJDUMP OR NOT LIBRARY)
  message(FATAL_ERROR "OBJDUMP and LIBRARY must be set")
endif()
execute_process(COMMAND ${OBJDUMP} -t -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${LIBRARY}")
endif()
set(constants_built_on_first_use "ModelCode(int)::codes" "(anonymous namespace)::Costs()::table"
    "SimdTargetsOfProcessor()::targets")
string(REPLACE "\n" ";" lines "${symbols}")
set(found)
foreach(line ${lines})
  # An object in a data, zero-initialised or thread-local section:
  # "address flags O section<TAB>size name".
  if(line MATCHES " O \\.(data|bss|tdata|tbss)([^\t]*)\t[0-9a-f]+ (.*)$")
    set(section "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    set(name "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "^(\\.hidden |guard variable for )+" "" name "${name}")
    if(section MATCHES "^data\\.rel\\.ro" OR name MATCHES "^DW\\.ref\\." OR name MATCHES "^std::")
      continue()
    endif()
    if(NOT name IN_LIST constants_built_on_first_use)
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
if(found)
  message(FATAL_ERROR "${LIBRARY} holds writable data: ${found}")
endif()
message(STATUS "${LIBRARY}: no writable data")
