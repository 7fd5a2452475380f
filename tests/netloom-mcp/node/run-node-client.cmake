# Runs the SDK client test: installs its locked npm packages into the build folder when they are
# missing or stale, then runs it. Every failure, npm being unreachable included, fails the test.
foreach(var NODE NPM DIR MCP STANDIN)
  if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
    message(FATAL_ERROR "MCP SDK client test: ${var} is missing (node and npm are required; scripts/setup installs them).")
  endif()
endforeach()

set(stamp "${DIR}/node_modules/.netloom-package-lock.json")
set(install TRUE)
if(EXISTS "${stamp}" AND EXISTS "${DIR}/node_modules/@modelcontextprotocol/sdk")
  file(SHA256 "${DIR}/package-lock.json" wanted)
  file(SHA256 "${stamp}" have)
  if(wanted STREQUAL have)
    set(install FALSE)
  endif()
endif()
if(install)
  message(STATUS "npm ci in ${DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "MCP SDK client test: npm ci failed (${rc}); is the npm registry reachable?")
  endif()
  file(COPY_FILE "${DIR}/package-lock.json" "${stamp}")
endif()

execute_process(COMMAND "${NODE}" client.test.mjs "${MCP}" "${STANDIN}"
  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "MCP SDK client test failed (${rc}).")
endif()
