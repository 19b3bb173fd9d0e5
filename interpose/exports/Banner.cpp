// Entry point when preload is run as a program: prints the version banner on
// standard error and exits with status 2.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) void __tavo_banner_placeholder(void) {}
