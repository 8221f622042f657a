// tarvex: the SOCKS relay daemon and its -k / -r sender.
#include "daemon/frame/process.h"

int main(int argc, char** argv) { return tarvex::run_program(argc, argv); }
