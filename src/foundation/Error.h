#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kestrovel {

// Base of every component error. `kind` names the case (as the component's
// error list spells it), `text` carries the case's payload where it has one.
// description() gives the user-facing words; components whose errors define
// no words of their own keep the generic form.
class Error : public std::exception {
public:
    Error(std::string typeName, std::string kind, int caseIndex, std::string text = {})
        : m_typeName(std::move(typeName)), m_kind(std::move(kind)), m_caseIndex(caseIndex), m_text(std::move(text)) {}

    const std::string& typeName() const noexcept { return m_typeName; }
    const std::string& kind() const noexcept { return m_kind; }
    int caseIndex() const noexcept { return m_caseIndex; }
    const std::string& text() const noexcept { return m_text; }

    virtual std::string description() const { return genericDescription(m_typeName, m_caseIndex); }

    // The words for a log line. The generic description says only which
    // case it was; errors whose cases mean something a reader of the log
    // needs to know (a locked keyring, a stop) say that instead. Read on the
    // thread that caught the error: a stop is the current task's.
    virtual std::string logDescription() const { return description(); }

    const char* what() const noexcept override {
        if (m_what.empty()) {
            try {
                m_what = description();
            } catch (...) {
                return "error";
            }
        }
        return m_what.c_str();
    }

    // "The operation couldn’t be completed. (Kestrovel.<TypeName> error <N>.)"
    static std::string genericDescription(std::string_view typeName, int caseIndex) {
        std::string s = "The operation couldn\u2019t be completed. (Kestrovel.";
        s += typeName;
        s += " error ";
        s += std::to_string(caseIndex);
        s += ".)";
        return s;
    }

private:
    std::string m_typeName;
    std::string m_kind;
    int m_caseIndex;
    std::string m_text;
    mutable std::string m_what;
};

// What a log line says of any failure: an Error's log words, otherwise the
// exception's own text.
inline std::string logDescription(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->logDescription();
    return e.what();
}

// The words of a failure a stop caused: the program is ending, so the call
// was cut short and nothing is wrong with what it talked to.
inline constexpr std::string_view stoppedLogDescription = "stopped: the program is ending";

} // namespace kestrovel
