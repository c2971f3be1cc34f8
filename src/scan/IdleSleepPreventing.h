#pragma once

// The seam through which a scheduled scan keeps the machine from idle sleep.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrovel {

namespace platform {
class IdleSleepAssertion;
}

class IdleSleepPreventing {
public:
    virtual ~IdleSleepPreventing() = default;
    // Runs `operation` once, holding an assertion for exactly its duration
    // when one can be had; never stops the operation.
    virtual void withNoIdleSleep(std::string_view reason, const std::function<void()>& operation) = 0;

    template <class F> auto withNoIdleSleepResult(std::string_view reason, F&& operation) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            withNoIdleSleep(reason, std::function<void()>(std::forward<F>(operation)));
        } else {
            std::optional<R> result;
            withNoIdleSleep(reason, [&] { result.emplace(operation()); });
            return std::move(*result);
        }
    }
};

// An assertion per call, named after the caller's reason. A refused
// assertion is logged and reported, and the operation runs unprotected.
class NoIdleSleepAssertion final : public IdleSleepPreventing {
public:
    static constexpr std::string_view assertionType = "NoIdleSleepAssertion";
    static constexpr int assertionLevel = 255;

    // The system's backend (logind, or nothing where it is absent).
    NoIdleSleepAssertion();
    explicit NoIdleSleepAssertion(std::shared_ptr<platform::IdleSleepAssertion> backend);

    void withNoIdleSleep(std::string_view reason, const std::function<void()>& operation) override;

private:
    std::shared_ptr<platform::IdleSleepAssertion> m_backend;
};

} // namespace kestrovel
