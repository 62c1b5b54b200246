#include "pulse_output.h"

int main(int argc, char** argv) { return PlayerMain(argc, argv); }
