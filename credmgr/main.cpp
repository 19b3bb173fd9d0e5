// tavomgr: imports cloud credential files into the credential store and
// pairs the buckets they reach.
#include "credmgr/Commands.h"

int main(int argc, char** argv) { return tavo::credmgr::RunTavomgr(argc, argv); }
