# Installs the build into a fresh prefix, then builds and runs consumers:
# with find_package(vmheap 0.2), a C++ program, the README's C example and
# (with STATIC) that example linked against the static libraries; with
# pkg-config, the C++ program and the C example, compiled by hand with
# -std=c11 -Wall -Wextra -Wpedantic -Werror. Each program runs in a
# directory of its own; the C example's log must be a whole one (start-up
# line first, shut-down line last) and, with TOOL, pass `vmheap-log check`.
#
# For a cross build: TOOLCHAIN is passed on to the consumer's build, which
# finds the package through CMAKE_PREFIX_PATH as a native one does, and the
# programs (ending in SUFFIX) run through EMULATOR. On Windows they find the
# installed DLLs in the prefix's bin and the compiler's runtime DLLs (which
# the pkg-config consumer links) in the compiler's folders, through
# WINEPATH; a third consumer links statically, given the import libraries
# as files.
file(REMOVE_RECURSE ${WORK})
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(EMULATOR)
  set(dll_dirs ${WORK}/prefix/bin)
  foreach(runtime libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CXX} -print-file-name=${runtime} OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(found ${found} DIRECTORY)
    list(APPEND dll_dirs ${found})
  endforeach()
  set(winepath "")
  foreach(dir ${dll_dirs})
    string(REPLACE "/" "\\" dir "Z:${dir}")
    string(APPEND winepath "${dir};")
  endforeach()
  set(ENV{WINEPATH} "${winepath}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)
write_readme_example(${README} ${WORK}/readme_example.c)
# The cross build's vmheap-log runs through the emulator too.
if(EMULATOR AND TOOL)
  set(TOOL ${EMULATOR} ${TOOL})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G Ninja ${toolchain}
                        -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_CXX_FLAGS=${FLAGS} -DCMAKE_C_FLAGS=${CFLAGS}
                        -DREADME_EXAMPLE=${WORK}/readme_example.c
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap 0.2) consumer did not configure\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap 0.2) consumers did not build\n${out}")
endif()
run_consumer(cmake-cxx ${WORK}/consumer/consumer${SUFFIX} cxx)
run_consumer(cmake-c ${WORK}/consumer/readme_c${SUFFIX} c)
if(STATIC)
  if(NOT EXISTS ${WORK}/consumer/readme_c_static${SUFFIX})
    message(FATAL_ERROR "the package offers no vmheap::vmheap_static")
  endif()
  run_consumer(cmake-c-static ${WORK}/consumer/readme_c_static${SUFFIX} c)
endif()

file(GLOB pc ${WORK}/prefix/lib*/pkgconfig/vmheap.pc ${WORK}/prefix/lib/*/pkgconfig/vmheap.pc)
if(NOT pc)
  message(FATAL_ERROR "no vmheap.pc installed")
endif()
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
execute_process(COMMAND pkg-config --cflags --libs vmheap OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know vmheap")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
separate_arguments(cextra UNIX_COMMAND "${CFLAGS}")
execute_process(COMMAND ${CXX} ${extra} ${SOURCE}/consumer.cpp ${flags} -o ${WORK}/pc-consumer${SUFFIX}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer did not build")
endif()
execute_process(COMMAND ${CC} ${cextra} -std=c11 -Wall -Wextra -Wpedantic -Werror ${WORK}/readme_example.c ${flags}
                        -o ${WORK}/pc-readme${SUFFIX}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example did not build with pkg-config\n${err}")
endif()
string(REGEX MATCH "-L([^ ;]+)" _ "${flags}")
set(ENV{LD_LIBRARY_PATH} ${CMAKE_MATCH_1})
run_consumer(pc-cxx ${WORK}/pc-consumer${SUFFIX} cxx)
run_consumer(pc-c ${WORK}/pc-readme${SUFFIX} c)
if(STATIC)
  # A wholly static program from the flags pkg-config gives a static link.
  execute_process(COMMAND pkg-config --static --libs vmheap OUTPUT_VARIABLE static_flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(static_flags UNIX_COMMAND "${static_flags}")
  execute_process(COMMAND ${CC} ${cextra} -std=c11 -Wall -Wextra -Wpedantic -Werror -static
                          ${WORK}/readme_example.c -I${WORK}/prefix/include ${static_flags} -o ${WORK}/pc-readme-static
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's C example did not link statically with pkg-config --static\n${err}")
  endif()
  run_consumer(pc-c-static ${WORK}/pc-readme-static c)
endif()

if(EMULATOR)
  execute_process(COMMAND ${CXX} ${extra} -static ${SOURCE}/consumer.cpp -I${WORK}/prefix/include
                          ${WORK}/prefix/lib/libvmheap.dll.a ${WORK}/prefix/lib/liblogsink.dll.a
                          -o ${WORK}/static-consumer${SUFFIX}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the static consumer did not link with the import libraries as files")
  endif()
  execute_process(COMMAND ${EMULATOR} ${WORK}/static-consumer${SUFFIX} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the static consumer answered ${rc}")
  endif()
endif()
