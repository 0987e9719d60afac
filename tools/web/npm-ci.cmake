# Installs the pinned browser libraries and tools into node_modules/ when package-lock.json
# changed since the last install (or node_modules is incomplete), then refreshes the stamp.
#
#   cmake -DSOURCE_DIR=<repo> -DNPM=<npm> -P tools/web/npm-ci.cmake
#
# The stamp, node_modules/.tarn-lock-stamp, is a copy of the lock file the tree was
# installed from (scripts/install-deps keeps the same stamp), so an unchanged lock never
# reaches the network again; its time stamp is what the build's rules depend on.
cmake_minimum_required(VERSION 3.25)

set(lock "${SOURCE_DIR}/package-lock.json")
set(stamp "${SOURCE_DIR}/node_modules/.tarn-lock-stamp")
set(esbuild "${SOURCE_DIR}/node_modules/.bin/esbuild")

set(current FALSE)
if(EXISTS "${stamp}" AND EXISTS "${esbuild}")
  file(SHA256 "${lock}" lock_sum)
  file(SHA256 "${stamp}" stamp_sum)
  if(lock_sum STREQUAL stamp_sum)
    set(current TRUE)
  endif()
endif()

if(NOT current)
  message(STATUS "Installing browser libraries (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result}); run scripts/install-deps")
  endif()
  file(COPY_FILE "${lock}" "${stamp}")
endif()
file(TOUCH "${stamp}")
