#pragma once

// Which run, pipeline, model and pass a model request belongs to. The runner
// binds it around its model calls; model clients read it to journal their own
// attempts under the run's identity and write nothing when none is bound.

#include <optional>
#include <string>
#include <utility>

namespace kestrovel {

struct ModelDecisionAuditContext {
    std::string runID;
    std::string pipeline;
    std::string model;
    std::string pass;

    friend bool operator==(const ModelDecisionAuditContext&, const ModelDecisionAuditContext&) = default;
};

// The context is thread-local: a binding is seen by the code it wraps on the
// binding thread and by nothing else. Work moved to another thread (a child
// jthread, a worker) must take the context along: read context() before
// handing off and bind it again on the other side with withContext() or a
// Binding.
class ModelDecisionAudit {
public:
    // The context bound to the current thread, absent when none is.
    static std::optional<ModelDecisionAuditContext> context();

    // Binds `context` (absent clears it) for the life of the object and
    // restores the previous value afterwards; bindings nest.
    class Binding {
    public:
        explicit Binding(std::optional<ModelDecisionAuditContext> context);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        std::optional<ModelDecisionAuditContext> m_previous;
    };

    // Runs `operation` with `context` bound and returns its result.
    template <class Operation>
    static decltype(auto) withContext(std::optional<ModelDecisionAuditContext> context, Operation&& operation) {
        Binding binding(std::move(context));
        return std::forward<Operation>(operation)();
    }

    ModelDecisionAudit() = delete;
};

} // namespace kestrovel
