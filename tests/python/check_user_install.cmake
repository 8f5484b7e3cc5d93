# Installs the build into a fresh home's ~/.local and imports the package there from the
# interpreter it was built for, with no PYTHONPATH: the install must put it where that
# interpreter looks (its user site), and the package found must be the installed one.
# Usage: cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DPYTHON=<interpreter>
#              -DEXPECTED=<binary32-10000.txt> -P check_user_install.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(home "${WORK_DIR}/home")
set(prefix "${home}/.local")
file(MAKE_DIRECTORY "${home}")

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
    WORKING_DIRECTORY "${WORK_DIR}")
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "${what} failed (${result}):\n${output}${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# A virtual environment's interpreter reads no user site: nothing to check there.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}" "${PYTHON}" -c "import site; print(site.ENABLE_USER_SITE)"
  OUTPUT_VARIABLE user_site OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT user_site STREQUAL "True")
  message("skipped: ${PYTHON} reads no user site")
  return()
endif()

run_checked("cmake --install" "${CMAKE_COMMAND}" -E env "HOME=${home}" --unset=PYTHONPATH
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run_checked("importing the installed package" "${CMAKE_COMMAND}" -E env "HOME=${home}" --unset=PYTHONPATH
  "${PYTHON}" -c "
import sys, collision_sweep as cs
print(cs.__file__)
run = cs.sweep(limit=10000)
for k, i, j in zip(run.k, run.i, run.j):
    print(k, i, j)
")
string(FIND "${output}" "\n" first_end)
string(SUBSTRING "${output}" 0 ${first_end} imported_from)
math(EXPR lines_start "${first_end} + 1")
string(SUBSTRING "${output}" ${lines_start} -1 lines)
file(REAL_PATH "${prefix}" real_prefix)
string(FIND "${imported_from}" "${real_prefix}/" under_prefix)
if(NOT under_prefix EQUAL 0)
  message(FATAL_ERROR "collision_sweep was imported from ${imported_from}, not from under ${real_prefix}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT lines STREQUAL expected)
  message(FATAL_ERROR "the installed package's lines at 10000:\n${lines}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
