# The programs' answers to bad arguments and named files, on every platform:
# each case runs PROGRAM with its arguments and checks the exit status and a
# pattern in the error output. The files sit in a folder with a Japanese name,
# so arguments and file names travel as UTF-8 and the files are reached by it.
#   cmake -DQUIVO=... -DSIM=... -DWORK=... [-DEMULATOR=a|b] -P check_arguments.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(dir "${WORK}/ファーム 更新")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${dir}/フォルダ.bin")
file(WRITE "${dir}/ユニット.txt" "# units\n127.0.0.1\n1.2.3\n")
file(WRITE "${dir}/空.txt" "# nothing but a comment\n")
file(WRITE "${dir}/悪い.txt" "type=D ver=105\nkind=nonsense\n")

set(failures "")
# run(NAME STATUS PATTERN PROGRAM ARG...)
function(run name status pattern program)
  execute_process(COMMAND ${emulator} ${program} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc STREQUAL "${status}")
    set(failures "${failures}\n${name}: status ${rc}, expected ${status}\n  ${err}" PARENT_SCOPE)
  elseif(NOT err MATCHES "${pattern}")
    set(failures "${failures}\n${name}: error output does not match \"${pattern}\":\n  ${err}" PARENT_SCOPE)
  endif()
endfunction()

set(w write --local 127.0.0.1)
run("unit not an address" 64 "--unit needs an IPv4 address, not \"1\\.2\\.3\"" ${QUIVO} ${w} --unit 1.2.3 --file x.bin)
run("listener port out of range" 64 "needs a port number from 1 to 65535, not \"70000\""
    ${QUIVO} ${w} --unit 127.0.0.1 --file x.bin --listen-port 70000)
run("units file line not an address" 64 "ユニット\\.txt:3: not an IPv4 address: \"1\\.2\\.3\""
    ${QUIVO} ${w} --units "${dir}/ユニット.txt" --file x.bin)
run("units file missing" 64 "--units .*ない\\.txt" ${QUIVO} ${w} --units "${dir}/ない.txt" --file x.bin)
run("image is a folder" 6 "フォルダ\\.bin is not a file that can be chosen"
    ${QUIVO} ${w} --unit 127.0.0.1 --file "${dir}/フォルダ.bin")
run("image missing" 6 "ない\\.bin is not a file that can be chosen"
    ${QUIVO} ${w} --unit 127.0.0.1 --file "${dir}/ない.bin")
run("search without its address" 64 "--local" ${QUIVO} search)
run("unknown command" 64 "" ${QUIVO} frobnicate)

run("simulated unit with an unknown word" 64 "--unit 1: " ${SIM} --unit "kind=nonsense")
run("simulated units file with a bad line" 64 "悪い\\.txt:2: " ${SIM} --file "${dir}/悪い.txt")
run("simulated units file without a unit" 64 "no unit in it" ${SIM} --file "${dir}/空.txt")
run("simulated units file missing" 64 "--file .*ない\\.txt" ${SIM} --file "${dir}/ない.txt")
run("simulated segment not a segment" 64 "not a segment: 1\\.2\\.3/40" ${SIM} --segment 1.2.3/40)

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
