/* The constants as a C host sees them: ZelkParser_c.h's enumerators. */
#include <ZelkParser_c.h>

#include "constants.h"

#define ZELK_C_ROW(name) {#name, (long long)(name), 0, 0},
const ZelkConstant zelk_constants_c[] = {ZELK_EACH_CONSTANT(ZELK_C_ROW)};
