#pragma once

// A user-defaults domain: keyed property-list values that both programs read
// and write. The Linux backend keeps each domain in
// ~/Library/Preferences/<domain>.plist, as the Mac does.

#include "platform/PropertyList.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrovel {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value, whatever its kind.
    virtual std::optional<PlistValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, const PlistValue& value) = 0;
    virtual void removeObject(const std::string& key) = 0;
    // Reads the key's value, lets `change` say the new one (none removes the
    // key) and writes it, with no other writer's change landing in between:
    // both programs keep lists under one key, and a read-change-write of
    // theirs must not drop the other's entry. False when it was not saved.
    using Change = std::function<std::optional<PlistValue>(std::optional<PlistValue> current)>;
    virtual bool update(const std::string& key, const Change& change) = 0;

    // Text values only; other kinds read as nothing.
    std::optional<std::string> string(const std::string& key) const;
    // Booleans, non-zero numbers, and the texts "YES"/"true"/non-zero
    // integers read as true; absent and anything else as false.
    bool boolValue(const std::string& key) const;
    // Date values only.
    std::optional<double> date(const std::string& key) const;
    bool hasValue(const std::string& key) const { return object(key).has_value(); }

    void setBool(const std::string& key, bool value) { set(key, PlistValue(value)); }
    void setString(const std::string& key, const std::string& value) { set(key, PlistValue(value)); }
    void setDate(const std::string& key, double secondsSince1970) { set(key, PlistValue(PlistDate{secondsSince1970})); }
};

// One domain in one plist file. Every write takes an exclusive lock on a
// lock file next to it, re-reads the file, changes only its own key and
// replaces the file atomically, so two processes writing different keys lose
// neither, and keys of kinds this program does not understand survive.
class PlistFileUserDefaults final : public UserDefaults {
public:
    using WarningHandler = std::function<void(const std::string&)>;

    // `directory` defaults to ~/Library/Preferences. `warn` receives the one
    // warning about a damaged file (default: the system log).
    PlistFileUserDefaults(std::string domain, std::filesystem::path directory = {}, WarningHandler warn = {});

    // Domain names become file names: empty names, path separators and dot
    // names are refused.
    static bool isValidDomainName(const std::string& domain);

    const std::string& domain() const { return m_domain; }
    const std::filesystem::path& filePath() const { return m_file; }

    std::optional<PlistValue> object(const std::string& key) const override;
    void set(const std::string& key, const PlistValue& value) override;
    void removeObject(const std::string& key) override;
    bool update(const std::string& key, const Change& change) override;

private:
    struct FileState {
        dev_t device = 0;
        ino_t inode = 0;
        long long mtimeNs = 0;
        long long size = -1;
        bool operator==(const FileState&) const = default;
    };
    PlistValue snapshot() const;
    std::optional<FileState> currentState() const;
    void noteDamaged(const std::optional<FileState>& state) const;
    void warnDamaged() const;

    std::string m_domain;
    std::filesystem::path m_directory;
    std::filesystem::path m_file;
    WarningHandler m_warn;
};

} // namespace kestrovel
