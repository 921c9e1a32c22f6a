/*
 * Table tests for the two functions that turn a load failure reported by the GTK web engine into a
 * LoadFailureCause. load_failure_cause reads an error's domain and code, and tls_failure_cause
 * reads certificate flags. Each test walks a table of cases and checks every row, tagging each
 * check with its row so that one broken row does not hide the others.
 */
#include "framework/gtk/load_failure_cause.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace zelmar::framework::gtk {
namespace {

TEST(LoadFailureCause, MapsTheEnginesErrors)
{
    // One row: an error domain, a code within it, and the cause the pair must map to. The code
    // counts only together with its domain, so the same number under another domain maps to
    // Unknown.
    struct Case {
        GQuark domain;
        int code;
        LoadFailureCause want;
    };
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadFailureCause::CannotConnect},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, LoadFailureCause::HostNameNotResolved},
        {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, LoadFailureCause::HostNameNotResolved},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, LoadFailureCause::Timeout},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, LoadFailureCause::ConnectionReset},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, LoadFailureCause::ServerUnreachable},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, LoadFailureCause::ServerUnreachable},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, LoadFailureCause::OperationCanceled},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, LoadFailureCause::OperationCanceled},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
         LoadFailureCause::OperationCanceled},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, LoadFailureCause::ErrorHttpInvalidServerResponse},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, LoadFailureCause::RedirectFailed},
        {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, LoadFailureCause::ClientCertificateContainsErrors},
        // Anything else is unknown, also a known code in another domain.
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, LoadFailureCause::Unknown},
        {WEBKIT_POLICY_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadFailureCause::Unknown},
        {G_IO_ERROR, G_IO_ERROR_FAILED, LoadFailureCause::Unknown},
    };
    for (const auto& [domain, code, want] : cases) {
        // The trace shows the domain's registered name and the code's integer, so a failing row
        // names itself in the output.
        SCOPED_TRACE(std::string(g_quark_to_string(domain)) + " " + std::to_string(code));
        EXPECT_EQ(load_failure_cause(domain, code), want);
    }
}

// Certificate flags form a bit set. When several bits are set, the expected cause follows a
// preference: bad identity wins over expired, and expired wins over the rest, as the two mixed
// rows with UNKNOWN_CA show.
TEST(LoadFailureCause, MapsCertificateProblemsTheMostTellingFirst)
{
    struct Case {
        int flags;
        LoadFailureCause want;
    };
    // A TLS failure with no flag set at all still maps to CertificateIsInvalid, not to Unknown.
    const Case cases[] = {
        {G_TLS_CERTIFICATE_BAD_IDENTITY, LoadFailureCause::CertificateCommonNameIncorrect},
        {G_TLS_CERTIFICATE_EXPIRED, LoadFailureCause::CertificateExpired},
        {G_TLS_CERTIFICATE_REVOKED, LoadFailureCause::CertificateRevoked},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, LoadFailureCause::CertificateIsInvalid},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, LoadFailureCause::CertificateIsInvalid},
        {G_TLS_CERTIFICATE_INSECURE, LoadFailureCause::CertificateIsInvalid},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, LoadFailureCause::CertificateIsInvalid},
        {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY, LoadFailureCause::CertificateCommonNameIncorrect},
        {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, LoadFailureCause::CertificateExpired},
        {0, LoadFailureCause::CertificateIsInvalid},
    };
    for (const auto& [flags, want] : cases) {
        SCOPED_TRACE(flags);
        // OR-ing two enumerators yields an int, so the table stores ints and the cast restores the
        // GLib flags type the function takes.
        EXPECT_EQ(tls_failure_cause(static_cast<GTlsCertificateFlags>(flags)), want);
    }
}

}  // namespace
}  // namespace zelmar::framework::gtk
