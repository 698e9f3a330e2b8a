# Installs the build BUILD into a fresh prefix under WORK, then builds the
# examples against the installed package (find_package(rwc): the C and the C++
# one; the compiler with the flags of rwc.pc: the C one) and runs them.
# Run as: cmake -DBUILD=... -DSOURCE=... -DWORK=... -DCC=... -DLIBDIR=lib [-DFLAGS=...]
# [-DC_LINK_FLAGS=...] -P this (C_LINK_FLAGS: extra flags of the C compiler's
# own link, with rwc.pc's flags).
foreach(var BUILD SOURCE WORK CC LIBDIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(path include/rwc/rwc.h include/rwc/codec.h include/rwc/image/image.h ${LIBDIR}/librwc.a
             ${LIBDIR}/librwc_decoder.a ${LIBDIR}/cmake/rwc/rwcConfig.cmake ${LIBDIR}/pkgconfig/rwc.pc bin/rwc bin/unrwc)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# The CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE}/examples -B ${WORK}/example -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/example)
run(${WORK}/example/rwc_example)
run(${WORK}/example/rwc_example_cpp)

# pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs rwc OUTPUT_VARIABLE flags RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know rwc")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(extra UNIX_COMMAND "${FLAGS}")
  separate_arguments(link UNIX_COMMAND "${C_LINK_FLAGS}")
  run(${CC} -std=c99 -Wall -Wextra -pedantic ${extra} ${link} ${SOURCE}/examples/rwc_example.c -o ${WORK}/rwc_example_pc
      ${flags})
  run(${WORK}/rwc_example_pc)
else()
  message(STATUS "pkg-config not found: the rwc.pc build is skipped")
endif()
