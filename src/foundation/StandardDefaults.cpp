/*
 * Opens plist-file user-defaults stores by domain name. The process's own domain is its bundle
 * identifier, then its executable's file name, then the fixed fallback "app.kestrovel.mac". Each
 * call builds a new store object, and that store's warnings go to Log.
 */
#include "foundation/StandardDefaults.h"

#include "foundation/Log.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

namespace kestrovel {

namespace {
std::shared_ptr<UserDefaults> open(const std::string& domain) {
    return std::make_shared<PlistFileUserDefaults>(domain, std::filesystem::path(),
                                                   [](const std::string& text) { Log::warning(text); });
}
} // namespace

std::string StandardDefaults::standardDomain() {
    // The identifier is used only when it passes the same domain-name check that suite applies, so
    // an unusable identifier falls through to the executable name.
    if (auto id = platform::MainBundle::bundleIdentifier(); id && PlistFileUserDefaults::isValidDomainName(*id))
        return *id;
    if (auto exe = platform::MainBundle::executablePath()) {
        const std::string name = exe->filename().string();
        if (PlistFileUserDefaults::isValidDomainName(name)) return name;
    }
    return "app.kestrovel.mac";
}

std::shared_ptr<UserDefaults> StandardDefaults::standard() {
    return open(standardDomain());
}

std::shared_ptr<UserDefaults> StandardDefaults::suite(const std::string& domain) {
    if (!PlistFileUserDefaults::isValidDomainName(domain)) return nullptr;
    return open(domain);
}

} // namespace kestrovel
