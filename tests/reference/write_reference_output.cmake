# Runs PROGRAM and keeps its standard output in OUTPUT; fails, leaving no OUTPUT, on a non-zero exit or any stderr.
# Usage: cmake -DPROGRAM=<path> -DOUTPUT=<path> -P write_reference_output.cmake
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${PROGRAM}"
  OUTPUT_FILE "${OUTPUT}.part"
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result STREQUAL "0")
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "${PROGRAM} failed (${result}): ${errors}")
endif()
if(NOT errors STREQUAL "")
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "${PROGRAM} wrote to standard error: ${errors}")
endif()
# Renamed only when complete, so readers never see a partial listing.
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
