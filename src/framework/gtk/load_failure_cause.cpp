#include "framework/gtk/load_failure_cause.h"

#include <span>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace zelmar::framework::gtk {

namespace {

struct ErrorCause {
    GQuark domain;
    int code;
    LoadFailureCause cause;
};

// Found by trying under this WebKitGTK (2.50, libsoup 3): network failures
// arrive with the GIO (or resolver) error that libsoup met, not wrapped in
// WEBKIT_NETWORK_ERROR; a refused port is G_IO_ERROR_CONNECTION_REFUSED and an
// unknown host G_RESOLVER_ERROR_NOT_FOUND. A load that a new navigation
// replaces fails with WEBKIT_NETWORK_ERROR_CANCELLED. A response that the
// policy refused fails with WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
// which is a cancellation as far as the window is concerned (a navigation
// action refused by the policy fails no load at all). A refused certificate
// comes first as "load-failed-with-tls-errors" with its flags, then as
// "load-failed" with G_TLS_ERROR_BAD_CERTIFICATE: the flags say more.
std::span<const ErrorCause> error_table()
{
    static const ErrorCause table[] = {
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadFailureCause::CannotConnect},
        {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, LoadFailureCause::HostNameNotResolved},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, LoadFailureCause::HostNameNotResolved},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, LoadFailureCause::HostNameNotResolved},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, LoadFailureCause::Timeout},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, LoadFailureCause::ConnectionReset},
        {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, LoadFailureCause::ConnectionReset},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, LoadFailureCause::ServerUnreachable},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, LoadFailureCause::ServerUnreachable},
        {G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, LoadFailureCause::Disconnected},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, LoadFailureCause::OperationCanceled},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, LoadFailureCause::OperationCanceled},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
         LoadFailureCause::OperationCanceled},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, LoadFailureCause::ErrorHttpInvalidServerResponse},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING, LoadFailureCause::ErrorHttpInvalidServerResponse},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, LoadFailureCause::RedirectFailed},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, LoadFailureCause::RedirectFailed},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, LoadFailureCause::RedirectFailed},
        // The server asked for a client certificate that we do not have.
        {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, LoadFailureCause::ClientCertificateContainsErrors},
    };
    return table;
}

struct FlagCause {
    GTlsCertificateFlags flag;
    LoadFailureCause cause;
};

// In order of precedence: a certificate for another name or one past its
// dates says more than "invalid".
constexpr FlagCause flag_table[] = {
    {G_TLS_CERTIFICATE_BAD_IDENTITY, LoadFailureCause::CertificateCommonNameIncorrect},
    {G_TLS_CERTIFICATE_EXPIRED, LoadFailureCause::CertificateExpired},
    {G_TLS_CERTIFICATE_REVOKED, LoadFailureCause::CertificateRevoked},
    {G_TLS_CERTIFICATE_NOT_ACTIVATED, LoadFailureCause::CertificateIsInvalid},
    {G_TLS_CERTIFICATE_UNKNOWN_CA, LoadFailureCause::CertificateIsInvalid},
    {G_TLS_CERTIFICATE_INSECURE, LoadFailureCause::CertificateIsInvalid},
    {G_TLS_CERTIFICATE_GENERIC_ERROR, LoadFailureCause::CertificateIsInvalid},
};

}  // namespace

LoadFailureCause load_failure_cause(GQuark domain, int code)
{
    for (const auto& row : error_table())
        if (row.domain == domain && row.code == code)
            return row.cause;
    return LoadFailureCause::Unknown;
}

LoadFailureCause tls_failure_cause(GTlsCertificateFlags flags)
{
    for (const auto& row : flag_table)
        if (flags & row.flag)
            return row.cause;
    // Flags that we do not know still mean the certificate was refused.
    return LoadFailureCause::CertificateIsInvalid;
}

}  // namespace zelmar::framework::gtk
