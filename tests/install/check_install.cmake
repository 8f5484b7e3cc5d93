# Installs the build into a fresh prefix, runs the installed program, and builds and runs a consumer of the installed package.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<this folder>
#              -DCXX_COMPILER=<compiler> -DCXX_FLAGS=<the build's flags> -DEXPECTED=<binary32-10000.txt> -P check_install.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "${what} failed (${result}):\n${output}${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

run_checked("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(installed
    bin/collision_sweep
    share/man/man1/collision_sweep.1
    include/collision/sweep.hpp
    include/collision/number_format.hpp)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

file(READ "${EXPECTED}" expected)

run_checked("the installed collision_sweep" "${prefix}/bin/collision_sweep" --limit 10000)
if(NOT output STREQUAL expected OR NOT errors STREQUAL "")
  message(FATAL_ERROR "the installed collision_sweep --limit 10000 wrote:\n${output}\nand on standard error:\n${errors}")
endif()

run_checked("configuring the consumer" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/consumer" -B "${WORK_DIR}/consumer"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Release)
run_checked("building the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")
run_checked("the consumer" "${WORK_DIR}/consumer/consumer")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the consumer wrote:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
