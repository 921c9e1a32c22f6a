// Stands in for the libcurl client until it is part of the build: the
// reason phrases that error messages carry, and a client that cannot be made.
// The workstation tests use a fake client or none. This file goes once
// platform/linux/http_client_linux.cpp exists.

#include "platform/http_client.h"

namespace zelmar::platform {

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions)
{
    return fail("no HTTP client in this build");
}

std::string_view http_reason_phrase(int status)
{
    switch (status) {
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

}  // namespace zelmar::platform
