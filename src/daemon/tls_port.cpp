// Reading the encrypted port's certificate and key, at start-up and again
// whenever the administrator asks for it with SIGHUP.
#include "daemon/tls_port.h"

#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/tls.h"
#include "config/config.h"

bool TlsCertificate::reload() {
    const char *certificate = config.getActiveText("tlsCertificateFile");
    const char *key = config.getActiveText("tlsKeyFile");
    std::shared_ptr<const TlsCredentials> fresh;
    try {
        fresh = TlsCredentials::server(certificate ? certificate : "", key ? key : "");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        bool kept = current() != nullptr;
        logger().log(1, String::empty + "TLS: " + e->message +
                            (kept ? "; the certificate read before stays in use" : ""));
        return false;
    }
    std::string summary = fresh->summary();
    {
        std::lock_guard<std::mutex> hold(lock);
        credentials = std::move(fresh);
    }
    // Said once in use: whoever reads the line and connects gets it.
    logger().log(1, String::empty + "TLS: certificate " + summary.c_str());
    return true;
}

std::shared_ptr<const TlsCredentials> TlsCertificate::current() const {
    std::lock_guard<std::mutex> hold(lock);
    return credentials;
}
