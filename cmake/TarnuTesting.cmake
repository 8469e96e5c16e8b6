# SPDX-License-Identifier: MIT
# What every test registration shares. Each test carries a TIMEOUT, so that
# a hang fails its test instead of the whole run; the figures are for the
# plain build, and the sanitized builds, several times slower, scale them.
if(TARNU_SANITIZE OR TARNU_TSAN)
  set(TARNU_TIMEOUT_SCALE 4)
else()
  set(TARNU_TIMEOUT_SCALE 1)
endif()

# tarnu_timeout(VAR SECONDS): VAR = SECONDS for this build.
function(tarnu_timeout var seconds)
  math(EXPR scaled "${seconds} * ${TARNU_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# The public test data (read in place, never copied into the tree).
set(TARNU_CORPUS_DIR "${PROJECT_SOURCE_DIR}/../shared/corpus" CACHE PATH
  "folder of the shared public test data (json-test-suite/)")
