/*
 * Process entry point; forwards the arguments to velmoraMain and returns its status.
 */
#include "Velmora/App/Main.h"

int main(int argc, char** argv) { return velmora::velmoraMain(argc, argv); }
