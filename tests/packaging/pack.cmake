# Packs the build tree afresh into OUT (cmake -DCPACK=... -DCONFIG=... -DOUT=... -P pack.cmake);
# the packaging tests read what it leaves there.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}")
endif()
file(REMOVE_RECURSE ${OUT}/_CPack_Packages)
