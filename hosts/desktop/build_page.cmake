# Build step: builds the panel page with its own tool chain into OUT, or stops with a message
# saying what is missing. Given: FRONTEND, OUT, NPM.
if(NOT EXISTS "${FRONTEND}/node_modules" OR NOT NPM)
  message(FATAL_ERROR "The panel page cannot be built: run 'npm ci' in ${FRONTEND} first "
                      "(npm and Node 20 or newer are needed).")
endif()
execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${OUT}" --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The panel page's build failed (npm run build in ${FRONTEND}).")
endif()
