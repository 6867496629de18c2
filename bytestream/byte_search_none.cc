// Processors without a vector search of their own, and builds made with
// -DPORTABLE_BYTE_SEARCH=ON: the portable search is the best there is.
#include "byte_search.h"

namespace annexb {

int platform_byte_searches(const byte_search*[PLATFORM_SEARCHES_MAX]) { return 0; }

}  // namespace annexb
