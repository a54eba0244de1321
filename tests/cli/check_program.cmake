# Runs PROGRAM --version and --help: both end with status 0; --version prints
# "NAME VERSION", --help a usage text that names the program. EMULATOR (its
# words joined by "|") runs a cross-built program; its console's CR LF line
# ends count as LF. With REFERENCE (the same program built for this machine),
# --help must print exactly what the reference prints.
string(REPLACE "|" ";" emulator "${EMULATOR}")
foreach(arg --version --help)
  execute_process(COMMAND ${emulator} ${PROGRAM} ${arg} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  string(REPLACE "\r\n" "\n" out "${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} ${arg} ended with ${rc}\n${out}${err}")
  endif()
  if(arg STREQUAL "--version" AND NOT out STREQUAL "${NAME} ${VERSION}\n")
    message(FATAL_ERROR "${NAME} --version printed \"${out}\", expected \"${NAME} ${VERSION}\"")
  endif()
  if(arg STREQUAL "--help" AND NOT out MATCHES "${NAME}")
    message(FATAL_ERROR "${NAME} --help does not name the program:\n${out}")
  endif()
  if(arg STREQUAL "--help" AND REFERENCE)
    if(NOT EXISTS "${REFERENCE}")
      message("SKIP: no reference program at ${REFERENCE}")
      return()
    endif()
    execute_process(COMMAND ${REFERENCE} --help RESULT_VARIABLE ref_rc OUTPUT_VARIABLE ref_out TIMEOUT 60)
    # The program file's name in the usage line is the only allowed difference.
    string(REGEX REPLACE "([^ \n/\\\\]*[/\\\\])*${NAME}(\\.exe)?" "${NAME}" out "${out}")
    string(REGEX REPLACE "([^ \n/\\\\]*[/\\\\])*${NAME}" "${NAME}" ref_out "${ref_out}")
    if(NOT out STREQUAL ref_out)
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.help.here "${out}")
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.help.reference "${ref_out}")
      message(FATAL_ERROR "${NAME} --help differs from ${REFERENCE} --help: compare "
                          "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.help.here with .help.reference")
    endif()
  endif()
endforeach()
