// A site with several stations and no broker: the client asks each one how
// busy its writers are and sends the job to the one that takes it soonest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station.h"
#include "words.h"

namespace bstburn {

// What one station's /status.json says about taking a job now.
struct StationState {
    Address address;
    // Why the station cannot take the job; empty when it can.
    std::string problem;
    int freeWriters = 0;
    // Jobs waiting for a writer, apart from those being written.
    int waiting = 0;
};

// "A,B,C": each entry an address as parseAddress reads it (with tls for
// the default port); nothing when one of them is malformed or empty.
std::optional<std::vector<Address>> parseAddressList(const std::string &text, bool tls = false);

// "HOST:PORT", with an IPv6 address in brackets.
std::string addressText(const Address &a);

// Reads a station's status document (body) into its state.
StationState readStationState(const Address &a, const std::string &body);

// The station to use: the first with a free writer, else the one with the
// fewest jobs waiting (the first of equals); -1 when none can be used.
int chooseStation(const std::vector<StationState> &states);

// Asks every station at once, each given at most ms to answer; over TLS
// for a station named so, with the authorities and checks of security.
std::vector<StationState> surveyStations(const std::vector<Address> &stations, int ms,
                                         const Security &security = Security());

}  // namespace bstburn
