# The product's web domain, fixed when the tree is configured: the meeting
# reminder polls it, the main menu opens its pages.
set(TAMSEL_WEB_DOMAIN "tamsel.velmora.com" CACHE STRING "The product's web domain")

# add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [SERIAL] [SERIAL_TESTS filter])
# One GoogleTest executable, registered test by test with CTest. The time
# limit (300 s unless given) only ends a hang: a sanitized test on a loaded
# machine may run many times slower than on an idle one, and a suite whose
# tests drive a sanitized program over large inputs gives a longer one.
# SERIAL runs each of its tests with no other test beside it: for scaling
# checks, where the other tests' load slows a large input's working set more
# than a small one's and so skews the very ratio they compare. SERIAL_TESTS
# does so only for the tests its GoogleTest filter names: for a test that
# loads the machine for minutes, so that its neighbours' own waits on events
# are not starved beside it.
function(add_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT;SERIAL_TESTS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set(_serial)
  if(T_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  if(T_SERIAL_TESTS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_SERIAL_TESTS}"
                         PROPERTIES TIMEOUT ${T_TIMEOUT} ${_serial})
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_SERIAL_TESTS}"
                         PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${_serial})
  endif()
endfunction()

# tamsel_node_test(NAME name SCRIPT file.mjs [TIMEOUT seconds] ENVIRONMENT VAR=value...)
# A node:test suite, run by CTest; under the sanitizers node preloads their
# runtime and reads the same options as every other test. The time limit
# (300 s unless given) only ends a hang, as above.
function(tamsel_node_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ENVIRONMENT" ${ARGN})
  find_program(NODE_EXECUTABLE node REQUIRED)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${NODE_EXECUTABLE} --test ${T_SCRIPT})
  set(_env ${T_ENVIRONMENT})
  if(TAMSEL_SANITIZE)
    # intercept_tls_get_addr=0: this toolchain's leak checker records each
    # dynamic TLS block that __tls_get_addr hands out, and takes a block that
    # starts 16 bytes into a page for the older C library's layout, reading a
    # "header" before it. Here such a block is a plain malloc'd one, so that
    # header is whatever lies there: the checker then scans a made-up range
    # (0x4a58 to 0x3000005b5a, say) and its tracer dies on SIGSEGV at exit,
    # failing a suite whose tests all passed. Where a block lands depends on
    # the heap's layout, so one clone fails every time and another never.
    # The blocks are heap chunks that the thread's own TLS reaches, so the
    # check still sees what they point to without the interception. Only node
    # loads our libraries with dlopen; the other programs keep the default.
    list(APPEND _env "LD_PRELOAD=${TAMSEL_ASAN_RUNTIME}:${TAMSEL_UBSAN_RUNTIME}"
         "ASAN_OPTIONS=${TAMSEL_ASAN_OPTIONS}:intercept_tls_get_addr=0" "UBSAN_OPTIONS=${TAMSEL_UBSAN_OPTIONS}"
         "LSAN_OPTIONS=suppressions=${TAMSEL_LSAN_SUPPRESSIONS_FILE}:print_suppressions=0")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${T_TIMEOUT})
  # A suite given a longer limit runs for minutes: started first, it ends
  # beside the others instead of after them.
  if(T_TIMEOUT GREATER 300)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_TIMEOUT})
  endif()
endfunction()

# tamsel_node_addon(target source...)
# A Node-API addon: a shared object named so that node's require takes it
# (<target>.node), linked so that the loader never unloads it. Node unloads
# an addon once the last environment that loaded it ends (a Worker's, say),
# yet what the addon left with the process outlives that environment: blocks
# on the main queue, work on the shared pool, timers, observers, threads of
# its own, all calling into its code. Mapped for the process's life, that
# code is there whenever they run, as are the libraries it links.
function(tamsel_node_addon target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".node")
  target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
endfunction()

# tamsel_lid_helper_node_test(NAME name SCRIPT file.mjs [TIMEOUT seconds] ENVIRONMENT VAR=value...)
# A node:test suite that starts the stay-awake daemon's test build: the
# daemon, its tool, the test client, the signing tool and the test anchor
# are in its environment, and TAMSEL_TEST_BUILD says whether that anchor is
# trusted (1) or not (0).
function(tamsel_lid_helper_node_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(_timeout)
  if(T_TIMEOUT)
    set(_timeout TIMEOUT ${T_TIMEOUT})
  endif()
  tamsel_node_test(NAME ${T_NAME} SCRIPT ${T_SCRIPT} ${_timeout}
    ENVIRONMENT ${T_ENVIRONMENT} "LIDHELPER_DAEMON=$<TARGET_FILE:TamselLidHelper-test>"
                "PMSET_TOOL=$<TARGET_FILE:tamsel-pmset-test>" "LIDHELPER_CLIENT=$<TARGET_FILE:lidhelper-test-client>"
                "TAMSEL_CODESIGN=$<TARGET_FILE:tamsel-codesign>"
                "TAMSEL_TEST_BUILD=$<IF:$<BOOL:${TAMSEL_TEST_BUILD}>,1,0>"
                "TEST_ANCHOR_IDENTITY=${CMAKE_SOURCE_DIR}/platform/security/testdata/test-anchor.json")
endfunction()

# tamsel_static_runtime(target [STATIC_ARCHIVES lib...])
# For a program started once per sandboxed command: in the optimised build it
# is linked wholly static (a static PIE, so its addresses are still random):
# the C library, the C++ runtime, fmt (common_static_fmt) and the named
# archives (found as lib<name>.a) are linked in, and the shared libraries that
# imported targets still name are left off the link line (cmake/static-link).
# Starting it then maps, loads and relocates no shared library, and a child it
# forks never resolves a symbol lazily. The sanitizer build keeps everything
# shared, as its runtime requires.
function(tamsel_static_runtime target)
  cmake_parse_arguments(S "" "" "STATIC_ARCHIVES" ${ARGN})
  if(TAMSEL_SANITIZE)
    return()
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:common_static_fmt>)
  set(_options -static-pie)
  foreach(_name IN LISTS S_STATIC_ARCHIVES)
    find_library(_archive_${_name} NAMES lib${_name}.a REQUIRED)
    # Ahead of every object, so whole: an archive is searched only for what
    # the objects before it still need.
    list(APPEND _options "LINKER:--whole-archive,${_archive_${_name}},--no-whole-archive")
  endforeach()
  target_link_options(${target} PRIVATE ${_options})
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK ${CMAKE_SOURCE_DIR}/cmake/static-link)
endfunction()

# Test builds (the sanitizer build by default) carry what only tests may use:
# the process-information hooks set from a test's environment, and the test
# code-signing anchor in place of the release one.
option(TAMSEL_TEST_BUILD "Build with test hooks and the test signing anchor" ${TAMSEL_SANITIZE})

# The npm packages of package-lock.json (node-addon-api, the Tabler line
# icons), installed by scripts/bootstrap; a tree configured without it gets
# them now.
set(NODE_ADDON_API_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api)
set(TABLER_ICONS_DIR ${CMAKE_SOURCE_DIR}/node_modules/@tabler/icons/icons)
if(NOT EXISTS ${TABLER_ICONS_DIR} OR NOT EXISTS ${NODE_ADDON_API_DIR}/napi.h)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  message(STATUS "Installing the npm packages of package-lock.json (npm ci)")
  execute_process(COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(NOT EXISTS ${TABLER_ICONS_DIR} OR NOT EXISTS ${NODE_ADDON_API_DIR}/napi.h)
  message(FATAL_ERROR "node_modules is incomplete: run scripts/bootstrap (npm ci) first")
endif()

# tamsel_render_icons(OUTPUT file.cpp TABLE table.def [OWN_DIR dir] [OWN_ARTWORK svg...]
#                     HEADER h NAMESPACE ns TYPE type LOOKUP function)
# Renders an icon table's artwork (Tabler line icons, or our own drawings in
# OWN_DIR) to PNGs at 1×, 2× and 3× and compiles them in as byte arrays.
function(tamsel_render_icons)
  cmake_parse_arguments(I "" "OUTPUT;TABLE;OWN_DIR;HEADER;NAMESPACE;TYPE;LOOKUP" "OWN_ARTWORK" ${ARGN})
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(NODE_EXECUTABLE node REQUIRED)
  if(NOT I_OWN_DIR)
    set(I_OWN_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_custom_command(
    OUTPUT ${I_OUTPUT}
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/render-icons.mjs ${I_TABLE} ${TABLER_ICONS_DIR} ${I_OWN_DIR}
            ${I_OUTPUT} ${I_HEADER} ${I_NAMESPACE} ${I_TYPE} ${I_LOOKUP}
    DEPENDS ${I_TABLE} ${CMAKE_SOURCE_DIR}/cmake/render-icons.mjs ${I_OWN_ARTWORK} ${CMAKE_SOURCE_DIR}/package-lock.json
    COMMENT "Rendering the artwork of ${I_TABLE}"
    VERBATIM)
endfunction()
