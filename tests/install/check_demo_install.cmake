# `cmake --install` after `make demo`, as the README has a new user run
# them: a fresh build tree configured as the Makefile's configure-x64 does,
# only the targets its demo rule builds, then the install into a fresh
# prefix, which must succeed and hold the libraries, static ones included.
# (Without the tests, benchmarks and link-time optimisation, which change
# what is built, not what is installed.)
#   cmake -DSOURCE=<project> -DWORK=<dir> -DLIBDIR=<lib/...> -P check_demo_install.cmake
file(REMOVE_RECURSE ${WORK})
file(READ ${SOURCE}/Makefile makefile)
if(NOT makefile MATCHES "\ndemo:[^\n]*\n\tcmake --build \\$\\(BUILD\\)/x64 -j \\$\\(JOBS\\) --target ([^\n]+)\n")
  message(FATAL_ERROR "the Makefile's demo rule builds no list of targets")
endif()
separate_arguments(targets UNIX_COMMAND "${CMAKE_MATCH_1}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        -DVMHEAP_STATIC=ON -DVMHEAP_TESTS=OFF -DVMHEAP_BENCH=OFF -DVMHEAP_LTO=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build -j 2 --target ${targets}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo's targets (${targets}) did not build\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/prefix
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install after the demo's targets failed\n${out}${err}")
endif()
foreach(file ${LIBDIR}/libvmheap.so.0 ${LIBDIR}/libvmheap-malloc.so.0 ${LIBDIR}/libvmheap.a ${LIBDIR}/liblogsink.a bin/vmheap-log
             share/man/man1/vmheap-log.1.gz include/vmheap.h ${LIBDIR}/pkgconfig/vmheap.pc)
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(FATAL_ERROR "cmake --install after the demo's targets installed no ${file}")
  endif()
endforeach()
