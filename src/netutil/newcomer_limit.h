#pragma once

#include <map>
#include <mutex>
#include <string>

// Connections that have not yet said what they want (a whole request, a
// greeting), counted per client address. A real client says it at once;
// until then each such connection holds one of the server's places, so
// that a few from one address could take them all and keep them. Places of
// connections past that stage are not counted: many real clients may share
// an address behind a router. Any thread.
class NewcomerLimit {
public:
    static constexpr int kPerAddress = 4;

    // Whether one more newcomer from `address` may come in; counted if so.
    bool admit(const std::string& address);
    // A newcomer admitted from `address` has spoken, or is gone.
    void settled(const std::string& address);

private:
    std::mutex lock_;
    std::map<std::string, int> waiting_; // only addresses with newcomers
};
