#pragma once

// Direct access to the items of the real Secret Service, bypassing the
// keychain backend under test: to see how many items one address really has,
// and to plant the duplicates that older builds could leave behind.

#include "platform/KeychainBackend.h"

#include <string>
#include <vector>

namespace kestrovel::test {

class KeyringItems {
public:
    // The data of every item stored under this address, in no set order.
    static std::vector<std::string> values(const KeychainBackend::Query& q);
    // Creates one more item under this address, whatever is there already.
    static bool plant(const KeychainBackend::Query& q, const std::string& data);
};

} // namespace kestrovel::test
