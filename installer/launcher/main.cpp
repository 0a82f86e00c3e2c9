/*
 * Hands control to app_main, whose result becomes the exit status.
 */
#include "launcher/launcher.h"

int main() {
  return kestrune::app_main();
}
