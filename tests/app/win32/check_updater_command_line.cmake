# quivo-updater.exe is a window program with no console of its own: --version
# and --help must still reach the standard output it was started with, and
# --demo, which the Windows build leaves out, must be refused as a usage error.
function(run_updater)
  execute_process(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(rc "${rc}" PARENT_SCOPE)
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run_updater(--version)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "quivo-updater ${VERSION}\n")
  message(FATAL_ERROR "--version: status ${rc}, printed \"${out}\" (expected \"quivo-updater ${VERSION}\")\n${err}")
endif()

run_updater(--help)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: quivo-updater.exe" OR NOT out MATCHES "not part of the Windows build"
   OR NOT out MATCHES "QUIVO_AUTH_PASSWORD" OR NOT out MATCHES "QUIVO_LISTEN_PORT")
  message(FATAL_ERROR "--help: status ${rc}, printed:\n${out}\n${err}")
endif()
if(out MATCHES "\n  --demo")
  message(FATAL_ERROR "--help offers --demo, which this build does not have:\n${out}")
endif()

foreach(bad --demo --no-such-option -platform)
  run_updater(${bad})
  if(NOT rc EQUAL 64 OR NOT err MATCHES "quivo-updater: " OR NOT err MATCHES "Usage:" OR NOT out STREQUAL "")
    message(FATAL_ERROR "${bad}: status ${rc} (expected 64), standard error:\n${err}\nstandard output:\n${out}")
  endif()
  if(bad STREQUAL "--demo" AND NOT err MATCHES "--demo is not part of the Windows build")
    message(FATAL_ERROR "--demo is refused without saying why:\n${err}")
  endif()
endforeach()
if(NOT err MATCHES "unknown argument: -platform")
  message(FATAL_ERROR "-platform is not named as unknown:\n${err}")
endif()
