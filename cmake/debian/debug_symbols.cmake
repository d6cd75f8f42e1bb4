# Run at install time, for a debug-symbols component: writes the debug
# sections of BINARY (the build tree's file, not yet stripped) to
# <prefix>/lib/debug/.build-id/NN/REST.debug, where debuggers find them by
# the build ID that the stripped, installed copy keeps.
#   set(BINARY ...) set(READELF ...) set(OBJCOPY ...) include(debug_symbols.cmake)
execute_process(COMMAND ${READELF} -n ${BINARY} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build ID: its debug symbols could not be found by it")
endif()
set(debug_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
get_filename_component(debug_dir ${debug_file} DIRECTORY)
file(MAKE_DIRECTORY ${debug_dir})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY} ${debug_file}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not write the debug symbols of ${BINARY}")
endif()
file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
