/*
 * Starts the server; Main's result becomes the exit status.
 */
#include "server/cli.h"

int main(int argc, char** argv) { return wm::server::Main(argc, argv); }
