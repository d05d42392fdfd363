/*
 * Initialises i18n before dispatching the arguments, whose result becomes the exit status.
 */
#include "cli/dispatch.h"
#include "core/i18n.h"

int main(int argc, char** argv) {
  wm::i18n::Init();
  return wm::cli::Dispatch(argc, argv);
}
