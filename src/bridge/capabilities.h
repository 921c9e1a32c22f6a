#pragma once

// The two run-time permission sets through which pages may call the page
// commands. "site": the site's pages, in every window, may call all nineteen
// commands and ask their web view to print. "start": the built-in start page,
// in the window "main" only, may read the offline cache. Every other page (an
// other origin, about:blank, the start page elsewhere) may call nothing.

#include "base/url.h"
#include "framework/acl.h"

namespace zelmar::bridge {

// Covers "{site origin}/*", every window; 20 permissions.
framework::Capability site_capability(const Url& site);

// Covers the built-in pages in "main"; allow-offline-cache-read alone.
framework::Capability start_capability();

}  // namespace zelmar::bridge
