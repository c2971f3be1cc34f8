#include "platform/TaskCancellation.h"

namespace kestrovel {

namespace {
thread_local std::stop_token t_current;
}

TaskCancellation::Scope::Scope(std::stop_token token) : m_previous(t_current) {
    t_current = std::move(token);
}
TaskCancellation::Scope::~Scope() {
    t_current = std::move(m_previous);
}
std::stop_token TaskCancellation::current() {
    return t_current;
}

} // namespace kestrovel
