// Leaks the leak checker reports in system libraries that the tests cannot free: fontconfig keeps
// its configuration for the life of the process once Qt has loaded a font. Linked into every test
// executable, and read by the leak checker only in sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
