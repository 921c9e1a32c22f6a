#pragma once

// The site's address for the whole run. Start-up registers it once and never
// changes it, so readers take it from the state registry without a lock. Its
// origin decides which pages get the desktop bridge, which navigations stay in
// a window, and where relative page paths of the site lead.

#include "base/url.h"

namespace zelmar {

struct Site {
    Url url;
};

}  // namespace zelmar
