# Installs the built library into a scratch prefix (not the configured one),
# then builds and runs the consumer against it, once through find_package and
# once through pkg-config with nothing but PKG_CONFIG_PATH to guide it, and
# starts the installed zelk with no library path set.
file(REMOVE_RECURSE ${ZELK_WORK_DIR})
set(prefix ${ZELK_WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${ZELK_BINARY_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${ZELK_CONSUMER_DIR} -B ${ZELK_WORK_DIR}/build
                        -G ${CMAKE_GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${ZELK_WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer build failed")
endif()
execute_process(COMMAND ${ZELK_WORK_DIR}/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer run failed")
endif()

# pkg-config
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pcdir LIST_DIRECTORIES true ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pcdir}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs zelkparser
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "pkg-config does not find zelkparser")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND c++ -std=c++17 ${ZELK_CONSUMER_DIR}/main.cpp ${flags}
                          -o ${ZELK_WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "consumer build through pkg-config failed")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir zelkparser
                  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(libdir "${libdir}" REALPATH)
  get_filename_component(pc_lib "${pcdir}/.." REALPATH)
  if(NOT libdir STREQUAL pc_lib)
    message(FATAL_ERROR "pkg-config gives libdir ${libdir}, the library is in ${pc_lib}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}"
                          ${ZELK_WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "consumer built through pkg-config failed to run")
  endif()
endif()

# The installed tool, when the build has one.
if(EXISTS ${prefix}/bin/zelk)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/zelk --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "the installed zelk does not start: ${err}")
  endif()
endif()
file(REMOVE_RECURSE ${ZELK_WORK_DIR})
