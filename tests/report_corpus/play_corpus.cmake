# Plays one scenario of the corpus three ways and compares the digests of what it printed with
# the checked-in ones.
#   cmake -DFERROSIM=... -DGEN_SCENARIO=... -DSOURCE=<file | builtin | generated:FAMILY:SIZE>
#         -DNAME=... -DOUT=<folder for the outputs> -DDIGESTS=<folder of NAME.txt> -P play_corpus.cmake
# With FERRO_UPDATE_DIGESTS=1 in the environment, the digests are written instead of compared.
set(prefix ${OUT}/${NAME})
if(SOURCE STREQUAL "builtin")
  set(scenario "")
elseif(SOURCE MATCHES "^generated:([a-z]+):([0-9]+)$")
  set(scenario ${prefix}.yaml)
  execute_process(COMMAND ${GEN_SCENARIO} ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} OUTPUT_FILE ${scenario}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gen_scenario ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ended with ${status}")
  endif()
else()
  set(scenario ${SOURCE})
endif()

# Each way: its name, then ferrosim's arguments after the scenario. The report goes to a file,
# the timeline to standard output; both are digested.
set(ways irps json quiet)
set(args_irps --irps --json ${prefix}.irps.json)
set(args_json --json ${prefix}.json.json)
set(args_quiet --quiet)
set(digests "")
foreach(way IN LISTS ways)
  file(REMOVE ${prefix}.${way}.json)
  execute_process(COMMAND ${FERROSIM} run ${scenario} ${args_${way}}
                  OUTPUT_FILE ${prefix}.${way}.txt ERROR_FILE ${prefix}.${way}.err
                  RESULT_VARIABLE status)
  # A bug check ends a run with 1 and is still a whole report; anything else is a failure.
  if(NOT status EQUAL 0 AND NOT status EQUAL 1)
    message(FATAL_ERROR "ferrosim run ${SOURCE} ${args_${way}} ended with ${status}; see ${prefix}.${way}.err")
  endif()
  foreach(kind IN ITEMS json txt err)
    if(EXISTS ${prefix}.${way}.${kind})
      file(SHA256 ${prefix}.${way}.${kind} digest)
      string(APPEND digests "${way}.${kind} ${digest}\n")
    endif()
  endforeach()
endforeach()

set(checked_in ${DIGESTS}/${NAME}.txt)
if("$ENV{FERRO_UPDATE_DIGESTS}")
  file(WRITE ${checked_in} "${digests}")
  return()
endif()
if(NOT EXISTS ${checked_in})
  message(FATAL_ERROR "no digests for ${NAME} (${checked_in}); see tests/report_corpus/README.md")
endif()
file(READ ${checked_in} expected)
if(NOT expected STREQUAL digests)
  file(WRITE ${prefix}.digests "${digests}")
  message(FATAL_ERROR "what ${SOURCE} prints changed: compare ${checked_in} with ${prefix}.digests; "
                      "the outputs are ${prefix}.*. If the change is meant, take new digests "
                      "(tests/report_corpus/README.md).")
endif()
