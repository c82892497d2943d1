// The `relayon` console tool.

#include "tavixsdk/relayon/cli/commands.h"

int main(int argc, char** argv) { return tavixsdk::relayon::cli::main(argc, argv); }
