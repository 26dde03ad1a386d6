// Process entry of dorvek, through ACE's main wrapper.
#include <ace/OS_main.h>
#include "dorvek.h"

int ACE_TMAIN(int argc, ACE_TCHAR* argv[]) { return dvkMain(argc, argv); }
