# Runs PROGRAM --version and --help: both end with status 0; --version prints
# "NAME VERSION", --help a usage text that names the program.
foreach(arg --version --help)
  execute_process(COMMAND ${PROGRAM} ${arg} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} ${arg} ended with ${rc}\n${out}${err}")
  endif()
  if(arg STREQUAL "--version" AND NOT out STREQUAL "${NAME} ${VERSION}\n")
    message(FATAL_ERROR "${NAME} --version printed \"${out}\", expected \"${NAME} ${VERSION}\"")
  endif()
  if(arg STREQUAL "--help" AND NOT out MATCHES "${NAME}")
    message(FATAL_ERROR "${NAME} --help does not name the program:\n${out}")
  endif()
endforeach()
