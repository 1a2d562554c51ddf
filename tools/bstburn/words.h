// How the client writes words of the burning protocol (protocol 4) and
// where it finds the station.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bstburn {

// The station's port when none is given, and its encrypted port's.
inline constexpr int kDefaultPort = 12411;
inline constexpr int kDefaultTlsPort = 12443;

// One argument of a protocol-4 command line: blanks, control characters,
// DEL and "%" become %XX escapes, which the station decodes back to the
// same byte; bytes of 128 and above go as they are, so that a name arrives
// byte for byte whatever the station's character set setting.
std::string encodeWord(const std::string &word);

// The reverse, for names the station lists: %XX and %uXXXX (UTF-8 for
// code points above 127).
std::string decodeWord(const std::string &word);

struct Address {
    std::string host;
    int port = kDefaultPort;
    // Named as bsts://: the encrypted port.
    bool tls = false;
};

// "HOST", "HOST:PORT", "[V6]:PORT" or ":PORT", each also after "bsts://"
// (TLS, whose port is kDefaultTlsPort unless given) or "bstp://"; tls says
// the port to take when none is given. Nothing when malformed.
std::optional<Address> parseAddress(const std::string &text, bool tls = false);

// The candidate nearest to a mistyped word (fewest letters added, removed
// or changed), or "" when even the nearest differs in more than half of it.
std::string nearestWord(const std::string &typed, const std::vector<std::string> &candidates);

}  // namespace bstburn
