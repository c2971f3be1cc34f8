/*
 * Holds the audit context in a per-thread slot: context() returns a copy, and each Binding swaps
 * its value in when built and restores the saved one when destroyed.
 */
#include "inference/ModelDecisionAudit.h"

namespace kestrovel {

namespace {
thread_local std::optional<ModelDecisionAuditContext> tl_auditContext;
} // namespace

std::optional<ModelDecisionAuditContext> ModelDecisionAudit::context() {
    return tl_auditContext;
}

ModelDecisionAudit::Binding::Binding(std::optional<ModelDecisionAuditContext> context)
    : m_previous(std::exchange(tl_auditContext, std::move(context))) {}

ModelDecisionAudit::Binding::~Binding() {
    tl_auditContext = std::move(m_previous);
}

} // namespace kestrovel
