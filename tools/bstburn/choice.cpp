// Picks the station of a list that takes a job soonest, from what each one's
// /status.json says of its writers and queue.
#include "choice.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "station.h"

namespace bstburn {

// Turns a comma-separated list into addresses, asks each over HTTP on a thread of its own, boils
// each answer down to a StationState and picks one index from the results. A non-empty problem
// marks a station that cannot be used: reading and surveying record it per station, and the choice
// skips it. States keep the order of the list, so the chosen index fits both. One bad or empty
// entry, as in "a,,b" or after a trailing comma, voids the whole list.
std::optional<std::vector<Address>> parseAddressList(const std::string &text, bool tls) {
    std::vector<Address> out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string one = text.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t first = one.find_first_not_of(" \t");
        size_t last = one.find_last_not_of(" \t");
        if (first == std::string::npos) return std::nullopt;
        std::optional<Address> a = parseAddress(one.substr(first, last - first + 1), tls);
        if (!a) return std::nullopt;
        out.push_back(*a);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string addressText(const Address &a) {
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return host + ":" + std::to_string(a.port);
}

StationState readStationState(const Address &a, const std::string &body) {
    StationState s;
    s.address = a;
    // With exceptions off, a malformed body parses to a discarded value, which is no object, so
    // the test below catches it too.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) {
        s.problem = "its /status.json is not JSON";
        return s;
    }
    try {
        nlohmann::json health = doc.value("health", nlohmann::json::object());
        if (!health.value("ok", true)) {
            // It refuses every client until its administrator acts.
            s.problem = "it reports an error: " + health.value("error", std::string("?"));
            return s;
        }
        nlohmann::json writers = doc.value("writers", nlohmann::json::array());
        if (!writers.is_array() || writers.empty()) {
            s.problem = "it has no writer";
            return s;
        }
        for (const nlohmann::json &w : writers) {
            if (w.is_object() && w.value("state", std::string()) == "free") s.freeWriters++;
        }
        nlohmann::json q = doc.value("queues", nlohmann::json::object());
        // {"writersWaiting": 1, "writers": 3} gives 1; without the first key it gives 3, and with
        // neither 0.
        s.waiting =
            q.contains("writersWaiting") ? q.value("writersWaiting", 0) : q.value("writers", 0);
    } catch (nlohmann::json::exception &) {
        s.problem = "its /status.json is not as expected";
    }
    return s;
}

int chooseStation(const std::vector<StationState> &states) {
    int best = -1;
    for (size_t i = 0; i < states.size(); i++) {
        const StationState &s = states[i];
        if (!s.problem.empty()) continue;
        // A free writer ends the search whatever the queues before it. With none free, waiting
        // counts of 2, 1, 1 give index 1, as the strict comparison keeps the earlier of equals.
        if (s.freeWriters > 0) return (int)i;
        if (best < 0 || s.waiting < states[(size_t)best].waiting) best = (int)i;
    }
    return best;
}

std::vector<StationState> surveyStations(const std::vector<Address> &stations, int ms,
                                         const Security &security) {
    // Each thread fills its own element; nothing else is shared.
    std::vector<StationState> states(stations.size());
    std::vector<std::thread> asking;
    for (size_t i = 0; i < stations.size(); i++) {
        // The index is captured by value because the loop moves on while the thread runs.
        asking.emplace_back([&stations, &states, &security, i, ms] {
            StationState &s = states[i];
            Security how = security;
            how.tls = stations[i].tls;
            try {
                s = readStationState(stations[i], httpGet(stations[i].host, stations[i].port,
                                                          "/status.json", ms, how));
            } catch (std::exception &e) {
                // An exception leaving a thread would end the program. The assignment above did
                // not happen, so the address is still unset.
                s.address = stations[i];
                s.problem = e.what();
            }
        });
    }
    for (std::thread &t : asking) t.join();
    return states;
}

}  // namespace bstburn
