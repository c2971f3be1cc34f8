#pragma once

// The key-value store in which the hosted-auth client keeps its own copy of
// the session and the sign-in code verifier. Nothing reaches the disk: the
// program decides where sessions live (the keychain).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovel {

class InMemoryAuthStorage {
public:
    virtual ~InMemoryAuthStorage() = default;
    void store(const std::string& key, std::string bytes);
    std::optional<std::string> retrieve(const std::string& key) const;
    void remove(const std::string& key);

private:
    struct Box {
        std::map<std::string, std::string> values;
        mutable std::mutex lock;
    };
    std::shared_ptr<Box> m_box = std::make_shared<Box>();
};

// The helper program's storage; it behaves exactly like the application's.
class RefreshOnlyAuthStorage final : public InMemoryAuthStorage {};

} // namespace kestrovel
