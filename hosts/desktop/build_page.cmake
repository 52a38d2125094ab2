# Build step: builds the panel page with its own tool chain into OUT, or stops with a message
# saying what is missing. Given: FRONTEND, OUT, NPM, CLOUD_SETTINGS (the cloud settings file),
# and MODE (optional: test, for the page with the fake cloud).
if(NOT EXISTS "${FRONTEND}/node_modules" OR NOT NPM)
  message(FATAL_ERROR "The panel page cannot be built: run 'npm ci' in ${FRONTEND} first "
                      "(npm and Node 20 or newer are needed).")
endif()
set(ENV{LINTEL_FIREBASE_CONFIG} "${CLOUD_SETTINGS}")
set(script build)
if(MODE STREQUAL "test")
  set(script build:test)
endif()
execute_process(COMMAND "${NPM}" run --silent ${script} -- --outDir "${OUT}" --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The panel page's build failed (npm run build in ${FRONTEND}).")
endif()
