// The sanitizer build's one LeakSanitizer suppression, linked into every
// program of that build that runs the emulator.
//
// The emulator library loses 32 bytes of its own in each engine (taken at
// the engine's first memory map, never given back by uc_close).  Its report
// names frames of the library only: the library has no frame pointers, so
// the unwinder stops at its first frame.  A leak of simpc's own (an engine
// or a machine never closed) is allocated in simpc's frames and is still
// reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
// Quiet about it: the tests read simpc's standard error.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
