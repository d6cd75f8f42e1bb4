# Makes the Debian package of the build (CPack), unpacks it into a scratch
# root with dpkg -x, checks what it holds, and builds and runs consumers
# against it: with find_package(vmheap 0.2) and with pkg-config, each
# reading its log back with the package's own vmheap-log.
#   cmake -DBUILD=<build> -DWORK=<dir> -DSOURCE=<tests/install> -DREADME=<README.md>
#         -DVERSION=<x.y.z> -DLIBDIR=<lib/...> -DCC=<cc> -DSTATIC=<ON|OFF> -P check_deb.cmake
file(REMOVE_RECURSE ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)
write_readme_example(${README} ${WORK}/readme_example.c)

execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -G DEB -B ${WORK}/packages
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB deb ${WORK}/packages/vmheap_${VERSION}_*.deb)
if(NOT rc EQUAL 0 OR NOT deb)
  message(FATAL_ERROR "cpack made no package\n${out}${err}")
endif()
set(root ${WORK}/root)
execute_process(COMMAND dpkg -x ${deb} ${root} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg -x failed on ${deb}")
endif()

set(lib ${root}/usr/${LIBDIR})
set(held
  ${lib}/libvmheap.so.0 ${lib}/liblogsink.so.0 ${lib}/libvmheap.so ${lib}/liblogsink.so
  ${lib}/cmake/vmheap/vmheapConfig.cmake ${lib}/cmake/vmheap/vmheapConfigVersion.cmake ${lib}/pkgconfig/vmheap.pc
  ${root}/usr/include/vmheap.h ${root}/usr/include/vmheap_c.h ${root}/usr/include/vmheap_types.h
  ${root}/usr/include/vmheap_version.h ${root}/usr/include/logsink.h ${root}/usr/bin/vmheap-log)
if(STATIC)
  list(APPEND held ${lib}/libvmheap.a ${lib}/liblogsink.a)
endif()
foreach(file ${held})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "the package holds no ${file}")
  endif()
endforeach()
# In /usr the sink is found where the system looks: no $ORIGIN search path.
foreach(library libvmheap.so.0 liblogsink.so.0)
  execute_process(COMMAND objdump -p ${lib}/${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dynamic MATCHES "(RUNPATH|RPATH) ")
    message(FATAL_ERROR "${library} in the package has a search path:\n${dynamic}")
  endif()
endforeach()

# The scratch root stands in for the system's folders.
set(ENV{LD_LIBRARY_PATH} ${lib})
set(TOOL ${root}/usr/bin/vmheap-log)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${root}/usr
                        -DREADME_EXAMPLE=${WORK}/readme_example.c
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap 0.2) did not find the package\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the package's consumers did not build\n${out}")
endif()
run_consumer(deb-cmake-cxx ${WORK}/consumer/consumer cxx)
run_consumer(deb-cmake-c ${WORK}/consumer/readme_c c)
if(STATIC)
  run_consumer(deb-cmake-c-static ${WORK}/consumer/readme_c_static c)
endif()

set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vmheap OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "-I([^ ]+)" _ "${flags}")
file(REAL_PATH "${CMAKE_MATCH_1}" include_dir)
if(NOT rc EQUAL 0 OR NOT include_dir STREQUAL "${root}/usr/include")
  message(FATAL_ERROR "pkg-config does not place the package in its root: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${WORK}/readme_example.c ${flags}
                        -o ${WORK}/pc-readme
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example did not build against the package\n${err}")
endif()
run_consumer(deb-pc-c ${WORK}/pc-readme c)
