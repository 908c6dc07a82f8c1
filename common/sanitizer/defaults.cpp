// The sanitizer runtime options of every program this tree builds under
// TAMSEL_SANITIZE. They are compiled in rather than set in the environment so
// that a test's own subprocesses, the test discovery run at build time and a
// program started by hand all fail the same way on the first report.
// Options given in the environment still win.

extern "C" {

// ASan halts on its first report by default; leak checking is said
// explicitly because it is the point of the run.
const char* __asan_default_options() { return "halt_on_error=1:detect_leaks=1"; }

// Made fatal at compile time (-fno-sanitize-recover); the stack says where.
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Leaks in libraries we call, not ours: each entry names why it is one.
const char* __lsan_default_suppressions() { return ""; }

}  // extern "C"
