// The desktop wallet program.
#include "apps/wallet/shell/shell.h"

int main(int argc, char** argv) { return tallwick::shell::main(argc, argv); }
