// Names for received files. (Not yet written.)
#include "codec/tempname.h"

int MakeTempFileName(const char*, char*) { return 0; }
