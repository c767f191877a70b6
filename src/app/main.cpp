// The process entry.

#include "shell/process.h"

int main(int argc, char** argv) { return pindrel::shell::runProcess(argc, argv); }
