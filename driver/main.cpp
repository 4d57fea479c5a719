/*
 * Hands the arguments to pcxenc_main, which ends the process itself.
 */
#include "convert.h"

int main(int argc, char** argv) { pcxenc_main(argc, argv); }
