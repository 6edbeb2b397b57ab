// main.cc - quarnhost's entry point.
#include "sandbox_internal.h"

int main(int argc, char **argv) { return quarnhost_main(argc, argv); }
