#include "cli/dispatch.h"

int main(int argc, char** argv) { return wm::cli::Dispatch(argc, argv); }
