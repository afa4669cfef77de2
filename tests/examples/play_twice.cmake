# Plays one example twice with the IRP trace and fails unless both runs print the same report
# and the same timeline, byte for byte: nothing in them may depend on where the run happened to
# place code or data.
#   cmake -DFERROSIM=... -DEXAMPLE=... -DOUT=<prefix of the output files> -P play_twice.cmake
foreach(run IN ITEMS 1 2)
  execute_process(COMMAND ${FERROSIM} run ${EXAMPLE} --irps --json -
                  OUTPUT_FILE ${OUT}.${run}.json ERROR_FILE ${OUT}.${run}.txt
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run ${run} of ${EXAMPLE} ended with ${status}; see ${OUT}.${run}.txt")
  endif()
endforeach()
foreach(kind IN ITEMS json txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.1.${kind} ${OUT}.2.${kind}
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "two runs of ${EXAMPLE} differ: diff ${OUT}.1.${kind} ${OUT}.2.${kind}")
  endif()
endforeach()
