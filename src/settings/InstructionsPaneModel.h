#pragma once

// The "What matters" pane without its widgets: the two instruction texts,
// each capped at 3000 user-perceived characters and stored at every edit, the
// example templates behind a confirmation, and the last-change line.

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class AppConfig;

class InstructionsPaneModel {
public:
    enum class Field { alert, dontAlert };

    static constexpr std::size_t maxInstructionLength = 3000;
    static constexpr const char* workExample = "Requests from active clients. Decisions that need my approval.";
    static constexpr const char* familyExample = "Changes to family plans. Requests from family members.";
    static const char* placeholder(Field field);

    explicit InstructionsPaneModel(AppConfig& config) : m_config(config) {}

    // The stored value unchanged: neither trimmed nor cut.
    const std::string& text(Field field) const;
    // Every reported change: cut to the first 3000 characters, then stored
    // (which also stamps the change time, even for an unchanged text).
    void edit(Field field, std::string_view newText);
    // The first `maxInstructionLength` characters of a text; invalid UTF-8
    // becomes U+FFFD first.
    static std::string capped(std::string_view text);

    std::size_t characterCount(Field field) const;
    // "<count> / 3000"
    std::string counterText(Field field) const;
    bool counterAtLimit(Field field) const { return characterCount(field) >= maxInstructionLength; }

    const std::optional<std::string>& pendingExample() const { return m_pendingExample; }
    void pickExample(const char* example) { m_pendingExample = example; }
    // Replaces the first text with the picked example (uncut) and closes the question.
    void applyPendingExample();
    void cancelPendingExample() { m_pendingExample.reset(); }

    // "Last updated 5 minutes ago"; nothing before the first change.
    std::optional<std::string> lastUpdatedText(double now) const;
    // English relative time with spelled-out units, as "5 minutes ago".
    static std::string relativeTime(double date, double now);

    static constexpr const char* confirmationTitle = "Replace these preferences?";
    static constexpr const char* confirmationMessage =
        "This replaces Bring these to my attention. Usually leave these out stays unchanged.";

private:
    AppConfig& m_config;
    std::optional<std::string> m_pendingExample;
};

} // namespace kestrovel
