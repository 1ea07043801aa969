/*
 * Hands the command line to qx::app::Main and returns its result as the exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return qx::app::Main(argc, argv); }
