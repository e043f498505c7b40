// The forwarding seam the tests derive their bent providers from lives with the seam itself.
#pragma once

#include "card/ForwardingPcsc.h"
