# Installs the build into a fresh prefix, then builds and runs a consumer
# with find_package, and one with pkg-config.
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
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G Ninja ${toolchain}
                        -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_CXX_FLAGS=${FLAGS}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap) consumer did not configure")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap) consumer did not build")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK}/consumer/consumer${SUFFIX} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap) consumer answered ${rc}")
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
execute_process(COMMAND ${CXX} ${extra} ${SOURCE}/consumer.cpp ${flags} -o ${WORK}/pc-consumer${SUFFIX}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer did not build")
endif()
string(REGEX MATCH "-L([^ ;]+)" _ "${flags}")
set(ENV{LD_LIBRARY_PATH} ${CMAKE_MATCH_1})
execute_process(COMMAND ${EMULATOR} ${WORK}/pc-consumer${SUFFIX} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer answered ${rc}")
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
