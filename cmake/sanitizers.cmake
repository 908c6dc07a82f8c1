# TAMSEL_SANITIZE=ON builds the whole tree with AddressSanitizer (leak
# checking included) and UndefinedBehaviorSanitizer, as scripts/test does.
# Every report is fatal: a sanitizer finding must fail the test that met it,
# not scroll past in a log. The runtime options are compiled into every
# program (common/sanitizer/defaults.cpp.in, with the leak suppressions of
# common/sanitizer/lsan.supp); node, which is not ours, gets the
# runtime preloaded and the same options from its test environment.
option(TAMSEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TAMSEL_SANITIZE)
  # -O1 keeps the suite quick while leaving stack traces readable; line
  # tables (-g1) cost little compile time, unlike full debug information.
  set(_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_sanitize_flags} -O1 -g1)
  add_link_options(${_sanitize_flags})

  # ASan halts on its first report by default; leak checking is said
  # explicitly because it is the point of the run, and the stricter checks
  # (stack use after return: a coroutine or callback holding a reference to a
  # frame that has gone) cost the suite little. UBSan is fatal through
  # -fno-sanitize-recover; its stack says where.
  set(TAMSEL_ASAN_OPTIONS
      "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")
  set(TAMSEL_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1")
  set(TAMSEL_LSAN_SUPPRESSIONS_FILE ${CMAKE_SOURCE_DIR}/common/sanitizer/lsan.supp)
  file(READ ${TAMSEL_LSAN_SUPPRESSIONS_FILE} TAMSEL_LSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAMSEL_LSAN_SUPPRESSIONS_FILE})
  configure_file(${CMAKE_SOURCE_DIR}/common/sanitizer/defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
  add_library(tamsel_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
  link_libraries(tamsel_sanitizer_defaults)

  # node is not built with the sanitizers: its test suites preload the
  # runtime so the addons they load are checked too.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE TAMSEL_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE TAMSEL_UBSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
