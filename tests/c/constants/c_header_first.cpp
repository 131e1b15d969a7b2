// The constants as a C++ host that includes only ZelkParser_c.h sees them.
#include <ZelkParser_c.h>

#include <type_traits>

#include "constants.h"
#include "constants_rows.h"

const ZelkConstant kConstantsCHeaderCxx[] = {ZELK_EACH_CONSTANT(ZELK_CXX_ROW)};
